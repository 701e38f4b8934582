// Device descriptions: the exact 572-byte layout, the holder's values, the first-interface walk,
// and what connected clients receive (list replies and pushes, hubs only for clients of 5.5.8 or
// later), over in-process connections whose client end is a socketpair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "fake_usbfs.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/framing.hpp"
#include "pair_connection.hpp"
#include "runtime/server_state.hpp"
#include "sharing/binding.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/transfer_replies.hpp"
#include "sharing/device_engine.hpp"
#include "sharing/urb_internals.hpp"
#include "sharing/urb_relay.hpp"
#include "sysfs_fixture.hpp"
#include "test_support.hpp"
#include "usb/device_description.hpp"
#include "usb/device_list.hpp"
#include "usb/enumeration.hpp"
#include "usb/nicknames.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// --- the client end of an in-process connection ---------------------------------------------------

bool readFull(int fd, void* buffer, std::size_t length) {
  // Each wait for data lasts up to 5 seconds, and a timeout, an error and a closed stream all end
  // in false. Partial reads are joined until the length is complete.
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (length) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t n = recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= std::size_t(n);
  }
  return true;
}

// Strips the 8-byte frame prefix and unpacks the body if its compressed length is not 0, so
// callers see a plain message with its type at byte 0 and its payload from byte 33.
std::optional<Bytes> readMessage(int fd) {
  std::uint8_t head[8];
  if (!readFull(fd, head, 8)) return std::nullopt;
  const qv::FramePrefix prefix = qv::decodePrefix(head);
  Bytes message(prefix.messageLength);
  if (prefix.compressedLength) {
    Bytes block(prefix.compressedLength);
    if (!readFull(fd, block.data(), block.size())) return std::nullopt;
    if (!qv::decompressMessage(block.data(), std::uint32_t(block.size()), message.data(), prefix.messageLength))
      return std::nullopt;
  } else if (!readFull(fd, message.data(), message.size())) {
    return std::nullopt;
  }
  return message;
}

// The messages go out uncompressed, marked by the 0 in the prefix. A failed ASSERT ends this
// helper but not the test that called it.
void sendMessage(int fd, const qv::Message& m) {
  std::uint8_t head[8];
  qv::encodePrefix(head, {0, std::uint32_t(m.size())});
  ASSERT_EQ(send(fd, head, 8, MSG_NOSIGNAL), 8);
  ASSERT_EQ(send(fd, m.data(), m.size(), MSG_NOSIGNAL), ssize_t(m.size()));
}

// Every description the client received before the answer to an echo sent now: the server
// answers in order, so nothing queued before the echo can arrive after its answer.
std::vector<Bytes> descriptionsUntilEcho(int fd) {
  // The echo serves as a marker, so a test can show that nothing was sent without waiting for a
  // timeout.
  sendMessage(fd, qv::Message(qv::MessageType::Echo, 0));
  std::vector<Bytes> out;
  while (auto m = readMessage(fd)) {
    if ((*m)[0] == qv::wire(qv::MessageType::EchoReply)) return out;
    // Messages of other types, such as pings, are dropped. Byte 0 can be read because a server
    // message has at least its header.
    if ((*m)[0] == qv::wire(qv::MessageType::DeviceDescription)) out.push_back(std::move(*m));
  }
  // Reached when the stream ends or stays silent for 5 seconds. What was collected is still
  // returned, but the test is marked as failed.
  ADD_FAILURE() << "no echo answer";
  return out;
}

// 33 is the length of the message header and 132 the place of the address in the payload.
std::uint32_t addressOf(const Bytes& description) { return qv::readLe32(description.data() + 33 + 132); }

// --- devices -------------------------------------------------------------------------------------

Bytes blobFor(std::uint8_t deviceClass, std::uint8_t interfaceClass = 0xff) {
  // The vendor and product in this blob, 0x1234 and 0x5678, are fixed and differ from what the
  // device records carry, so a description that took the product from the descriptors would not
  // match. Subclass 1 and protocol 2 are fixed as well.
  Bytes blob = qvtest::SysfsFixture::makeDescriptors(0x0200, deviceClass, 0x1234, 0x5678, interfaceClass, 1, 2);
  // Pads with zeros to the full size that a device record and a snapshot hold; the walk over the
  // descriptors depends on that zero tail.
  blob.resize(qv::kDescriptorsLength, 0);
  return blob;
}

