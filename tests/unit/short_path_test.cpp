// The short paths of a transfer: submitted by the thread that received it when nothing is ahead of
// it on the device, and its reply written by the thread that completed it when nothing is ahead of
// it on the connection. Whoever does the work, the device sees operations and the client sees
// messages in the order they would have had through the worker and the transmit thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "relay_fixture.hpp"
#include "sharing/device_engine.hpp"
#include "usb/urb_limits.hpp"

namespace {

using namespace std::chrono_literals;
using qv::MessageType;
using qvtest::Bytes;
using qvtest::eventually;
using qvtest::controlReply;
using qvtest::replyStatus;

class ShortPath : public qvtest::RelayTest {
 protected:
  // An operation on the device's queue that holds the worker until `gate` opens.
  void blockWorker() {
    gate_.lock();
    qv::withEngine(kAddress, [&](qv::DeviceEngine& e) {
      auto blocker = std::make_unique<qv::DeviceOperation>();
      blocker->deviceAddress = kAddress;
      blocker->kind = qv::OperationKind::AbortEndpoint;
      blocker->argument = 0x06;
      blocker->complete = [this](int) {
        blocked_ = true;
        std::lock_guard<std::mutex> wait(gate_);
      };
      e.opQueue.append(std::move(blocker));
    });
    ASSERT_TRUE(eventually([&] { return blocked_.load(); }));
  }
  void queueResetEndpoint(std::uint8_t endpoint) {
    qv::withEngine(kAddress, [&](qv::DeviceEngine& e) {
      auto op = std::make_unique<qv::DeviceOperation>();
      op->deviceAddress = kAddress;
      op->kind = qv::OperationKind::ResetEndpoint;
      op->argument = endpoint;
      e.opQueue.append(std::move(op));
    });
  }

  // The next frame from the server, whatever its type, decompressed.
  Bytes nextFrame(int timeoutMs = 5000) {
    std::uint8_t head[8];
    if (!readFull(peer_, head, 8, timeoutMs)) return {};
    const qv::FramePrefix prefix = qv::decodePrefix(head);
    Bytes message(prefix.messageLength);
    if (prefix.compressedLength) {
      Bytes block(prefix.compressedLength);
      if (!readFull(peer_, block.data(), block.size(), timeoutMs)) return {};
      if (!qv::decompressMessage(block.data(), prefix.compressedLength, message.data(), prefix.messageLength))
        return {};
    } else if (!readFull(peer_, message.data(), message.size(), timeoutMs)) {
      return {};
    }
    return message;
  }

  // A message the server queues to the holder, told apart by its size and first payload byte.
  void queueMarker(std::uint32_t size, std::uint8_t mark) {
    auto m = std::make_unique<qv::Message>(MessageType::Ping, size);
    std::mt19937 random(mark);
    for (std::uint32_t i = 0; i < size; ++i) m->payload()[i] = std::uint8_t(random());
    m->payload()[0] = mark;
    qv::queueMessage(holder_, std::move(m));
  }
  static bool isMarker(const Bytes& m, std::uint32_t size, std::uint8_t mark) {
    return m.size() == qv::kHeaderLength + size && m[0] == qv::wire(MessageType::Ping) && m[qv::kHeaderLength] == mark;
  }

  std::string rxThread() const { return "rx" + std::to_string(holder_); }

  std::mutex gate_;
  std::atomic<bool> blocked_{false};
};

TEST_F(ShortPath, ATransferGoesOutOnItsReceiverOnlyWhenNothingIsAheadOfIt) {
  // Nothing queued: the receive thread submits it itself.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 64)));
  ASSERT_TRUE(fusb_.completeUrb(pending(1)[0], 0, 64));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 64);
  EXPECT_EQ(fusb_.submitters(), std::vector<std::string>{rxThread()});

  // The worker is busy and an operation waits: the transfer goes behind it, through the worker.
  blockWorker();
  queueResetEndpoint(0x05);
  const std::size_t before = fusb_.calls().size();
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 64)));
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(fusb_.pendingUrbs(node()).empty()) << "submitted past the operations ahead of it";
  gate_.unlock();
  ASSERT_TRUE(fusb_.completeUrb(pending(1)[0], 0, 32));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 32);
  const auto calls = callsSince(before);
  const auto reset = std::find(calls.begin(), calls.end(), "resetEndpoint 5");
  const auto submit = std::find(calls.begin(), calls.end(), "submitUrb 129");
  ASSERT_NE(reset, calls.end());
  ASSERT_NE(submit, calls.end());
  EXPECT_LT(reset, submit);
  EXPECT_EQ(fusb_.submitters().back(), "op" + std::to_string(kAddress));

  // Idle again: the short path is back.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 64)));
  ASSERT_TRUE(fusb_.completeUrb(pending(1)[0], 0, 64));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 64);
  EXPECT_EQ(fusb_.submitters().back(), rxThread());
}

