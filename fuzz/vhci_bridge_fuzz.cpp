// The vhci bridge against whatever the kernel's end of the socket might carry. Input: byte 0 seeds
// the chunk sizes the stream is fed in, byte 1 how the played server answers (whole, short, an
// error, a status out of range, nothing moved, a malformed answer, or later); the rest is the
// kernel's byte stream.
//
// A model of the kernel (vhci_kernel_model.hpp) follows the same stream and checks every answer the
// bridge writes back; besides:
//   - once every request is answered and the unlink grace has passed, nothing is left pending;
//   - a bridge that reported a broken stream makes no more requests.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "net/message.hpp"
#include "played_transfers.hpp"
#include "vhci_bridge.hpp"
#include "vhci_kernel_model.hpp"

namespace {

using qv::MessageType;
using fuzzmodel::Bytes;
using fuzzmodel::Model;

void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A small device: bulk 0x81/0x02, interrupt 0x83, isochronous 0x84/0x05.
Bytes descriptors() {
  Bytes d = {18, 1, 0, 2, 0, 0, 0, 64, 1, 0, 2, 0, 0, 1, 0, 0, 0, 1};
  Bytes c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 5, 0xff, 0, 0, 0,
             7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0, 7, 5, 0x83, 3, 8, 0, 1,
             7, 5, 0x84, 1, 0, 1, 1, 7, 5, 0x05, 1, 0, 1, 1};
  c[2] = uint8_t(c.size());
  d.insert(d.end(), c.begin(), c.end());
  d.resize(65553, 0);
  return d;
}

// The played server's answer to one request, in the given mode.
qv::MessagePtr answer(const qv::Message& r, unsigned mode) {
  qv::MessagePtr m;
  if (r.is(MessageType::AbortEndpoint)) {
    m = played::abortAnswer(r);
  } else if (r.is(MessageType::BulkTransfer)) {
    const uint32_t length = played::bulkRequest(r).length;
    const int32_t results[] = {int32_t(length), int32_t(length / 2), -EPIPE, -100000, 0};
    m = played::bulkAnswer(r, results[mode % 5], Bytes(length, 0x5a));
  } else if (r.is(MessageType::ControlTransfer)) {
    const uint16_t length = played::controlRequest(r).setup.length;
    const int32_t status = mode % 5 == 2 ? -EPIPE : mode % 5 == 3 ? -100000 : 0;
    m = played::controlAnswer(r, status, mode % 5 == 1 ? length / 2u : mode % 5 == 4 ? 0u : length,
                              Bytes(length, 0x3c));
  } else {
    const bool packed = r.is(MessageType::IsoPackedTransfer);
    qv::PayloadReader reader(r);
    const auto iso = qv::proto::readIsoRequest(reader);
    const bool in = iso.endpoint & 0x80;
    const uint32_t n = iso.packets;
    MessageType type = packed ? MessageType::IsoPackedReply : MessageType::IsoReply;
    Bytes payload, table, data;
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t length = qv::readLe32(&iso.table[qv::proto::kIsoPacketEntry * i]);
      const uint32_t actual = mode % 5 == 1 ? length / 2 : mode % 5 == 4 ? 0 : length;
      le32(table, length);
      le32(table, actual);
      le32(table, 0);
      total += actual;
      if (in) data.resize(data.size() + (packed ? actual : length), 0x11);
    }
    if (mode % 5 == 2 || mode % 5 == 3) {
      type = MessageType::IsoReply;
      le32(payload, uint32_t(mode % 5 == 2 ? -EPIPE : -100000));
      le32(payload, 0);
      le32(payload, 0);
      payload.resize(12 + 12 * std::size_t(n), 0);
    } else {
      le32(payload, total);
      le32(payload, 0);
      le32(payload, 0);
      payload.insert(payload.end(), table.begin(), table.end());
      payload.insert(payload.end(), data.begin(), data.end());
    }
    m = qv::Message::replyTo(r, type, uint32_t(payload.size()));
    if (!payload.empty()) std::memcpy(m->payload(), payload.data(), payload.size());
  }
  if (mode % 7 == 6 && m->size() > qv::kHeaderLength + 2) {  // malformed: the first two payload bytes only
    auto cut = qv::Message::replyTo(r, m->type(), 2);
    std::memcpy(cut->payload(), m->payload(), 2);
    return cut;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // An exact-size heap copy, so reads past the end show.
  std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
  std::memcpy(input.get(), data, size);
  const uint8_t chunkSeed = input[0];
  unsigned mode = input[1];
  const uint8_t* stream = input.get() + 2;
  const std::size_t length = size - 2;

  qvusb::VhciBridge bridge(42, descriptors());
  Model model;
  std::deque<qv::MessagePtr> held;  // requests the played server answers later
  auto now = qvusb::VhciBridge::Clock::time_point{} + std::chrono::hours(1);
  auto serve = [&](bool all) {
    while (!held.empty()) {
      mode = mode * 33 + 7;
      if (!all && mode % 3 == 0) break;  // leave some in flight for the unlinks to find
      auto m = answer(*held.front(), mode >> 3);
      held.pop_front();
      bridge.fromServer(m);
      model.check(bridge.takeKernelOutput());
    }
  };

  std::size_t at = 0, step = 0;
  while (at < length) {
    const std::size_t chunk = std::min<std::size_t>(length - at, 1 + (chunkSeed * (step++ + 1)) % 97);
    const bool ok = bridge.fromKernel(std::span<const uint8_t>(stream + at, chunk), now);
    auto requests = bridge.takeRequests();
    if (!ok) {
      CHECK(bridge.failed());
      CHECK(!bridge.fromKernel(std::span<const uint8_t>(stream, std::min<std::size_t>(length, 48)), now));
      CHECK(bridge.takeRequests().empty());
      return 0;
    }
    model.follow(stream + at, chunk);
    model.check(bridge.takeKernelOutput());
    for (auto& r : requests) held.push_back(std::move(r));
    serve(false);
    at += chunk;
  }
  serve(true);
  bridge.expire(now + std::chrono::minutes(1), std::chrono::seconds(10));
  model.check(bridge.takeKernelOutput());
  CHECK(bridge.inFlight() == 0);
  for (const auto& [seqnum, s] : model.submits) CHECK(s.answered || s.cancelled);
  if (!model.ambiguous)
    for (const auto& [seqnum, target] : model.unlinks) CHECK(model.unlinksAnswered.count(seqnum));
  return 0;
}
