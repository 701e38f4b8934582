#pragma once
// A shared device and its holder, for tests of the URB relay and the device requests: a fixture
// host with device 1-1 (address 11) registered the way the start-up scan does it, with its three
// threads on the scripted usbfs, and a client on a socketpair that holds the device. Requests go
// through the real receive, dispatch and transmit threads; the test plays the kernel by looking at
// the URBs the fake holds and completing them.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake_usbfs.hpp"
#include "net/wire/device_operations.hpp"
#include "net/wire/transfers.hpp"
#include "pair_connection.hpp"
#include "runtime/server_state.hpp"
#include "sharing/binding.hpp"
#include "sharing/device_control.hpp"
#include "sharing/device_requests.hpp"
#include "sharing/urb_relay.hpp"
#include "sysfs_fixture.hpp"
#include "test_support.hpp"
#include "usb/device_list.hpp"
#include "usb/enumeration.hpp"
#include "usb/urb_limits.hpp"

namespace qvtest {

using Bytes = std::vector<std::uint8_t>;

// A payload built field by field, little-endian.
struct Fields {
  Bytes bytes;
  Fields& u8(unsigned v) {
    bytes.push_back(std::uint8_t(v));
    return *this;
  }
  Fields& u16(unsigned v) { return u8(v & 0xff).u8(v >> 8 & 0xff); }
  Fields& u32(std::uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  Fields& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

// `n` bytes that differ from their neighbours and from zero.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t((i * 7 + seed) % 251 + 1);
  return b;
}

inline qv::MessagePtr asMessage(const Bytes& bytes) {
  auto m = qv::Message::forReceive(bytes.size());
  if (!bytes.empty()) std::memcpy(m->data(), bytes.data(), bytes.size());
  return m;
}

// The status a reply carries, through the wire layer: the result of a bulk or isochronous reply,
// the status of a control reply, the value of a device operation's reply; INT32_MIN when it cannot
// be decoded.
inline std::int32_t replyStatus(const Bytes& bytes) {
  constexpr std::int32_t kUndecodable = INT32_MIN;
  auto m = asMessage(bytes);
  if (m->is(qv::MessageType::ControlReply)) {
    auto r = qv::proto::decodeControlReply(*m);
    return r ? r->status : kUndecodable;
  }
  if (m->is(qv::MessageType::BulkReply)) {
    auto r = qv::proto::decodeBulkReply(*m);
    return r ? r->result : kUndecodable;
  }
  if (m->is(qv::MessageType::IsoReply) || m->is(qv::MessageType::IsoPackedReply)) {
    auto r = qv::proto::decodeIsoReply(*m, 0);
    return r ? r->result : kUndecodable;
  }
  return qv::proto::decodeOperationReply(*m).value_or(kUndecodable);
}

// A reply read by the wire layer: the message, and the decoder's view of it (which points into the
// message), empty when the decoder refuses it.
template <class View>
struct Decoded {
  qv::MessagePtr message;
  std::optional<View> view;
  explicit operator bool() const { return view.has_value(); }
  const View* operator->() const { return &*view; }
};
inline Decoded<qv::proto::BulkReply> bulkReply(const Bytes& bytes) {
  Decoded<qv::proto::BulkReply> d{asMessage(bytes), std::nullopt};
  d.view = qv::proto::decodeBulkReply(*d.message);
  return d;
}
inline Decoded<qv::proto::ControlReply> controlReply(const Bytes& bytes) {
  Decoded<qv::proto::ControlReply> d{asMessage(bytes), std::nullopt};
  d.view = qv::proto::decodeControlReply(*d.message);
  return d;
}
inline Decoded<qv::proto::IsoReply> isoReply(const Bytes& bytes, std::size_t packets) {
  Decoded<qv::proto::IsoReply> d{asMessage(bytes), std::nullopt};
  d.view = qv::proto::decodeIsoReply(*d.message, packets);
  return d;
}

class RelayTest : public PairConnectionTest {
 protected:
  static constexpr std::uint32_t kAddress = 11;
  static constexpr std::uint8_t kTagByte = 0x5c;

  void SetUp() override {
    PairConnectionTest::SetUp();
    qv::resetUrbLimits();
    qv::setBusyRetryDelay(std::chrono::milliseconds(10));
    qv::setNonResponsiveWait(std::chrono::milliseconds(300));
    qv::registerHandlers();
    ASSERT_TRUE(qv::startCompletionWorker());
    fixture_.addRootHub(1);
    fusb_.addDevice(SysfsFixture::nodePath(1, 1), {});
    FixtureDevice d;
    d.devicesPath = "pci0000:00/0000:00:04.0/usb1/1-1";
    sysfsPath_ = fixture_.addDevice(d);
    FakeUsbDevice fake;
    fake.deviceDescriptor = SysfsFixture::makeDescriptors(0x0200, 0, d.vendorId, d.productId, 0xff, 0, 0);
    fake.deviceDescriptor.resize(18);
    fusb_.addDevice(node(), fake);
    qv::addDevice(fixture_.uevent(d.devicesPath), "/sys/bus/usb/devices/1-1", false);
    ASSERT_TRUE(qv::deviceRegistered(kAddress)) << log_.text();
    holder_ = connect(&peer_);
    hold(holder_, kAddress);
  }
  void TearDown() override {
    PairConnectionTest::TearDown();
    qv::stopCompletionWorker();
    qv::bindingList().clearFree();
    qv::setBusyRetryDelay(std::chrono::milliseconds(1000));
    qv::setNonResponsiveWait(std::chrono::milliseconds(2000));
    qv::startupSettings().controlTimeout = 3;
    qv::resetUrbLimits();
  }

