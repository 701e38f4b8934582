// The URB relay on the scripted usbfs: how transfers are split into URBs and what the replies carry
// when those URBs come back, fail to go out, time out, are aborted or never return.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <thread>

#include "relay_fixture.hpp"
#include "sharing/device_engine.hpp"
#include "sharing/binding.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/transfer_budget.hpp"
#include "sharing/transfer_replies.hpp"
#include "usb/kernel_handover.hpp"

namespace {

using namespace std::chrono_literals;
using qv::MessageType;
using qvtest::Bytes;
using qvtest::eventually;
using qvtest::Fields;
using qvtest::bulkReply;
using qvtest::controlReply;
using qvtest::isoReply;
using qvtest::replyStatus;
using qvtest::pattern;

constexpr unsigned kShortNotOk = USBDEVFS_URB_SHORT_NOT_OK;
constexpr unsigned kContinuation = USBDEVFS_URB_BULK_CONTINUATION;

using Relay = qvtest::RelayTest;

// Fills an IN URB the way the kernel would and finishes it.
void finishIn(qvtest::FakeUsbfs& fusb, usbdevfs_urb* urb, const Bytes& data, int status = 0) {
  std::copy(data.begin(), data.end(), static_cast<std::uint8_t*>(urb->buffer));
  ASSERT_TRUE(fusb.completeUrb(urb, status, int(data.size())));
}

TEST_F(Relay, BulkTransfersAreSplitIntoChunksWithTheirFlags) {
  struct Case {
    const char* name;
    std::uint8_t endpoint, flags, type;
    std::uint32_t length;
    std::vector<int> sizes;
    std::vector<unsigned> urbFlags;
  } cases[] = {
      // Every IN chunk but the last must be full, every chunk but the first continues the transfer.
      {"In", 0x81, 0, 3, 40000, {16384, 16384, 7232}, {kShortNotOk, kShortNotOk | kContinuation, kContinuation}},
      {"InShortNotOk", 0x81, 2, 3, 40000, {16384, 16384, 7232},
       {kShortNotOk, kShortNotOk | kContinuation, kShortNotOk | kContinuation}},
      {"Out", 0x02, 2, 3, 40000, {16384, 16384, 7232}, {0, kContinuation, kContinuation}},
      {"ZeroLengthOut", 0x02, 0, 3, 0, {0}, {0}},
      {"InterruptIn", 0x83, 0, 1, 64, {64}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool in = c.endpoint & 0x80;
    const Bytes data = pattern(c.length, 3);
    sendRequest(request(MessageType::BulkTransfer, bulk(c.endpoint, c.length, c.flags, c.type, in ? Bytes() : data)));
    auto urbs = pending(c.sizes.size());
    ASSERT_EQ(urbs.size(), c.sizes.size());
    for (std::size_t i = 0; i < urbs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(urbs[i]->type, c.type);
      EXPECT_EQ(urbs[i]->endpoint, c.endpoint);
      EXPECT_EQ(urbs[i]->buffer_length, c.sizes[i]);
      EXPECT_EQ(unsigned(urbs[i]->flags), c.urbFlags[i]);
      // One buffer in the message, the chunks at their offsets: nothing copied.
      EXPECT_EQ(static_cast<std::uint8_t*>(urbs[i]->buffer), static_cast<std::uint8_t*>(urbs[0]->buffer) + 16384 * i);
      if (!in && c.length) {
        EXPECT_TRUE(std::equal(data.begin() + 16384 * i, data.begin() + 16384 * i + c.sizes[i],
                               static_cast<std::uint8_t*>(urbs[i]->buffer)));
      }
    }
    for (std::size_t i = 0; i < urbs.size(); ++i) {
      if (in)
        finishIn(fusb_, urbs[i], Bytes(data.begin() + 16384 * i, data.begin() + 16384 * i + c.sizes[i]));
      else
        ASSERT_TRUE(fusb_.completeUrb(urbs[i], 0, c.sizes[i]));
    }
    const auto reply19 = bulkReply(reply(MessageType::BulkReply));
    ASSERT_TRUE(reply19);
    EXPECT_EQ(reply19.message->address(), kAddress);
    EXPECT_EQ(reply19->result, std::int32_t(c.length));
    ASSERT_EQ(reply19->data.size(), in ? c.length : 0);
    if (in) {
      EXPECT_TRUE(std::equal(data.begin(), data.end(), reply19->data.begin()));
    }
  }
}

TEST_F(Relay, AShortFirstChunkEndsTheTransferWithWhatArrived) {
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 40000)));
  auto urbs = pending(3);
  // Finished out of order: the reply waits for the last URB the kernel gives back.
  ASSERT_TRUE(fusb_.completeUrb(urbs[2], -ECONNRESET, 0));
  ASSERT_TRUE(fusb_.completeUrb(urbs[1], -ECONNRESET, 0));
  EXPECT_TRUE(silent(MessageType::BulkReply));
  const Bytes data = pattern(100, 9);
  finishIn(fusb_, urbs[0], data, -EREMOTEIO);
  const auto reply19 = bulkReply(reply(MessageType::BulkReply));
  ASSERT_TRUE(reply19);
  EXPECT_EQ(reply19->result, 100);
  // The full requested length goes back; behind what arrived there are only zeros.
  ASSERT_EQ(reply19->data.size(), 40000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reply19->data.begin()));
  EXPECT_TRUE(std::all_of(reply19->data.begin() + 100, reply19->data.end(), [](std::uint8_t b) { return b == 0; }));

  // On OUT a failed chunk fails the transfer, with the first failure as the status.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x02, 20000, 0, 3, pattern(20000))));
  urbs = pending(2);
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], -EPIPE, 512));
  ASSERT_TRUE(fusb_.completeUrb(urbs[1], -ECONNRESET, 0));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), -EPIPE);
}