qv::DeviceSnapshot sampleDevice() {
  qv::DeviceSnapshot d;
  d.address = 1243;
  d.vendorId = 0x1234;
  d.productId = 0xabcd;
  d.state = qv::kDeviceAvailable;
  d.port = 3;
  d.portCount = 0;
  d.parentAddress = 124;
  // The two ids start at 0xa0 and 0x50 and count upwards, so swapping them or shifting them by a
  // byte changes the result.
  for (int i = 0; i < 16; ++i) d.parentContainerId[i] = std::uint8_t(0xa0 + i);
  for (int i = 0; i < 16; ++i) d.containerId[i] = std::uint8_t(0x50 + i);
  d.manufacturer = "Acme";
  d.product = "Widget";
  d.serial = "SN42";
  d.descriptors = blobFor(0, 0x08);
  return d;
}

// `at` is a payload offset, and 33 skips the header. No terminator is written: the buffer is
// expected to be zero already.
void put(Bytes& b, std::size_t at, std::string_view text) { std::memcpy(b.data() + 33 + at, text.data(), text.size()); }

// --- layout ----------------------------------------------------------------------------------------

TEST(DeviceDescriptionLayout, UnboundDeviceByteForByte) {
  qvtest::LogCapture log;
  qv::config().clear();
  qv::Message request(qv::MessageType::DeviceListRequest, 0);
  // Bytes 1 to 28 get values from 0x11 to 0x2c, none of them zero, so a byte that is not carried
  // over stands out.
  for (std::size_t i = 1; i < qv::kPayloadLengthOffset; ++i) request.data()[i] = std::uint8_t(0x10 + i);

  const qv::DeviceSnapshot d = sampleDevice();
  qv::MessagePtr m = qv::buildDeviceDescription(d, nullptr, &request);

  // 572 is the 33-byte header plus a payload of 539. Starting from zeros also checks the gaps: any
  // byte not set below must be zero in the message, such as the holder's fields of an unbound
  // device.
  Bytes expected(572, 0);
  expected[0] = 16;
  for (std::size_t i = 5; i < 29; ++i) expected[i] = std::uint8_t(0x10 + i);  // bytes 1-4 stay zero
  qv::writeLe32(&expected[29], 539);
  std::uint8_t* p = expected.data() + 33;
  // The ids come from the snapshot: the descriptors name product 0x5678, the description 0xabcd.
  qv::writeLe16(p + 0, 0x1234);
  qv::writeLe16(p + 2, 0xabcd);
  put(expected, 4, "Acme");
  put(expected, 68, "Widget");
  qv::writeLe32(p + 132, 1243);
  p[136] = 1;
  p[221] = 1;     // bNumConfigurations
  p[222] = 1;     // bNumInterfaces
  p[223] = 0x08;  // the interface's class, subclass, protocol
  p[224] = 1;
  p[225] = 2;
  put(expected, 306, "SN42");
  p[499] = 3;
  qv::writeLe32(p + 500, 124);
  // The ids fill the bytes 504 to 519 and 521 to 536. Byte 520 between them is expected to be zero
  // here.
  for (int i = 0; i < 16; ++i) p[504 + i] = std::uint8_t(0xa0 + i);
  for (int i = 0; i < 16; ++i) p[521 + i] = std::uint8_t(0x50 + i);

  ASSERT_EQ(m->size(), 572u);
  EXPECT_EQ(Bytes(m->data(), m->data() + m->size()), expected);

  // Pushed descriptions carry no request bytes.
  qv::MessagePtr pushed = qv::buildDeviceDescription(d, nullptr, nullptr);
  // The 28 bytes checked run from 1 to 28, which is everything between the type and the payload
  // length.
  EXPECT_TRUE(std::all_of(pushed->data() + 1, pushed->data() + 29, [](std::uint8_t b) { return b == 0; }));
}

