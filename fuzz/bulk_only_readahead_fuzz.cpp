// Bulk-Only readahead against whatever a kernel might do on a storage device, and whatever order a
// server might answer in. The input is a program: each byte picks what happens next (the kernel
// submits a command block wrapper, a data or status URB of some length, a write, a keyboard URB, a
// control request, an unlink; the server answers the oldest request of one endpoint, whole, short,
// stalled or failed; time passes), the next byte its argument.
//
// The played server keeps each endpoint's requests in order, as the device's queue does, answers
// an abort by cancelling what is still queued on that endpoint, and fills each IN answer with the
// number of the request it answers. Checked, besides the kernel's own rules (vhci_kernel_model.hpp):
//   - the data a kernel URB on the storage IN pipe gets is that of a request of the same length,
//     and of a later request than the data the URB before it got (nothing reordered or given
//     twice);
//   - a request the kernel's own URB on that pipe made, whose data the kernel never got, was
//     cancelled by an abort sent after it, or moved nothing (nothing read for the kernel is lost;
//     predictions the kernel did not take may be dropped);
//   - once everything is answered and the unlink grace is over, no URB is left waiting.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "net/message.hpp"
#include "played_transfers.hpp"
#include "usb_descriptors.hpp"
#include "vhci_bridge.hpp"
#include "vhci_commands.hpp"
#include "vhci_kernel_model.hpp"

namespace {

using fuzzmodel::Bytes;
using qv::MessageType;

constexpr uint8_t kIn = 0x81, kOut = 0x02, kKeyboard = 0x83;

// Storage on interface 0 (0x81, 0x02), a keyboard on interface 1 (0x83).
Bytes descriptors() { return usbdesc::storageAndKeyboard(); }

constexpr uint32_t kDevid = 1;

struct Sent {
  uint32_t index = 0;  // in sending order: the fill byte of its data
  uint8_t endpoint = 0;
  uint32_t length = 0;
  bool abortedAfter = false, empty = false, delivered = false;
  bool own = false;  // made for a kernel URB on the storage IN pipe, not predicted
};

struct Run {
  qvusb::VhciBridge bridge{7, descriptors(), true};
  fuzzmodel::Model kernel;
  std::map<uint32_t, uint32_t> urbLength;   // seqnum -> length, for the storage IN pipe's URBs
  std::vector<Sent> sent;
  std::map<uint8_t, std::deque<std::pair<qv::MessagePtr, uint32_t>>> queues;  // per endpoint
  int64_t lastDelivered = -1;
  uint32_t seqnum = 0;

  void onData(uint32_t seq, std::span<const uint8_t> data) {
    auto urb = urbLength.find(seq);
    if (urb == urbLength.end()) return;
    const uint8_t fill = data[0];
    for (uint8_t b : data) CHECK(b == fill);
    CHECK(fill < sent.size());
    Sent& s = sent[fill];
    CHECK(s.endpoint == kIn && s.length == urb->second);
    CHECK(!s.delivered && int64_t(fill) > lastDelivered);
    for (int64_t k = lastDelivered + 1; k < fill; ++k) {
      const Sent& skipped = sent[std::size_t(k)];
      if (skipped.own) CHECK(skipped.abortedAfter || skipped.empty);
    }
    s.delivered = true;
    lastDelivered = fill;
  }

  void collect() {
    for (auto& r : bridge.takeRequests()) {
      const uint32_t index = uint32_t(sent.size());
      if (r->is(MessageType::AbortEndpoint)) {
        qv::PayloadReader reader(*r);
        const uint8_t endpoint = qv::proto::readOperationEndpoint(reader);
        for (Sent& s : sent)
          if (s.endpoint == endpoint) s.abortedAfter = true;
        // The device's queue cancels what is still queued on the endpoint, then answers the abort.
        for (auto& [m, i] : queues[endpoint]) {
          auto cancel = reply(*m, i, -ECONNRESET);
          bridge.fromServer(cancel);
        }
        queues[endpoint].clear();
        sent.push_back(Sent{index, 0, 0});
        auto done = played::abortAnswer(*r);
        bridge.fromServer(done);
        continue;
      }
      uint8_t endpoint = 0;
      uint32_t length = 0;
      if (r->is(MessageType::BulkTransfer)) {
        const auto bulk = played::bulkRequest(*r);
        endpoint = bulk.endpoint;
        length = bulk.length;
      }
      sent.push_back(Sent{index, endpoint, length});
      queues[endpoint].emplace_back(std::move(r), index);
    }
    kernel.check(bridge.takeKernelOutput(), [this](uint32_t s, std::span<const uint8_t> d) { onData(s, d); });
  }

  qv::MessagePtr reply(const qv::Message& r, uint32_t index, int32_t result) {
    if (r.is(MessageType::ControlTransfer)) return played::controlAnswer(r, result < 0 ? result : 0, 0);
    const uint32_t length = played::bulkRequest(r).length;
    if (result > int32_t(length)) result = int32_t(length);
    if (result <= 0 && index < sent.size()) sent[index].empty = true;
    return played::bulkAnswer(r, result, Bytes(std::size_t(std::max(result, 0)), uint8_t(index)));
  }