// What a bulk IN transfer of 40000 bytes (three chunks: 16384, 16384, 7232) meets: submission
// failures, and per submitted URB its status and the bytes the device sent.
struct StaleCase {
  const char* name;
  std::vector<int> submitErrors;
  std::vector<std::pair<int, int>> finished;
  std::int32_t expected;
};
constexpr std::uint32_t kStaleLength = 40000;
const StaleCase kStaleCases[] = {
    {"AllFull", {}, {{0, 16384}, {0, 16384}, {0, 7232}}, std::int32_t(kStaleLength)},
    {"ShortFirstChunk", {}, {{-EREMOTEIO, 100}, {-ECONNRESET, 0}, {-ECONNRESET, 0}}, 100},
    {"ShortLastChunk", {}, {{0, 16384}, {0, 16384}, {0, 5}}, 16384 * 2 + 5},
    {"StalledMiddleChunk", {}, {{0, 16384}, {-EPIPE, 0}, {-ECONNRESET, 0}}, -EPIPE},
    {"ThirdNotSubmitted", {0, 0, EIO}, {{0, 16384}, {0, 16384}}, -EIO},
    {"NoneSubmitted", {EPIPE}, {}, -EPIPE},
};

// Runs every case; only what the device sent may show through, every other byte goes back as
// zero. `fill` runs on the URBs before the device writes.
class StaleBytes : public Relay {
 protected:
  void run(const std::function<void(const std::vector<usbdevfs_urb*>&)>& fill) {
    for (const auto& c : kStaleCases) {
      SCOPED_TRACE(c.name);
      fusb_.device(node()).errors["submitUrb"] = c.submitErrors;
      sendRequest(request(MessageType::BulkTransfer, bulk(0x81, kStaleLength)));
      auto urbs = pending(c.finished.size());
      Bytes expected(kStaleLength, 0);
      if (!urbs.empty()) fill(urbs);
      for (std::size_t i = 0; i < urbs.size(); ++i) {
        const Bytes data = pattern(std::size_t(c.finished[i].second), std::uint8_t(i + 3));
        std::copy(data.begin(), data.end(), expected.begin() + std::ptrdiff_t(i * 16384));
        finishIn(fusb_, urbs[i], data, c.finished[i].first);
      }
      const auto answer = bulkReply(reply(MessageType::BulkReply));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result, c.expected);
      ASSERT_EQ(answer->data.size(), kStaleLength);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), answer->data.begin()));
    }
  }
};

