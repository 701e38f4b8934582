// The sharing engine's small handlers through the real receive, dispatch and transmit threads:
// port status, direct control, the time and client queries, and forwarding between connections.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "device_engine_fixture.hpp"
#include "net/connection.hpp"
#include "net/wire/device_operations.hpp"
#include "sharing/binding.hpp"
#include "sharing/transfer_handlers.hpp"

namespace {

using qv::MessageType;
using Bytes = std::vector<std::uint8_t>;

// Wraps raw bytes, as nextOf() hands them back, in a receive-style message, because the qv::proto
// decoders take a Message. `bytes` must be a whole message with its header: its full size goes to
// forReceive() and the copy starts at data(), not at payload().
qv::MessagePtr asMessage(const Bytes& bytes) {
  auto m = qv::Message::forReceive(bytes.size());
  std::memcpy(m->data(), bytes.data(), bytes.size());
  return m;
}

class SmallHandlers : public qvtest::DeviceEngineTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, since plug() and connect() work on what it sets up. The
    // numbers here must agree with node(), which spells out bus 1 and device 2.
    DeviceEngineTest::SetUp();
    address_ = plug("1-1", 2);
    client_ = connect(&peer_);
  }

  // Builds a complete request with the payload length in its header. An empty payload skips the
  // copy, so memcpy never sees the possibly null data() of an empty vector.
  static qv::MessagePtr request(MessageType type, std::uint32_t address, const Bytes& payload = {}) {
    auto m = std::make_unique<qv::Message>(type, std::uint32_t(payload.size()));
    m->setAddress(address);
    // Every tag byte, from kTagOffset up to but not including kAddressOffset, becomes 0x3c. The
    // address set just before lies outside that range and is kept; ask() looks for the same value
    // in the reply.
    std::memset(m->data() + qv::kTagOffset, 0x3c, qv::kAddressOffset - qv::kTagOffset);
    if (!payload.empty()) std::memcpy(m->payload(), payload.data(), payload.size());
    return m;
  }
  // Sends one request as the fixture's client and waits for a message of `replyType`; nullopt
  // means none came within `timeoutMs`. Tests that expect silence pass a short timeout, since they
  // wait it out in full.
  std::optional<Bytes> ask(MessageType type, MessageType replyType, std::uint32_t address, const Bytes& payload = {},
                           int timeoutMs = 5000) {
    send(peer_, *request(type, address, payload));
    auto reply = nextOf(peer_, {replyType}, timeoutMs);
    if (reply) {
      EXPECT_EQ((*reply)[qv::kTagOffset], 0x3c) << "the reply does not carry its request's tag";
    }
    return reply;
  }
  // A missing reply returns nullopt without recording a failure, so the caller's ASSERT has to
  // report it. A reply that does not decode is recorded here, with EXPECT because gtest's ASSERT
  // macros need a function returning void.
  std::optional<qv::proto::PortStatus> portStatus(std::uint32_t address) {
    auto reply = ask(MessageType::PortStatusRequest, MessageType::PortStatusReply, address);
    if (!reply) return std::nullopt;
    auto status = qv::proto::decodePortStatusReply(*asMessage(*reply));
    EXPECT_TRUE(status) << "a port status reply is a result and a 16-bit status";
    return status;
  }
  std::optional<qv::proto::DirectControlAnswer> directControl(const Bytes& payload) {
    auto reply = ask(MessageType::DirectControl, MessageType::DirectControlReply, address_, payload);
    if (!reply) return std::nullopt;
    auto answer = qv::proto::decodeDirectControlReply(*asMessage(*reply));
    EXPECT_TRUE(answer);
    return answer;
  }
  // Takes just the payload of an encoded message, because request() puts its own header with type,
  // address and tag around it. `length` is independent of data.size(), so a test can announce 16
  // bytes and send 3.
  static Bytes setup(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                     std::uint16_t length, const Bytes& data = {}) {
    auto m = qv::proto::encodeDirectControl(0, {requestType, request, value, index, length}, data);
    return Bytes(m->payload(), m->payload() + m->payloadLength());
  }
  std::string node() const { return qvtest::SysfsFixture::nodePath(1, 2); }

  std::uint32_t address_ = 0;
  std::uint16_t client_ = 0;
  int peer_ = -1;
};