TEST_F(ShortPath, StandardRequestsAndResetsNeverRunOnTheReceiver) {
  // Both block in the kernel (SET_INTERFACE goes through usbfs's own operation): always the
  // worker's, even on an idle device, while a plain control transfer takes the short path.
  const std::string worker = "op" + std::to_string(kAddress);
  sendRequest(request(MessageType::ControlTransfer, control(0x01, 11, 1, 0, 0)));
  EXPECT_EQ(replyStatus(reply(MessageType::ControlReply)), 0);
  EXPECT_EQ(fusb_.threadOfLast("setInterface"), worker);
  sendRequest(request(MessageType::ResetEndpoint, qvtest::Fields().u32(0x81)));
  reply(MessageType::ResetEndpointReply);
  EXPECT_EQ(fusb_.threadOfLast("resetEndpoint"), worker);
  sendRequest(request(MessageType::ControlTransfer, control(0x80, 6, 0x0100, 0, 18)));
  ASSERT_TRUE(fusb_.completeUrb(pending(1)[0], 0, 18));
  EXPECT_EQ(controlReply(reply(MessageType::ControlReply))->actual, 18u);
  EXPECT_EQ(fusb_.threadOfLast("submitUrb"), rxThread());
}

TEST_F(ShortPath, RepliesKeepTheirPlaceBehindAndBeforeQueuedMessages) {
  qv::setUrbLimits("6.1.0");  // one URB for a large transfer
  constexpr std::uint32_t kLarge = 1 << 20;  // far more than a socketpair holds
  std::mt19937 random(5);
  Bytes data(kLarge);
  for (auto& b : data) b = std::uint8_t(random());

  // The transmit thread is stuck in a large write the client does not read yet, with a second
  // message queued: the reply completed meanwhile goes behind both.
  queueMarker(kLarge, 1);
  queueMarker(64, 2);
  std::this_thread::sleep_for(50ms);
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 100)));
  auto urbs = pending(1);
  std::copy_n(data.begin(), 100, static_cast<std::uint8_t*>(urbs[0]->buffer));
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, 100));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(isMarker(nextFrame(), kLarge, 1));
  EXPECT_TRUE(isMarker(nextFrame(), 64, 2));
  auto answer = qvtest::bulkReply(nextFrame());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, 100);
  ASSERT_EQ(answer->data.size(), 100u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 100, answer->data.begin()));

  // Nothing queued: the reaper writes a large reply itself, as far as the socket takes it, and
  // the transmit thread finishes it before the message queued after it.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, kLarge)));
  urbs = pending(1);
  std::copy(data.begin(), data.end(), static_cast<std::uint8_t*>(urbs[0]->buffer));
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, int(kLarge)));
  std::this_thread::sleep_for(50ms);
  queueMarker(64, 3);
  answer = qvtest::bulkReply(nextFrame());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, std::int32_t(kLarge));
  ASSERT_EQ(answer->data.size(), kLarge);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), answer->data.begin()));
  EXPECT_TRUE(isMarker(nextFrame(), 64, 3));
}

// A bulk IN reply is laid in the mapped buffer its URBs received into and goes out from there: the
// buffer stays the reply's while it waits in the queue, so the next transfer gets another one and
// cannot overwrite data a client has not been sent yet.
TEST_F(ShortPath, AReplyInAMappedBufferKeepsItUntilItIsSent) {
  constexpr std::uint32_t kLength = 16384;
  const Bytes first = qvtest::pattern(kLength, 7), second = qvtest::pattern(kLength, 9);
  queueMarker(1 << 20, 1);  // the transmit thread is stuck until the client reads
  std::this_thread::sleep_for(50ms);
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, kLength)));
  auto urbs = pending(1);
  ASSERT_TRUE(fusb_.isMapped(urbs[0]->buffer, kLength));
  auto* firstBuffer = static_cast<std::uint8_t*>(urbs[0]->buffer);
  std::copy(first.begin(), first.end(), firstBuffer);
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, int(kLength)));
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, kLength)));
  urbs = pending(1);
  ASSERT_TRUE(fusb_.isMapped(urbs[0]->buffer, kLength));
  EXPECT_NE(urbs[0]->buffer, firstBuffer) << "a queued reply's buffer was leased again";
  std::copy(second.begin(), second.end(), static_cast<std::uint8_t*>(urbs[0]->buffer));
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, int(kLength)));

  EXPECT_TRUE(isMarker(nextFrame(), 1 << 20, 1));
  for (const Bytes* expected : {&first, &second}) {
    auto answer = qvtest::bulkReply(nextFrame());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, std::int32_t(kLength));
    EXPECT_TRUE(std::equal(answer->data.begin(), answer->data.end(), expected->begin(), expected->end()));
  }
  // Both sent: their buffers are back in the pool, and the next transfer reuses one of them.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, kLength)));
  urbs = pending(1);
  EXPECT_EQ(countCalls("mapBuffer"), 2u);
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, 0));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 0);
}

TEST_F(ShortPath, RemovingAConnectionWaitsForNoThreadAndLosesNoFrame) {
  // Replies completed while the holder goes away are dropped with it; nothing hangs.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 64)));
  auto urbs = pending(1);
  std::thread completer([&] { fusb_.completeUrb(urbs[0], 0, 64); });
  qv::removeAllConnections("test");
  completer.join();
  EXPECT_TRUE(eventually([&] { return qv::deviceUrbsInFlight(kAddress) == 0; }));
  EXPECT_EQ(qv::transferBytesReserved(holder_), 0u);
}

}  // namespace