// Where the node maps no buffers, the URBs receive into the reply, whose data area is not zeroed
// when allocated: it starts with whatever the heap held (0xAA here).
TEST_F(StaleBytes, TheKernelsBuffersLeaveNoHeapBytesInTheReply) {
  fusb_.device(node()).mapError = ENODEV;
  run([&](const std::vector<usbdevfs_urb*>& urbs) {
    EXPECT_FALSE(fusb_.isMapped(urbs[0]->buffer, 1));
    std::fill_n(static_cast<std::uint8_t*>(urbs[0]->buffer), kStaleLength, 0xAA);
  });
  // Said once for the descriptor, at info level, however many transfers follow.
  EXPECT_EQ(log_.count("LOG_INFO Device 11: usbfs refuses mapped buffers (error 19, No such device), bulk IN data "
                       "go through the kernel's own"),
            1)
      << log_.text();
  EXPECT_EQ(fusb_.mappedBuffers(), 0u);
}

// Mapped buffers are reused from one transfer to the next: each still holds the bytes an earlier
// transfer (or the fake's 0xEE) left in it, and none of them may reach the client.
TEST_F(StaleBytes, AReusedMappedBufferLeaksNothingOfAnEarlierTransfer) {
  run([&](const std::vector<usbdevfs_urb*>& urbs) {
    for (auto* urb : urbs) EXPECT_TRUE(fusb_.isMapped(urb->buffer, std::size_t(urb->buffer_length)));
  });
  EXPECT_EQ(countCalls("mapBuffer"), 1u) << "one buffer, mapped once and reused";
  EXPECT_EQ(log_.count("LOG_DEBUG Device 11: bulk IN data land in mapped usbfs buffers"), 1) << log_.text();
  // OUT data still go straight from the request, and small IN transfers use the kernel's buffers.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x02, 20000, 0, 3, pattern(20000))));
  for (auto* urb : pending(2)) {
    EXPECT_FALSE(fusb_.isMapped(urb->buffer, 1));
    ASSERT_TRUE(fusb_.completeUrb(urb, 0, urb->buffer_length));
  }
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 20000);
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 13)));
  auto urbs = pending(1);
  EXPECT_FALSE(fusb_.isMapped(urbs[0]->buffer, 1));
  finishIn(fusb_, urbs[0], pattern(13));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 13);
  // The device's removal gives every mapping back.
  qv::removeDevice(kAddress, false);
  EXPECT_TRUE(eventually([&] { return fusb_.mappedBuffers() == 0; }));
}

// A mapping keeps the usbfs file open after close, with its claims and memory: when the device's
// reaper stops before its descriptor is closed (handed back to the kernel, or replaced), the
// pooled mappings go with it, not only at the device's removal.
TEST_F(StaleBytes, PooledMappingsGoWhenTheDescriptorIsReleased) {
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 16384)));
  auto urbs = pending(1);
  ASSERT_TRUE(fusb_.isMapped(urbs[0]->buffer, 1));
  finishIn(fusb_, urbs[0], pattern(16384));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 16384);
  ASSERT_TRUE(eventually([&] { return fusb_.mappedBuffers() == 1; })) << "the buffer is pooled for reuse";
  qv::stopDeviceReaper(kAddress);
  EXPECT_EQ(fusb_.mappedBuffers(), 0u);
}

TEST_F(Relay, ASubmissionFailureIsAnsweredOnceTheSubmittedChunksAreBack) {
  struct Case {
    const char* name;
    std::uint8_t endpoint;
    std::vector<int> submitErrors;
    std::size_t submitted;
    std::int32_t expected;
  } cases[] = {
      {"ThirdFails", 0x81, {0, 0, EIO}, 2, -EIO},
      // The device ended the transfer early: what was moved counts.
      {"RemoteIoAfterOne", 0x02, {0, EREMOTEIO}, 1, 16384},
      {"FirstFails", 0x81, {EPIPE}, 0, -EPIPE},
      {"RemoteIoOnFirst", 0x02, {EREMOTEIO}, 0, -EREMOTEIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fusb_.device(node()).errors["submitUrb"] = c.submitErrors;
    const bool in = c.endpoint & 0x80;
    sendRequest(request(MessageType::BulkTransfer, bulk(c.endpoint, 40000, 0, 3, in ? Bytes() : pattern(40000))));
    auto urbs = pending(c.submitted);
    if (c.submitted) {
      EXPECT_TRUE(silent(MessageType::BulkReply));
      for (auto* urb : urbs) ASSERT_TRUE(fusb_.completeUrb(urb, 0, 16384));
    }
    EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), c.expected);
    EXPECT_EQ(qv::deviceUrbsInFlight(kAddress), 0u);
  }
}