TEST(DeviceDescriptionLayout, LongTextsAreCutTo63Bytes) {
  qv::DeviceSnapshot d = sampleDevice();
  // The manufacturer and product fields are 64 bytes wide, and the last byte is kept for the
  // terminator. The 64-character product is the smallest that must be cut, by one.
  d.manufacturer = std::string(70, 'm');
  d.product = std::string(64, 'p');
  d.serial = std::string(200, 's');
  qv::MessagePtr m = qv::buildDeviceDescription(d, nullptr, nullptr);
  const char* p = reinterpret_cast<const char*>(m->payload());
  EXPECT_EQ(std::string(p + 4, strnlen(p + 4, 64)), std::string(63, 'm'));
  EXPECT_EQ(std::string(p + 68, strnlen(p + 68, 64)), std::string(63, 'p'));
  // The serial number has a field of 128 bytes, so it keeps 127 characters of its 200.
  EXPECT_EQ(std::string(p + 306, strnlen(p + 306, 128)), std::string(127, 's'));
}

TEST(DeviceDescriptionLayout, TheNicknameOfTheFirstMatchingEntry) {
  qv::config().clear();
  // Entries for another product, then for this vendor and product at any address.
  qv::config().set("DeviceNicknames", "Scanner,1234,abce,0,Printer,1234,abcd,0");
  // An entry has four parts: name, vendor, product and address, where address 0 fits any device.
  // The first entry misses the sample by one digit, abce against abcd, so the second supplies the
  // name.
  qv::loadNicknames();
  qv::MessagePtr m = qv::buildDeviceDescription(sampleDevice(), nullptr, nullptr);
  const char* nickname = reinterpret_cast<const char*>(m->payload() + 157);
  // The nickname field takes 64 bytes from 157 and ends right before the configuration count at
  // 221.
  EXPECT_EQ(std::string(nickname, strnlen(nickname, 64)), "Printer");
  qv::freeNicknames();
  qv::config().clear();
}

TEST(DeviceDescriptionLayout, TheHoldersAddressGoesWhereItsFamilyBelongs) {
  struct Case {
    const char* peer;
    int family;
    Bytes ipv4;  // at 153
    Bytes ipv6;  // at 290
  } cases[] = {
      {"127.0.0.9", AF_INET, {127, 0, 0, 9}, Bytes(16, 0)},
      {"::ffff:127.0.0.5", AF_INET6, {127, 0, 0, 5}, Bytes(16, 0)},
      {"fe80::1:2", AF_INET6, Bytes(4, 0), {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
  };
  // The addresses and names are expected to be the same in both rounds; hiding changes only the
  // flag byte at 498, which leaves it to the receiver what to show.
  for (bool hide : {false, true}) {
    qv::startupSettings().hideClientInfo = hide;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.peer << " hide " << hide);
      qv::BoundClient holder;
      // Counting from 1 keeps zeros out of the id, so a field that was left unset cannot pass.
      for (int i = 0; i < 16; ++i) holder.uuid[i] = std::uint8_t(i + 1);
      std::strcpy(holder.clientName, "alice");
      std::strcpy(holder.clientHost, "alice-laptop");
      holder.peerAddress.ss_family = sa_family_t(c.family);
      if (c.family == AF_INET)
        inet_pton(AF_INET, c.peer, &reinterpret_cast<sockaddr_in&>(holder.peerAddress).sin_addr);
      else
        inet_pton(AF_INET6, c.peer, &reinterpret_cast<sockaddr_in6&>(holder.peerAddress).sin6_addr);

      qv::DeviceSnapshot d = sampleDevice();
      d.state = qv::kDeviceBound;
      qv::MessagePtr m = qv::buildDeviceDescription(d, &holder, nullptr);
      const std::uint8_t* p = m->payload();
      EXPECT_EQ(p[136], qv::kDeviceBound);
      EXPECT_EQ(Bytes(p + 137, p + 153), Bytes(holder.uuid, holder.uuid + 16));
      EXPECT_EQ(Bytes(p + 153, p + 157), c.ipv4);
      EXPECT_EQ(Bytes(p + 290, p + 306), c.ipv6);
      EXPECT_STREQ(reinterpret_cast<const char*>(p + 226), "alice");
      EXPECT_STREQ(reinterpret_cast<const char*>(p + 434), "alice-laptop");
      EXPECT_EQ(p[498], hide ? 1 : 0);
    }
  }
  // The setting is global, so it goes back to its default for the later tests.
  qv::startupSettings().hideClientInfo = false;
}