  static std::string node() { return SysfsFixture::nodePath(1, 2); }

  static void hold(std::uint16_t connectionId, std::uint32_t address) {
    auto b = std::make_unique<qv::Binding>();
    b->bindingId = 77;
    b->connectionId = connectionId;
    b->deviceAddress = address;
    qv::bindingList().append(std::move(b));
  }

  // A request of `type` for `address` with a recognisable tag.
  static qv::Message request(qv::MessageType type, const Fields& fields, std::uint32_t address = kAddress) {
    qv::Message m(type, std::uint32_t(fields.bytes.size()));
    m.setAddress(address);
    std::memset(m.data() + qv::kTagOffset, kTagByte, qv::kAddressOffset - qv::kTagOffset);
    if (!fields.bytes.empty()) std::memcpy(m.payload(), fields.bytes.data(), fields.bytes.size());
    return m;
  }

  // The payloads of the transfer requests: bulk and control as the wire layer encodes them (which
  // writes what it is given, so a length the data do not fill stays possible); isochronous by
  // hand, so that a total the packets disagree with can be sent.
 public:
  static Fields bulk(std::uint8_t endpoint, std::uint32_t length, std::uint8_t flags = 0, std::uint32_t typeOrStream = 3,
                     const Bytes& data = {}) {
    return payloadOf(*qv::proto::encodeBulkRequest(qv::MessageType::BulkTransfer, 0,
                                                   {endpoint, flags, typeOrStream, length, data}));
  }
  static Fields control(std::uint8_t requestType, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                        std::uint16_t length, const Bytes& data = {}, std::uint32_t flags = 0) {
    return payloadOf(*qv::proto::encodeControlRequest(0, {0, flags, {requestType, req, value, index, length}, data}));
  }
  static Fields payloadOf(const qv::Message& m) {
    // Sized first and copied: the range constructor, inlined, trips g++ 12's -Wfree-nonheap-object.
    Fields f;
    f.bytes.resize(m.payloadLength());
    if (!f.bytes.empty()) std::memcpy(f.bytes.data(), m.payload(), f.bytes.size());
    return f;
  }
  static Fields iso(std::uint8_t endpoint, const std::vector<std::uint32_t>& lengths, std::uint32_t total,
                    const Bytes& data = {}) {
    Fields f;
    f.u32(endpoint).u8(0).u32(total).u32(0).u32(std::uint32_t(lengths.size()));
    for (std::uint32_t l : lengths) f.u32(l).u32(0).u32(0);
    return f.raw(data);
  }

 protected:
  void sendRequest(const qv::Message& m) { send(peer_, m); }
  // The next reply of `type` to the holder; fails the test when none comes.
  Bytes reply(qv::MessageType type, int timeoutMs = 5000) {
    auto m = receive(peer_, type, timeoutMs);
    EXPECT_TRUE(m) << "no reply of type " << int(qv::wire(type));
    if (!m) return Bytes(qv::kHeaderLength + 64, 0);
    EXPECT_EQ((*m)[qv::kTagOffset], kTagByte) << "the reply does not echo its request's tag";
    return *m;
  }
  // True when no message of `type` arrives within `ms`.
  bool silent(qv::MessageType type, int ms = 150) { return !receive(peer_, type, ms); }

  // The URBs the kernel holds once there are `n` of them.
  std::vector<usbdevfs_urb*> pending(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return fusb_.pendingUrbs(node()).size() == n; }))
        << fusb_.pendingUrbs(node()).size() << " URBs pending, expected " << n;
    return fusb_.pendingUrbs(node());
  }

  std::size_t countCalls(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& call : fusb_.calls()) n += call.rfind(prefix, 0) == 0;
    return n;
  }
  // The calls made since `from`, without the node name ("reset", "clearHalt 129").
  std::vector<std::string> callsSince(std::size_t from) const {
    std::vector<std::string> out;
    const auto calls = fusb_.calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      std::string call = calls[i];
      const auto at = call.find(" " + node());
      if (at != std::string::npos) call.erase(at, node().size() + 1);
      out.push_back(call);
    }
    return out;
  }

  SysfsFixture fixture_;
  FakeUsbfs fusb_;
  LogCapture log_;
  std::string sysfsPath_;
  std::uint16_t holder_ = 0;
  int peer_ = -1;
};

}  // namespace qvtest