TEST_F(Relay, ANonResponsiveDeviceLeavesOneTransferUnansweredAndTheRestGoOn) {
  fusb_.device(node()).errors["submitUrb"] = {0, EIO};
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 40000)));
  auto stuck = pending(1);
  EXPECT_TRUE(eventually([&] { return log_.count("LOG_ERR Error, the USB device at address 11 is non responsive!") == 1; }))
      << log_.text();
  // The completion worker goes on with later transfers.
  sendRequest(request(MessageType::ControlTransfer, control(0x00, 9, 1, 0, 0)));
  EXPECT_EQ(replyStatus(reply(MessageType::ControlReply)), 0);
  // The URB coming back late frees the transfer without an answer.
  ASSERT_TRUE(fusb_.completeUrb(stuck[0], 0, 16384));
  EXPECT_TRUE(eventually([&] { return qv::deviceUrbsInFlight(kAddress) == 0; }));
  EXPECT_TRUE(silent(MessageType::BulkReply, 300));
}

TEST_F(Relay, RemovalAnswersPendingTransfersAndNeverWaitsForADeadDevice) {
  // One URB that comes back when discarded, one transfer stuck behind a submission failure whose
  // URB the device never gives back.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 512)));
  pending(1);
  fusb_.device(node()).errors["submitUrb"] = {0, EIO};
  fusb_.device(node()).errors["discardUrb"] = {0, EIO};
  sendRequest(request(MessageType::BulkTransfer, bulk(0x82, 40000)));
  pending(2);
  const auto start = std::chrono::steady_clock::now();
  qv::removeDevice(kAddress, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(qv::deviceRegistered(kAddress));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), -ENOENT);
  EXPECT_TRUE(silent(MessageType::BulkReply, 300));
  EXPECT_EQ(log_.count("LOG_WARNING Warning, unbinding device at " + sysfsPath_ + " with 1 outstanding in-flight URBs"),
            1)
      << log_.text();

  // Requests for the device that is gone are answered as such.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 512)));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), -ENODEV);
}

TEST_F(Relay, HandingTheDeviceBackToTheKernelAnswersTheTransfersInFlight) {
  // Closing the descriptor would kill these URBs without giving them back: they are discarded
  // and reaped first, so their transfers are answered and their memory freed.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 4096)));
  sendRequest(request(MessageType::ControlTransfer, control(0x80, 6, 0x0100, 0, 18)));
  pending(2);
  qv::reattachToKernel(kAddress, sysfsPath_);
  EXPECT_EQ(qv::deviceUrbsInFlight(kAddress), 0u);
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), -ENOENT);
  EXPECT_EQ(replyStatus(reply(MessageType::ControlReply)), -ENOENT);
  EXPECT_EQ(qv::transferBytesReserved(holder_), 0u);
  // The new reaper serves the reopened descriptor.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 64)));
  ASSERT_TRUE(fusb_.completeUrb(pending(1)[0], 0, 64));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 64);
}

