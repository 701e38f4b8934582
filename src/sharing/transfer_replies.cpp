#include "sharing/transfer_replies.hpp"

#include <cstring>
#include <utility>

#include "net/connection.hpp"
#include "net/wire/transfers.hpp"

namespace qv {
namespace {

// The replies' layout (net/wire/transfers.hpp).
using proto::kBulkReplyResult, proto::kControlReplyStatus, proto::kControlReplyActual, proto::kIsoReplyResult,
    proto::kIsoReplyErrorCount, proto::kIsoReplyStartFrame, proto::kIsoReplyFixed;
constexpr std::size_t kPacketEntry = proto::kIsoPacketEntry;

std::uint32_t resultField(const TransferResult& result) {
  return std::uint32_t(result.status < 0 ? result.status : result.actual);
}

void send(TransferResult& result) {
  result.request.reset();
  // Written at once by this thread when nothing is queued before it (see writeDirectly).
  if (result.writeDirectly)
    sendMessage(result.connectionId, std::move(result.reply));
  else
    queueMessage(result.connectionId, std::move(result.reply));
  result.budget.release();
}

void fillIso(TransferResult& result) {
  std::uint8_t* m = result.reply->data();
  writeLe32(m + kIsoReplyResult, resultField(result));
  writeLe32(m + kIsoReplyErrorCount, std::uint32_t(std::int32_t(result.errorCount)));
  writeLe32(m + kIsoReplyStartFrame, result.startFrame);
}

}  // namespace

void completeBulkTransfer(TransferResult& result) {
  if (!result.reply) return;
  // The part of the data area no URB covered still holds whatever the allocator left there.
  if (!result.out && result.buffer && result.submittedEnd < result.length)
    std::memset(result.buffer + result.submittedEnd, 0, result.length - result.submittedEnd);
  writeLe32(result.reply->data() + kBulkReplyResult, resultField(result));
  send(result);
}

void completeControlTransfer(TransferResult& result) {
  if (!result.reply) return;
  std::uint8_t* m = result.reply->data();
  writeLe32(m + kControlReplyStatus, std::uint32_t(result.status));
  writeLe32(m + kControlReplyActual, std::uint32_t(result.actual));
  send(result);
}

void completeIsoTransfer(TransferResult& result) {
  if (!result.reply) return;
  fillIso(result);
  send(result);
}

void completePackedIsoTransfer(TransferResult& result) {
  if (!result.reply) return;
  if (result.status < 0) {
    result.reply->data()[0] = wire(MessageType::IsoReply);
  } else if (!result.out && result.buffer) {
    const std::uint32_t kept = packIsoPackets(result.buffer, result.length, result.packetTable, result.packetCount);
    result.actual = std::int32_t(kept);
    result.reply->shrinkPayload(std::uint32_t(kIsoReplyFixed + kPacketEntry * result.packetCount + kept));
  }
  fillIso(result);
  send(result);
}

std::uint32_t packIsoPackets(std::uint8_t* data, std::uint32_t dataLength, const std::uint8_t* table,
                             std::uint32_t packetCount) {
  std::uint64_t source = 0;
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < packetCount && source < dataLength; ++i) {
    const std::uint8_t* entry = table + std::size_t(i) * kPacketEntry;
    const std::uint32_t nominal = readLe32(entry);
    std::uint64_t received = std::min(readLe32(entry + 4), nominal);
    received = std::min<std::uint64_t>(received, dataLength - source);
    // Destination never passes the source, so memmove within the area is safe.
    if (received && kept != source) std::memmove(data + kept, data + source, std::size_t(received));
    kept += std::uint32_t(received);
    source += nominal;
  }
  return kept;
}

}  // namespace qv