TEST(DeviceDescriptionLayout, FirstInterfaceWalk) {
  // Descriptors after the 18-byte device and 9-byte configuration descriptors, at offset 27.
  auto blobWith = [](Bytes tail) {
    Bytes blob(qv::kDescriptorsLength, 0);
    Bytes head = qvtest::SysfsFixture::makeDescriptors(0x0200, 0, 1, 2, 0, 0, 0);
    // Only the first 27 bytes are taken, 18 for the device and 9 for the configuration, so that
    // the interface made by the helper is left out and the tail decides what the walk finds.
    std::copy(head.begin(), head.begin() + 27, blob.begin());
    std::copy(tail.begin(), tail.end(), blob.begin() + 27);
    return blob;
  };
  Bytes full(qv::kDescriptorsLength, 0xff);  // descriptors of length 255 to the end, none an interface
  // Keeps the device and configuration descriptors valid, so the walk starts as usual and meets
  // the 255-byte steps only from offset 27.
  std::copy_n(blobWith({}).begin(), 27, full.begin());
  // The walk steps by each descriptor's length byte until type 4, an interface, and takes its
  // bytes 5 to 7. A length of 0 would not advance, so it stops there, logs a line and takes bytes
  // 5 to 7 of that place: {0, 7, 7, 7, 7, 6, 5, 4} gives 6, 5, 4. In the zero tail the same rule
  // gives three zeros. Running off the end gives zeros without the line.
  struct Case {
    const char* what;
    Bytes blob;
    Bytes triple;
    bool emptyLine;
  } cases[] = {
      {"interface first", blobWith({9, 4, 0, 0, 2, 3, 1, 2, 0}), {3, 1, 2}, false},
      {"after an association and a class descriptor",
       blobWith({8, 11, 0, 2, 0xe, 3, 0, 0, 5, 0x24, 1, 2, 3, 9, 4, 0, 0, 1, 0xe, 1, 0, 0}),
       {0xe, 1, 0},
       false},
      {"no interface: the zero tail", blobWith({5, 0x24, 1, 2, 3}), {0, 0, 0}, true},
      {"zero-length descriptor takes the bytes where it stands",
       blobWith({0, 7, 7, 7, 7, 6, 5, 4, 9, 4}),
       {6, 5, 4},
       true},
      {"walk runs off the end", full, {0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::LogCapture log;
    qv::DeviceSnapshot d = sampleDevice();
    d.address = 77;
    d.descriptors = c.blob;
    qv::MessagePtr m = qv::buildDeviceDescription(d, nullptr, nullptr);
    EXPECT_EQ(Bytes(m->payload() + 223, m->payload() + 226), c.triple);
    // The line is expected once when the walk stopped on a zero length and not at all otherwise.
    EXPECT_EQ(log.count("LOG_INFO Empty descriptor for device at address 77!"), c.emptyLine ? 1 : 0);
  }
}

TEST(DeviceDescriptionVersions, HubAwareFrom558) {
  // The parts are compared in order of weight: 5.6.0 is new enough despite its patch of 0, and
  // 4.9.99 is too old despite its 99. The patch 255 must count as a large number, not as a
  // negative one.
  struct Case {
    std::uint8_t version[3];
    bool aware;
  } cases[] = {{{5, 5, 7}, false}, {{5, 5, 8}, true},  {{5, 4, 9}, false}, {{6, 0, 0}, true},
               {{5, 6, 0}, true},  {{4, 9, 99}, false}, {{5, 5, 255}, true}, {{0, 0, 0}, false}};
  for (const auto& c : cases)
    EXPECT_EQ(qv::clientIsHubAware(c.version), c.aware)
        << int(c.version[0]) << "." << int(c.version[1]) << "." << int(c.version[2]);
}

// --- what clients receive --------------------------------------------------------------------------

class DeviceDescriptionTest : public qvtest::PairConnectionTest {
 protected:
  void SetUp() override {
    // The base class prepares the connections first; the handlers added here let them answer list
    // requests and echoes.
    PairConnectionTest::SetUp();
    qv::registerHandlers();
  }
  void TearDown() override {
    // The lists go once no connection can reach them, and before the DeviceManager stops.
    qv::removeAllConnections("server shutdown");
    // A binding refers to a device by its address, so the bindings go before the devices.
    qv::bindingList().clearFree();
    qv::deviceList().clearFree();
    PairConnectionTest::TearDown();
  }

  // A connection of a client with `version`; its client end is returned in *peer.
  std::uint16_t connect(std::uint8_t major, std::uint8_t minor, std::uint8_t patch, int* peer) {
    const std::uint16_t id = PairConnectionTest::connect(peer);
    // The version is set directly on the connection, without the message a real client would send.
    // Tests call this before they ask for or push anything, so no description is sent under the
    // old value.
    qv::withConnection(id, [&](qv::Connection& c) {
      c.clientVersion[0] = major;
      c.clientVersion[1] = minor;
      c.clientVersion[2] = patch;
    });
    return id;
  }

  // A record in the device list without threads (freed by clearFree).
  void listDevice(std::uint32_t address, std::uint8_t deviceClass, std::uint8_t state = qv::kDeviceAvailable) {
    auto r = std::make_unique<qv::DeviceRecord>();
    r->address = address;
    r->vendorId = 0x1234;
    // The product id follows the address, so two listed devices differ in more than their place in
    // the list.
    r->productId = std::uint16_t(address);
    r->state = state;
    Bytes blob = blobFor(deviceClass);
    // The blob from blobFor has kDescriptorsLength bytes, so the copy fills the record's array
    // without leaving a rest.
    std::copy(blob.begin(), blob.end(), r->descriptors.begin());
    std::snprintf(r->product, sizeof r->product, "device %u", address);
    // The list takes over the record, and clearFree in TearDown frees it.
    qv::deviceList().append(std::move(r));
  }

  qvtest::LogCapture log_;
};

TEST_F(DeviceDescriptionTest, ListRequestIsAnsweredInListOrderAndHubsOnlyToNewClients) {
  listDevice(11, 0);
  listDevice(12, 9);  // a hub
  listDevice(123, 0);
  int fresh, old;
  connect(5, 5, 8, &fresh);
  connect(5, 4, 0, &old);

  qv::Message request(qv::MessageType::DeviceListRequest, 0);
  // The bytes 5 to 28 get the values 0xc5 to 0xdc, which every description sent in answer has to
  // repeat.
  for (std::size_t i = 5; i < 29; ++i) request.data()[i] = std::uint8_t(0xc0 + i);

  sendMessage(fresh, request);
  auto got = descriptionsUntilEcho(fresh);
  ASSERT_EQ(got.size(), 3u);
  const std::uint32_t order[] = {11, 12, 123};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(addressOf(got[i]), order[i]);
    // Each of the three descriptions repeats the request's bytes, not just the first one.
    EXPECT_EQ(Bytes(got[i].begin() + 5, got[i].begin() + 29), Bytes(request.data() + 5, request.data() + 29));
  }

  sendMessage(old, request);
  got = descriptionsUntilEcho(old);
  // The client of version 5.4.0 gets two descriptions: device 12 has class 9, a hub, and is left
  // out without a gap or a placeholder, while the order of the others stays.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(addressOf(got[0]), 11u);
  EXPECT_EQ(addressOf(got[1]), 123u);

  // Only the requester is answered.
  EXPECT_TRUE(descriptionsUntilEcho(fresh).empty());
}

TEST_F(DeviceDescriptionTest, AnEmptyListSendsNothing) {
  int peer;
  connect(6, 0, 0, &peer);
  sendMessage(peer, qv::Message(qv::MessageType::DeviceListRequest, 0));
  // There is no message that says the list is empty. The echo answer shows that the request was
  // dealt with and not just late.
  EXPECT_TRUE(descriptionsUntilEcho(peer).empty());
}

TEST_F(DeviceDescriptionTest, ABoundDeviceShowsItsHolder) {
  listDevice(11, 0, qv::kDeviceBound);
  int holderPeer, askerPeer;
  const std::uint16_t holder = connect(6, 0, 0, &holderPeer);
  const std::uint16_t asker = connect(6, 0, 0, &askerPeer);
  std::uint8_t uuid[16] = {};
  qv::withConnection(holder, [&](qv::Connection& c) {
    // The id is copied out while the connection is in hand, as the comparison below takes place
    // outside the callback.
    std::memcpy(uuid, c.uuid, 16);
    std::strcpy(c.clientHost, "holder-host");
    // The holder came in over IPv6.
    c.peerAddress = {};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(c.peerAddress);
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &in6.sin6_addr);
  });
  // The binding joins the two by number: connectionId leads to the holder's connection,
  // deviceAddress to the device. The name in the description comes from the binding, whereas host,
  // id and address come from the connection.
  auto binding = std::make_unique<qv::Binding>();
  binding->bindingId = 7;
  binding->connectionId = holder;
  binding->deviceAddress = 11;
  std::strcpy(binding->clientName, "bound-as");
  qv::bindingList().append(std::move(binding));

  // The description goes to the asker about a device that another client holds. The null request
  // leaves the echoed bytes zero.
  qv::describeDevice(11, asker, nullptr);
  auto got = descriptionsUntilEcho(askerPeer);
  ASSERT_EQ(got.size(), 1u);
  const std::uint8_t* p = got[0].data() + 33;
  EXPECT_EQ(p[136], qv::kDeviceBound);
  EXPECT_EQ(Bytes(p + 137, p + 153), Bytes(uuid, uuid + 16));
  EXPECT_EQ(Bytes(p + 153, p + 157), Bytes(4, 0));
  Bytes loopback6(16, 0);
  loopback6[15] = 1;
  // The peer address ::1 is not a mapped one, so it fills the 16-byte field and the IPv4 field
  // before it stays zero.
  EXPECT_EQ(Bytes(p + 290, p + 306), loopback6);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 226), "bound-as");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 434), "holder-host");

  // Another device, not bound, carries none of it.
  listDevice(12, 0);
  qv::describeDevice(12, asker, nullptr);
  got = descriptionsUntilEcho(askerPeer);
  ASSERT_EQ(got.size(), 1u);
  p = got[0].data() + 33;
  // The three ranges cover the holder's id and IPv4 address, then the client name and IPv6
  // address, and last the host name.
  EXPECT_TRUE(std::all_of(p + 137, p + 157, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(p + 226, p + 306, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(p + 434, p + 498, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(DeviceDescriptionTest, PushesGoToEveryClientButHubsOnlyToHubAwareOnes) {
  listDevice(11, 0);
  listDevice(12, 9);
  int fresh, old;
  connect(5, 5, 8, &fresh);
  connect(5, 5, 7, &old);

  // Without a connection id the description is a push to every connected client. Version 5.5.7 is
  // the last one that gets no hubs.
  qv::describeDevice(11);
  qv::describeDevice(12);
  // Both pushes are queued before either echo is sent, so each client's list is complete when its
  // echo answer arrives.
  auto freshGot = descriptionsUntilEcho(fresh);
  auto oldGot = descriptionsUntilEcho(old);
  ASSERT_EQ(freshGot.size(), 2u);
  EXPECT_EQ(addressOf(freshGot[0]), 11u);
  EXPECT_EQ(addressOf(freshGot[1]), 12u);
  ASSERT_EQ(oldGot.size(), 1u);
  EXPECT_EQ(addressOf(oldGot[0]), 11u);
  // Pushes answer no request.
  EXPECT_TRUE(std::all_of(freshGot[0].begin() + 1, freshGot[0].begin() + 29, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(DeviceDescriptionTest, AGoneDeviceIsDescribedAsRemoved) {
  int peer;
  const std::uint16_t id = connect(6, 0, 0, &peer);
  // Address 77 is not in the list. The client still gets a full-size message with nothing but the
  // type, the length and the address in it; the zero at the state byte is what tells it the device
  // is gone.
  qv::describeDevice(77, id, nullptr);
  auto got = descriptionsUntilEcho(peer);
  ASSERT_EQ(got.size(), 1u);
  Bytes expected(572, 0);
  expected[0] = 16;
  qv::writeLe32(&expected[29], 539);
  qv::writeLe32(&expected[33 + 132], 77);
  EXPECT_EQ(got[0], expected);
}

TEST_F(DeviceDescriptionTest, TheCompletionWorkerDeliversRepliesToTheirConnection) {
  listDevice(11, 0);
  int peer, other;
  const std::uint16_t id = connect(6, 0, 0, &peer);
  connect(6, 0, 0, &other);
  qv::LockedList<std::shared_ptr<qv::TransferTracker>>* queue = nullptr;
  qv::addDeviceEngine(11);
  // The pointer is used after the callback has returned, so it is good only while the engine
  // exists. That is why the engine is dropped after the worker has been joined.
  qv::withEngine(11, [&](qv::DeviceEngine& e) { queue = &e.completionQueue; });
  std::thread worker(qv::completionWorker, 11u);
  // A transfer that ended without a URB, as the relay hands it over.
  auto tracker = std::make_shared<qv::TransferTracker>();
  tracker->address = 11;
  // The completion function is what the worker calls to turn the stored result into the reply.
  tracker->completion = qv::completeBulkTransfer;
  tracker->result.connectionId = id;
  // The reply is made in advance with room for 4 payload bytes; the completion fills in the actual
  // length, whose lowest byte is checked at 33.
  tracker->result.reply = std::make_unique<qv::Message>(19, 4);
  tracker->result.actual = 0x5a;
  queue->append(std::move(tracker));
  auto reply = readMessage(peer);
  // A null entry tells the worker to stop. It is queued after the reply has been read, and join()
  // then waits for the thread to finish.
  queue->append(nullptr);
  worker.join();
  qv::dropDeviceEngine(11);
  // Checked only after the join: an ASSERT that returned earlier would destroy a running
  // std::thread, which ends the whole process.
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], qv::wire(qv::MessageType::BulkReply));
  EXPECT_EQ((*reply)[33], 0x5a);
  EXPECT_TRUE(descriptionsUntilEcho(other).empty());
}

TEST_F(DeviceDescriptionTest, ARegisteredDeviceIsAnnounced) {
  qvtest::SysfsFixture sysfs;
  qvtest::FakeUsbfs usbfs;
  // Each device needs both its sysfs entry and a usbfs node. The node's path is made of the bus
  // and device numbers, while the address follows the port path: 1-1 becomes 11 and 1-2 becomes
  // 12.
  sysfs.addRootHub(1);
  usbfs.addDevice("/dev/bus/usb/001/001", {});
  qvtest::FixtureDevice hub;
  hub.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
  hub.deviceClass = 9;
  hub.maxchild = 4;
  sysfs.addDevice(hub);
  usbfs.addDevice("/dev/bus/usb/001/002", {});
  qvtest::FixtureDevice device;
  device.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-2";
  device.devnum = 3;
  sysfs.addDevice(device);
  usbfs.addDevice("/dev/bus/usb/001/003", {});
  // The clients connect before the enumeration, so what they receive are pushes caused by the
  // registration and not answers to a request.
  int fresh, old;
  connect(5, 5, 8, &fresh);
  connect(5, 4, 9, &old);

  qv::enumerateDevices();
  auto freshGot = descriptionsUntilEcho(fresh);
  auto oldGot = descriptionsUntilEcho(old);
  std::vector<std::uint32_t> freshAddresses, oldAddresses;
  for (const auto& m : freshGot) freshAddresses.push_back(addressOf(m));
  for (const auto& m : oldGot) oldAddresses.push_back(addressOf(m));
  // The order in which the devices are registered is not part of the test, so the addresses are
  // sorted before the comparison.
  std::sort(freshAddresses.begin(), freshAddresses.end());
  EXPECT_EQ(freshAddresses, (std::vector<std::uint32_t>{11, 12}));
  // The hub at 11 is held back from the 5.4.9 client, which leaves a single address and nothing to
  // sort.
  EXPECT_EQ(oldAddresses, std::vector<std::uint32_t>{12});
  for (const auto& m : freshGot) EXPECT_EQ(m[33 + 136], qv::kDeviceAvailable);

  // Enumerated devices are removed one by one while the fake sysfs and usbfs still exist, since
  // both are local to this test and are gone before TearDown runs.
  for (std::uint32_t address : qv::deviceAddresses()) qv::removeDevice(address, false);
  EXPECT_TRUE(qv::deviceAddresses().empty());
}

}  // namespace