TEST_F(Relay, IsochronousPacketsAreGroupedIntoUrbs) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> lengths;
    std::vector<int> groups;
    int overflowLines;
  } cases[] = {
      {"AtMost128Packets", std::vector<std::uint32_t>(300, 100), {128, 128, 44}, 2},
      {"Exactly128", std::vector<std::uint32_t>(128, 100), {128}, 0},
      {"AtMostTheUrbBytes", {70000, 70000, 70000}, {2, 1}, 0},
      // A packet above the limit still goes out, alone.
      {"OversizePacket", {300000, 10}, {1, 1}, 0},
  };
  int frame = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto overflowLines = [&] {
      int lines = 0;
      for (const auto& line : log_.lines()) lines += line.rfind("LOG_ERR This server wont support > 128 frames", 0) == 0;
      return lines;
    };
    const int linesBefore = overflowLines();
    std::uint32_t total = 0;
    for (auto l : c.lengths) total += l;
    const auto n = std::uint32_t(c.lengths.size());
    sendRequest(request(MessageType::IsoTransfer, iso(0x83, c.lengths, total)));
    auto urbs = pending(c.groups.size());
    ASSERT_EQ(urbs.size(), c.groups.size());
    std::uint32_t packet = 0, offset = 0;
    Bytes expectedData(total, 0);
    for (std::size_t u = 0; u < urbs.size(); ++u) {
      SCOPED_TRACE(u);
      usbdevfs_urb* urb = urbs[u];
      EXPECT_EQ(urb->type, USBDEVFS_URB_TYPE_ISO);
      EXPECT_EQ(unsigned(urb->flags), unsigned(USBDEVFS_URB_ISO_ASAP));
      ASSERT_EQ(urb->number_of_packets, c.groups[u]);
      EXPECT_EQ(static_cast<std::uint8_t*>(urb->buffer), static_cast<std::uint8_t*>(urbs[0]->buffer) + offset);
      std::uint32_t bytes = 0;
      for (int k = 0; k < urb->number_of_packets; ++k) {
        EXPECT_EQ(urb->iso_frame_desc[k].length, c.lengths[packet + k]);
        // The kernel: each packet's data at its nominal place, one byte short of full.
        const std::uint32_t got = urb->iso_frame_desc[k].length - 1;
        urb->iso_frame_desc[k].actual_length = got;
        urb->iso_frame_desc[k].status = packet + k == 1 ? -EXDEV : 0;
        const Bytes data = pattern(got, std::uint8_t(packet + k));
        std::copy(data.begin(), data.end(), static_cast<std::uint8_t*>(urb->buffer) + bytes);
        std::copy(data.begin(), data.end(), expectedData.begin() + offset + bytes);
        bytes += urb->iso_frame_desc[k].length;
      }
      EXPECT_EQ(std::uint32_t(urb->buffer_length), bytes);
      urb->start_frame = frame + int(u);
      urb->error_count = 1;
      packet += std::uint32_t(urb->number_of_packets);
      offset += bytes;
    }
    for (auto* urb : urbs) ASSERT_TRUE(fusb_.completeUrb(urb, 0, int(urb->buffer_length) - urb->number_of_packets));
    const auto reply37 = isoReply(reply(MessageType::IsoReply), n);
    EXPECT_EQ(overflowLines() - linesBefore, c.overflowLines);
    if (c.overflowLines) {
      EXPECT_EQ(log_.count("LOG_ERR This server wont support > 128 frames for iso (np=300)"), c.overflowLines);
    }
    ASSERT_TRUE(reply37);
    ASSERT_EQ(reply37->packets.size(), n);
    ASSERT_EQ(reply37->data.size(), total);
    EXPECT_EQ(reply37->result, std::int32_t(total - n));
    EXPECT_EQ(std::int32_t(reply37->errorCount), std::int32_t(c.groups.size()));  // error counts summed
    EXPECT_EQ(std::int32_t(reply37->startFrame), frame + int(c.groups.size()) - 1);
    for (std::uint32_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reply37->packets[i].length, c.lengths[i]);
      EXPECT_EQ(reply37->packets[i].actual, c.lengths[i] - 1);
    }
    EXPECT_EQ(reply37->packets[1].status, -EXDEV);  // packet 1's status
    EXPECT_TRUE(std::equal(expectedData.begin(), expectedData.end(), reply37->data.begin()));
    frame += 10;
  }
}