  // `ownLength`: the kernel's IN URB on the storage pipe, whose request (if it makes one) is its own.
  void toKernel(const Bytes& b, std::chrono::steady_clock::time_point now, uint32_t ownLength = UINT32_MAX) {
    CHECK(bridge.fromKernel(b, now));
    kernel.follow(b.data(), b.size());
    const std::size_t before = sent.size();
    collect();
    if (ownLength == UINT32_MAX) return;
    std::optional<std::size_t> own;
    for (std::size_t i = before; i < sent.size(); ++i)
      if (sent[i].endpoint == kIn && sent[i].length == ownLength) own = i;
    if (!own) {
      // Taken from a prediction: one answered already was given at once; otherwise it is the
      // oldest of that length still at the server that no URB has taken.
      const uint32_t seq = fuzzmodel::be32(b.data() + 4);
      if (kernel.submits[seq].answered) return;
      for (const auto& [m, index] : queues[kIn])
        if (!sent[index].own && sent[index].length == ownLength) {
          sent[index].own = true;
          break;
        }
      return;
    }
    sent[*own].own = true;
    // The kernel's URB must not wait behind a request it never made: the device would answer
    // that one first.
    for (const auto& [m, index] : queues[kIn])
      if (index < *own) CHECK(sent[index].own);
  }

  // The oldest request of the endpoint picked, answered in mode `mode`.
  void serve(uint8_t pick, uint8_t mode) {
    collect();
    std::vector<uint8_t> busy;
    for (auto& [endpoint, q] : queues)
      if (!q.empty()) busy.push_back(endpoint);
    if (busy.empty()) return;
    auto& q = queues[busy[pick % busy.size()]];
    auto [m, index] = std::move(q.front());
    q.pop_front();
    const uint32_t length = m->is(MessageType::BulkTransfer) ? played::bulkRequest(*m).length : 0;
    // Stick-like whole answers mostly; short, stalled, failed, nothing moved and cancelled ones too.
    const int32_t results[] = {int32_t(length), int32_t(length), int32_t(length / 3), -EPIPE, -EPROTO, 0,
                               -ECONNRESET, 13};
    auto answer = reply(*m, index, results[mode % 8]);
    CHECK(bridge.fromServer(answer));
    collect();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so reads past the end show.
  std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
  std::memcpy(input.get(), data, size);
  Run run;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const uint32_t lengths[] = {0, 13, 31, 512, 4096, 65536, 100, 1};
  uint32_t lastCommand = 512;
  std::set<uint32_t> unlinked;
  for (size_t at = 0; at + 1 < size; at += 2) {
    const uint8_t op = input[at], arg = input[at + 1];
    const uint32_t seq = ++run.seqnum;
    switch (op % 10) {
      case 0:
      case 1: {  // a command block wrapper, IN or OUT
        lastCommand = lengths[arg % 8];
        run.toKernel(vhcicmd::submit(kDevid, seq, kOut & 0x0f, false, 31,
                                     vhcicmd::commandBlock(seq, lastCommand, op % 10 == 0)),
                     now);
        break;
      }
      case 2:
      case 3: {  // a storage IN URB: the data phase just announced, a status, or another length
        const uint32_t length = arg % 3 == 0 ? lastCommand : arg % 3 == 1 ? 13 : lengths[(arg >> 2) % 8];
        run.urbLength[seq] = length;
        run.toKernel(vhcicmd::submit(kDevid, seq, kIn & 0x0f, true, length, {}, arg & 0x80 ? 1 : 0), now, length);
        break;
      }
      case 4: {  // a write's data phase
        const uint32_t length = lengths[arg % 8];
        run.toKernel(vhcicmd::submit(kDevid, seq, kOut & 0x0f, false, length, Bytes(length, 0xee)), now);
        break;
      }
      case 5:
        run.toKernel(vhcicmd::submit(kDevid, seq, kKeyboard & 0x0f, true, 8), now);
        break;
      case 6: {  // control: clear a halt, the Bulk-Only reset, a descriptor, a configuration
        const std::array<uint8_t, 8> setups[] = {{0x02, 1, 0, 0, 0x81, 0, 0, 0}, {0x02, 1, 0, 0, 0x02, 0, 0, 0},
                                     {0x21, 0xff, 0, 0, 0, 0, 0, 0}, {0x80, 6, 0, 1, 0, 0, 18, 0},
                                     {0x00, 9, 1, 0, 0, 0, 0, 0},   {0x21, 0x0a, 0, 0, 1, 0, 0, 0}};
        const auto& s = setups[arg % 6];
        const bool in = s[0] & 0x80;
        run.toKernel(vhcicmd::submit(kDevid, seq, 0, in, in ? 18 : 0, {}, 0, s), now);
        break;
      }
      case 7: {  // an unlink of a recent seqnum
        const uint32_t target = seq > 1 + arg % 4 ? seq - 1 - arg % 4 : 1;
        if (!unlinked.insert(target).second) break;  // the kernel unlinks a URB once
        run.toKernel(vhcicmd::unlink(kDevid, seq, target), now);
        break;
      }
      case 8:
        run.serve(arg, arg >> 3);
        break;
      case 9:
        now += std::chrono::seconds(arg % 16);
        run.bridge.expire(now, std::chrono::seconds(10));
        run.collect();
        break;
    }
  }
  // The server answers everything left, whole; then the unlink grace passes.
  for (int round = 0; round < 1000; ++round) run.serve(uint8_t(round), 0);
  now += std::chrono::minutes(1);
  run.bridge.expire(now, std::chrono::seconds(10));
  run.collect();
  CHECK(run.bridge.inFlight() == 0);
  for (const auto& [seq, s] : run.kernel.submits) CHECK(s.answered || s.cancelled);
  for (const auto& [seq, target] : run.kernel.unlinks) CHECK(run.kernel.unlinksAnswered.count(seq));
  return 0;
}