TEST_F(SmallHandlers, PortStatusAsksTheParentHubOrMakesItUpFromTheSpeed) {
  // The device hangs on port 1 of root hub 1, whose node the server holds open.
  fusb_.device(qvtest::SysfsFixture::nodePath(1, 1)).onControl = [](const qv::UsbControlRequest& r,
                                                                    void* data) -> std::optional<int> {
    // 0xA3 with request 0 is the standard GET_STATUS for a hub port, and index 1 is the port the
    // device hangs on. Any other request stalls with -EPIPE, so asking for the wrong port cannot
    // yield the expected result of 4.
    if (r.requestType != 0xA3 || r.request != 0 || r.index != 1 || r.length != 4) return -EPIPE;
    // The status word is little-endian: 0x03, 0x05 reads as 0x0503, which is connected and enabled
    // (0x0003), powered (0x0100) and high speed (0x0400). The last two bytes are the change bits.
    static const std::uint8_t status[4] = {0x03, 0x05, 0x00, 0x00};
    std::memcpy(data, status, 4);
    return 4;
  };
  auto reply = portStatus(address_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 4);
  EXPECT_EQ(reply->status, 0x0503);

  // Without the hub's descriptor the status is made up from the speed.
  int parentFd = -1;
  qv::withDevice(address_, [&](qv::DeviceRecord& r) {
    parentFd = r.parentFd;
    r.parentFd = -1;
  });
  reply = portStatus(address_);
  ASSERT_TRUE(reply);
  // The status equals the one the hub gave above, so the result is what tells the two paths apart:
  // 4 bytes from the hub before, -ENODEV now.
  EXPECT_EQ(reply->result, -ENODEV);
  EXPECT_EQ(reply->status, 0x0503);  // high speed
  // Puts the saved descriptor back so that the record has the hub's open node again for the rest
  // of the fixture's life.
  qv::withDevice(address_, [&](qv::DeviceRecord& r) { r.parentFd = parentFd; });

  // No device was plugged at 999. The client still gets a reply instead of waiting in vain, but
  // with nothing known about a speed the status stays 0.
  reply = portStatus(999);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, -ENODEV);
  EXPECT_EQ(reply->status, 0);
}

TEST_F(SmallHandlers, DirectControlReachesTheDeviceUnlessAnotherConnectionHoldsIt) {
  fusb_.device(node()).onControl = [](const qv::UsbControlRequest& r, void* data) -> std::optional<int> {
    if (r.requestType == 0xC0 && r.request == 0x33) {
      std::memset(data, 0xab, r.length);
      return r.length;
    }
    return std::nullopt;
  };
  auto reply = directControl(setup(0xC0, 0x33, 1, 2, 6));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data.size(), 6u);
  EXPECT_EQ(reply->result, 6);
  EXPECT_EQ(reply->data, Bytes(6, 0xab));

  // OUT data reach the device, with the requested timeout.
  reply = directControl(setup(0x40, 0x01, 0, 0, 3, {7, 8, 9}));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->data.empty());
  const auto controls = fusb_.controls();
  ASSERT_FALSE(controls.empty());
  // The reply has already arrived, so the OUT transfer is the newest entry in the recorded
  // controls.
  EXPECT_EQ(controls.back().outData, (Bytes{7, 8, 9}));
  EXPECT_EQ(controls.back().request.timeoutMs, 500u);

  // Another connection holds it now.
  int otherPeer;
  const std::uint16_t other = connect(&otherPeer);
  bind(address_, other);
  // Comparing the count before and after shows that the request was refused ahead of the device,
  // which the error code alone would not prove.
  const std::size_t before = fusb_.controls().size();
  reply = directControl(setup(0xC0, 0x33, 1, 2, 6));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, -ENODEV);
  EXPECT_EQ(fusb_.controls().size(), before) << "the request reached the device";
}