TEST_F(Relay, PackedIsochronousRepliesCarryTheReceivedBytesInARow) {
  sendRequest(request(MessageType::IsoPackedTransfer, iso(0x83, {192, 192, 192}, 576)));
  auto urbs = pending(1);
  const int actual[] = {100, 0, 50};
  Bytes expected;
  for (int k = 0; k < 3; ++k) {
    urbs[0]->iso_frame_desc[k].actual_length = unsigned(actual[k]);
    const Bytes data = pattern(std::size_t(actual[k]), std::uint8_t(k + 1));
    std::copy(data.begin(), data.end(), static_cast<std::uint8_t*>(urbs[0]->buffer) + 192 * k);
    expected.insert(expected.end(), data.begin(), data.end());
  }
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, 150));
  const auto reply76 = isoReply(reply(MessageType::IsoPackedReply), 3);
  ASSERT_TRUE(reply76);
  ASSERT_EQ(reply76.message->payloadLength(), 12u * 3 + 12 + 150);
  ASSERT_EQ(reply76->data.size(), 150u);
  EXPECT_EQ(reply76->result, 150);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reply76->data.begin()));

  // A failed transfer goes out unpacked, as type 37; an OUT reply keeps its table-only payload.
  sendRequest(request(MessageType::IsoPackedTransfer, iso(0x83, {192, 192}, 384)));
  urbs = pending(1);
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], -EPROTO, 0));
  const auto failed = isoReply(reply(MessageType::IsoReply), 2);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->data.size(), 384u);
  EXPECT_EQ(failed->result, -EPROTO);
  sendRequest(request(MessageType::IsoPackedTransfer, iso(0x04, {10, 20}, 30, pattern(30))));
  urbs = pending(1);
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, 30));
  const auto out = isoReply(reply(MessageType::IsoPackedReply), 2);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->data.empty());
  EXPECT_EQ(out->result, 30);
}

TEST_F(Relay, IsochronousPackingMovesOnlyWhatLiesInsideThePackets) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> packets;  // nominal, received
    std::uint32_t dataLength;
    std::uint32_t kept;
  } cases[] = {
      {"InARow", {{192, 100}, {192, 0}, {192, 50}}, 576, 150},
      {"AllFull", {{8, 8}, {8, 8}}, 16, 16},
      // A packet claiming more than its nominal length keeps its nominal length.
      {"ClaimsTooMuch", {{8, 20}, {8, 3}}, 16, 11},
      // A table that points past the data area is cut at its end.
      {"PastTheEnd", {{8, 8}, {8, 8}, {8, 8}}, 12, 12},
      {"NoPackets", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes table;
    Fields f;
    for (auto [nominal, received] : c.packets) f.u32(nominal).u32(received).u32(0);
    table = f.bytes;
    Bytes data = pattern(c.dataLength);
    Bytes expected;
    std::uint32_t at = 0;
    for (auto [nominal, received] : c.packets) {
      const std::uint32_t take = std::min({received, nominal, at < c.dataLength ? c.dataLength - at : 0u});
      expected.insert(expected.end(), data.begin() + at, data.begin() + at + take);
      at += nominal;
    }
    const std::uint32_t kept =
        qv::packIsoPackets(data.data(), c.dataLength, table.data(), std::uint32_t(c.packets.size()));
    EXPECT_EQ(kept, c.kept);
    ASSERT_EQ(expected.size(), kept);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
  }
}

TEST_F(Relay, AnIsochronousRequestWithoutPacketsIsAnsweredAtOnce) {
  sendRequest(request(MessageType::IsoTransfer, iso(0x83, {}, 0)));
  const auto reply37 = isoReply(reply(MessageType::IsoReply), 0);
  ASSERT_TRUE(reply37);
  EXPECT_EQ(reply37.message->payloadLength(), 12u);
  EXPECT_EQ(reply37->result, 0);
  EXPECT_EQ(countCalls("submitUrb"), 0u);
}

TEST_F(Relay, ControlTransfersCarryTheirSetupInEachUrb) {
  // No data: one URB of the 8 setup bytes.
  sendRequest(request(MessageType::ControlTransfer, control(0x40, 0x33, 0x1234, 0x0002, 0)));
  auto urbs = pending(1);
  EXPECT_EQ(urbs[0]->type, USBDEVFS_URB_TYPE_CONTROL);
  EXPECT_EQ(urbs[0]->buffer_length, 8);
  const auto* setup = static_cast<const std::uint8_t*>(urbs[0]->buffer);
  EXPECT_EQ(Bytes(setup, setup + 8), (Bytes{0x40, 0x33, 0x34, 0x12, 0x02, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, 0));
  auto reply14 = controlReply(reply(MessageType::ControlReply));
  ASSERT_TRUE(reply14);
  ASSERT_TRUE(reply14->data.empty());
  EXPECT_EQ(Bytes(reply14->setup.begin(), reply14->setup.end()), (Bytes{0x40, 0x33, 0x34, 0x12, 0x02, 0x00, 0x00, 0x00}));
  EXPECT_EQ(reply14->status, 0);
  EXPECT_EQ(reply14->actual, 0u);

  // OUT data follow the setup bytes.
  const Bytes out = pattern(5);
  sendRequest(request(MessageType::ControlTransfer, control(0x21, 9, 0x0200, 0, 5, out)));
  urbs = pending(1);
  EXPECT_EQ(urbs[0]->buffer_length, 13);
  setup = static_cast<const std::uint8_t*>(urbs[0]->buffer);
  EXPECT_EQ(Bytes(setup + 6, setup + 13), (Bytes{5, 0, out[0], out[1], out[2], out[3], out[4]}));
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, 5));
  reply14 = controlReply(reply(MessageType::ControlReply));
  ASSERT_TRUE(reply14);
  EXPECT_TRUE(reply14->data.empty());
  EXPECT_EQ(reply14->actual, 5u);

  // More than one URB's worth of IN data: chunks with their own wLength, data in order.
  sendRequest(request(MessageType::ControlTransfer, control(0xC0, 1, 0, 0, 20000, {}, 2)));
  urbs = pending(2);
  const Bytes data = pattern(20000);
  const int sizes[] = {16384, 3616};
  std::size_t offset = 0;
  for (int i = 0; i < 2; ++i) {
    auto* buffer = static_cast<std::uint8_t*>(urbs[i]->buffer);
    EXPECT_EQ(urbs[i]->buffer_length, 8 + sizes[i]);
    EXPECT_EQ(qv::readLe16(buffer + 6), sizes[i]);
    EXPECT_EQ(unsigned(urbs[i]->flags), kShortNotOk);
    std::copy(data.begin() + offset, data.begin() + offset + sizes[i], buffer + 8);
    offset += std::size_t(sizes[i]);
  }
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, 16384));
  ASSERT_TRUE(fusb_.completeUrb(urbs[1], 0, 3616));
  reply14 = controlReply(reply(MessageType::ControlReply));
  ASSERT_TRUE(reply14);
  ASSERT_EQ(reply14->data.size(), 20000u);
  EXPECT_EQ(reply14->actual, 20000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reply14->data.begin()));
  EXPECT_EQ(countCalls("discardUrb"), 0u) << "a watchdog fired for a URB that finished in time";
}

TEST_F(Relay, ThreeStandardRequestsAreCarriedOutWithoutAUrb) {
  // A bulk transfer waits on endpoint 0x81; CLEAR_FEATURE(ENDPOINT_HALT) must discard it first.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 512)));
  pending(1);
  struct Case {
    const char* name;
    std::uint8_t requestType, request;
    std::uint16_t value, index;
    std::vector<std::string> calls;
  } cases[] = {
      {"SetConfiguration", 0x00, 9, 2, 0,
       {"releaseInterface 0", "releaseInterface 1", "releaseInterface 2", "releaseInterface 3", "releaseInterface 4",
        "releaseInterface 5", "releaseInterface 6", "releaseInterface 7", "setConfiguration 2", "disconnectClaim 0",
        "disconnectClaim 1"}},
      {"Unconfigure", 0x00, 9, 0, 0, {}},
      {"SetInterface", 0x01, 11, 3, 1, {"setInterface 1 3"}},
      {"ClearHalt", 0x02, 1, 0, 0x81, {"discardUrb", "clearHalt 129"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fusb_.calls().size();
    sendRequest(request(MessageType::ControlTransfer, control(c.requestType, c.request, c.value, c.index, 0)));
    EXPECT_EQ(replyStatus(reply(MessageType::ControlReply)), 0);
    const auto calls = callsSince(before);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("submitUrb", 0) == 0; }),
              0);
    if (!c.calls.empty()) {
      EXPECT_EQ(calls, c.calls);
    }
  }
  std::uint8_t configuration = 0;
  qv::withDevice(kAddress, [&](qv::DeviceRecord& r) { configuration = r.configuration; });
  EXPECT_EQ(configuration, 255);  // unconfigured by the second case
  EXPECT_EQ(countCalls("setConfiguration " + node() + " -1"), 1u);
  // The discarded bulk transfer completes with the kernel's status for a discarded URB.
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), -ENOENT);
}