TEST_F(SmallHandlers, DirectControlWhoseDataDoNotFitIsRefused) {
  const std::size_t before = fusb_.controls().size();
  // wLength 16 with 3 data bytes.
  auto reply = directControl(setup(0x40, 0x01, 0, 0, 16, {1, 2, 3}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, -EINVAL);
  EXPECT_EQ(fusb_.controls().size(), before);
  // Counted before the second malformed request goes out, so exactly one warning is expected here.
  EXPECT_EQ(log_.count("LOG_WARNING Malformed direct control request from connection " + std::to_string(client_)), 1)
      << log_.text();
  // A setup cut short.
  reply = directControl(Bytes{0xC0, 0x06});
  // Two bytes cannot hold the eight-byte setup packet. The payload is written by hand because
  // setup() encodes complete ones.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, -EINVAL);
}

TEST_F(SmallHandlers, TimeBoundAndTimeIdle) {
  // Nobody holds the device: no answer.
  EXPECT_FALSE(ask(MessageType::TimeBound, MessageType::TimeBoundReply, address_, {}, 300));
  auto b = std::make_unique<qv::Binding>();
  b->bindingId = 5;
  b->connectionId = client_;
  b->deviceAddress = address_;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The binding is built by hand so that its start can lie 42 seconds in the past without waiting.
  // The bounds of 42 to 44 below leave room for whole-second rounding and a slow run.
  b->boundSince = now.tv_sec - 42;
  qv::bindingList().append(std::move(b));
  auto bound = ask(MessageType::TimeBound, MessageType::TimeBoundReply, address_);
  ASSERT_TRUE(bound);
  // A reply that does not decode becomes -1 and fails the lower bound.
  const std::int64_t seconds = qv::proto::decodeTimeBoundReply(*asMessage(*bound)).value_or(-1);
  EXPECT_GE(seconds, 42);
  EXPECT_LE(seconds, 44);

  // A device that never had an operation, and an unknown one.
  for (std::uint32_t address : {address_, 999u}) {
    auto idle = ask(MessageType::TimeIdle, MessageType::TimeIdleReply, address);
    ASSERT_TRUE(idle);
    // INT32_MIN stands for "no idle time known", the same for a device without activity and for an
    // unknown address; 0 would mean active just now.
    EXPECT_EQ(qv::proto::decodeOperationReply(*asMessage(*idle)), INT32_MIN);
  }
  qv::withDevice(address_, [&](qv::DeviceRecord& r) {
    r.lastActivity = now;
    // `now` was read before the earlier queries, so the idle time is at least 7 seconds and may
    // have grown a little by the time of the reply.
    r.lastActivity.tv_sec -= 7;
  });
  auto idle = ask(MessageType::TimeIdle, MessageType::TimeIdleReply, address_);
  ASSERT_TRUE(idle);
  const auto idleSeconds = qv::proto::decodeOperationReply(*asMessage(*idle));
  ASSERT_TRUE(idleSeconds) << "a time idle reply is one 32-bit value";
  EXPECT_GE(*idleSeconds, 7);
  EXPECT_LE(*idleSeconds, 9);
}

TEST_F(SmallHandlers, CapableClientsAreThoseWhoseSpeedMaskHasTheDevicesSpeed) {
  qvtest::FixtureDevice super;
  super.devicesPath = "1-2";
  super.devnum = 3;
  super.speed = "5000";
  const std::uint32_t superAddress = plug(super);
  int otherPeer;
  const std::uint16_t other = connect(&otherPeer);
  qv::withConnection(client_, [](qv::Connection& c) {
    c.speedMask = 0x07;  // low, full, high
    std::strcpy(c.clientHost, "desk");
  });
  // Mask bits run upward from low speed: 0x07 covers bits 0 to 2 and 0x0c bits 2 and 3. The 5000
  // Mbit/s device needs bit 3 and so lists `other` alone, the high speed one needs bit 2 and lists
  // both, and the unknown address 999 filters nobody out.
  qv::withConnection(other, [](qv::Connection& c) { c.speedMask = 0x0c; });  // high, super

  struct Case {
    std::uint32_t address;
    std::vector<std::uint16_t> listed;
  } cases[] = {{superAddress, {other}}, {address_, {client_, other}}, {999, {client_, other}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto reply = ask(MessageType::CapableClientsRequest, MessageType::CapableClients, c.address);
    ASSERT_TRUE(reply);
    // The decoder takes only a count that accounts for the payload exactly.
    const auto listed = qv::proto::decodeCapableClients(*asMessage(*reply));
    ASSERT_TRUE(listed);
    // The size must match before the loop indexes both lists together. The entries are compared by
    // position, so the order of connecting counts as well.
    ASSERT_EQ(listed->size(), c.listed.size());
    for (std::size_t i = 0; i < c.listed.size(); ++i) {
      EXPECT_EQ((*listed)[i].connectionId, c.listed[i]);
      EXPECT_EQ((*listed)[i].name, "tester");
      EXPECT_EQ((*listed)[i].host, c.listed[i] == client_ ? "desk" : "");
    }
  }
}

TEST_F(SmallHandlers, ForwardingCopiesTheMessageUnchanged) {
  int otherPeer;
  const std::uint16_t other = connect(&otherPeer);
  std::uint8_t uuid[16];
  qv::withConnection(other, [&](qv::Connection& c) { std::memcpy(uuid, c.uuid, 16); });

  // The payload starts with the target's connection id, low byte first: id 0x0102 would be sent as
  // 02 01. What follows is free text.
  Bytes byId = {std::uint8_t(other), std::uint8_t(other >> 8), 'h', 'i'};
  auto m = request(MessageType::ForwardById, 77, byId);
  send(peer_, *m);
  auto got = nextOf(otherPeer, {MessageType::ForwardById});
  ASSERT_TRUE(got);
  // The whole message is compared, header included, so the tag and the address 77, which belongs
  // to no plugged device, must come through as sent.
  EXPECT_EQ(*got, Bytes(m->data(), m->data() + m->size()));

  Bytes byUuid(uuid, uuid + 16);
  byUuid.push_back('!');
  m = request(MessageType::ForwardByUuid, 78, byUuid);
  send(peer_, *m);
  got = nextOf(otherPeer, {MessageType::ForwardByUuid});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(m->data(), m->data() + m->size()));

  // No such connection, or a uuid cut short: nothing arrives, and the sender is still served.
  send(peer_, *request(MessageType::ForwardById, 0, {0xfe, 0xff}));
  send(peer_, *request(MessageType::ForwardByUuid, 0, Bytes(uuid, uuid + 8)));
  EXPECT_FALSE(nextOf(otherPeer, {MessageType::ForwardById, MessageType::ForwardByUuid}, 300));
  // An answered echo shows that the sender's connection survived both undeliverable messages.
  EXPECT_TRUE(ask(MessageType::Echo, MessageType::EchoReply, 0));
}

}  // namespace