TEST_F(Relay, AControlUrbThatDoesNotFinishInTimeIsDiscarded) {
  qv::startupSettings().controlTimeout = 1;
  const auto start = std::chrono::steady_clock::now();
  sendRequest(request(MessageType::ControlTransfer, control(0x80, 6, 0x0100, 0, 18)));
  pending(1);
  // The reaper keeps the deadline: no thread is started for the URB.
  const auto names = qvtest::threadNames();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("ctl", 0) == 0; }), 0);
  const auto reply14 = controlReply(reply(MessageType::ControlReply, 4000));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_EQ(countCalls("discardUrb"), 1u);
  ASSERT_TRUE(reply14);
  EXPECT_EQ(reply14->status, -ENOENT);
  EXPECT_EQ(reply14->actual, 0u);
  EXPECT_EQ(reply14->data.size(), 18u);

  // A discard that fails is logged with its reason; the URB stays the kernel's.
  fusb_.device(node()).errors["discardUrb"] = {EIO};
  sendRequest(request(MessageType::ControlTransfer, control(0x80, 6, 0x0100, 0, 18)));
  auto urbs = pending(1);
  EXPECT_TRUE(eventually([&] { return countCalls("discardUrb") == 2; }));
  char line[200];
  snprintf(line, sizeof line, "LOG_WARNING Error 5 discarding urb %p for device %s, Input/output error (control timeout)",
           static_cast<void*>(urbs[0]), sysfsPath_.c_str());
  EXPECT_TRUE(eventually([&] { return log_.count(line) == 1; })) << log_.text();
  ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, 18));
  const auto late = controlReply(reply(MessageType::ControlReply));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->actual, 18u);
}

TEST_F(Relay, AbortAndClearHaltDiscardTheEndpointsUrbsFirst) {
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 512)));
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 512)));
  sendRequest(request(MessageType::BulkTransfer, bulk(0x82, 512)));
  auto urbs = pending(3);
  std::size_t before = fusb_.calls().size();
  sendRequest(request(MessageType::ClearHalt, Fields().u32(0x81)));
  EXPECT_EQ(replyStatus(reply(MessageType::ClearHaltReply)), 0);
  EXPECT_EQ(callsSince(before), (std::vector<std::string>{"discardUrb", "discardUrb", "clearHalt 129"}));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), -ENOENT);
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), -ENOENT);
  EXPECT_EQ(fusb_.pendingUrbs(node()), std::vector<usbdevfs_urb*>{urbs[2]});

  // Abort only discards; a failing discard is logged with its reason and the URB stays.
  fusb_.device(node()).errors["discardUrb"] = {EIO};
  before = fusb_.calls().size();
  sendRequest(request(MessageType::AbortEndpoint, Fields().u32(0x82)));
  EXPECT_EQ(replyStatus(reply(MessageType::AbortEndpointReply)), 0);
  EXPECT_EQ(callsSince(before), std::vector<std::string>{"discardUrb"});
  char line[200];
  snprintf(line, sizeof line, "LOG_WARNING Error 5 discarding urb %p for device %s, Input/output error (abort endpoint)",
           static_cast<void*>(urbs[2]), sysfsPath_.c_str());
  EXPECT_EQ(log_.count(line), 1) << log_.text();
  ASSERT_TRUE(fusb_.completeUrb(urbs[2], 0, 512));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 512);

  // Reset pipe: abort (nothing left), reset endpoint, clear halt, whatever their results.
  fusb_.device(node()).errors["resetEndpoint"] = {EIO};
  before = fusb_.calls().size();
  sendRequest(request(MessageType::ResetPipe, Fields().u32(0x81)));
  EXPECT_EQ(replyStatus(reply(MessageType::ResetPipeReply)), 0);
  EXPECT_EQ(callsSince(before), (std::vector<std::string>{"resetEndpoint 129", "clearHalt 129"}));
}

}  // namespace
