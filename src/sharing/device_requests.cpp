#include "sharing/device_requests.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "net/connection.hpp"
#include "net/framing.hpp"
#include "net/payload_reader.hpp"
#include "net/wire/device_operations.hpp"
#include "net/wire/transfers.hpp"
#include "runtime/logging.hpp"
#include "sharing/binding.hpp"
#include "sharing/transfer_budget.hpp"
#include "sharing/transfer_replies.hpp"
#include "sharing/urb_relay.hpp"
#include "usb/usb_constants.hpp"

namespace qv {
namespace {

// Transfer requests and replies are laid out in net/wire/transfers.hpp, the device operations in
// net/wire/device_operations.hpp.
using namespace proto;

// The largest IN transfer a client may ask for: the largest URB any kernel takes.
constexpr std::uint32_t kMaxInLength = 52428800;
constexpr std::uint32_t kMaxStreamEndpoints = 30;

// A reply whose IN data would not fit one message cannot be sent: the connection would end.
bool replyFits(std::uint64_t payloadLength) { return kHeaderLength + payloadLength <= kMaxMessageLength; }

// As Message::replyTo, but only the header and the first `fixed` payload bytes are zeroed: zeroing
// a large IN data area here would sit between the request and its URB, and the kernel overwrites
// it anyway (the relay zeroes what it does not, see TransferResult::submittedEnd).
MessagePtr replyForOverwrite(const Message& request, MessageType type, std::uint32_t payloadLength,
                             std::uint32_t fixed) {
  MessagePtr reply = Message::forReceive(kHeaderLength + std::size_t(payloadLength));
  std::memset(reply->data(), 0, kHeaderLength + std::min(fixed, payloadLength));
  reply->data()[0] = wire(type);
  writeLe32(reply->data() + kPayloadLengthOffset, payloadLength);
  std::memcpy(reply->data() + kTagOffset, request.data() + kTagOffset, kCorrelationLength);
  return reply;
}

// The answer to a transfer that is refused before reaching the device: the reply type with its
// fixed part only (no data area) and `value` as the status. An isochronous refusal carries an empty
// table of `packets` entries.
void refuseTransfer(std::uint16_t id, const Message& request, MessageType type, int value, std::uint32_t packets = 0) {
  MessagePtr reply;
  switch (type) {
    case MessageType::ControlReply:
      reply = Message::replyTo(request, type, kControlReplyFixed);
      // The setup bytes the request carried, as far as it carried them.
      if (request.size() > kControlSetup)
        std::memcpy(reply->data() + kControlReplySetup, request.data() + kControlSetup,
                    std::min(kControlSetupLength, request.size() - kControlSetup));
      writeLe32(reply->data() + kControlReplyStatus, std::uint32_t(value));
      break;
    case MessageType::IsoReply:
    case MessageType::IsoPackedReply:
      reply = Message::replyTo(request, type, std::uint32_t(kIsoReplyFixed + kIsoPacketEntry * packets));
      writeLe32(reply->data() + kIsoReplyResult, std::uint32_t(value));
      break;
    default:
      reply = Message::replyTo(request, type, kBulkReplyFixed);
      writeLe32(reply->data() + kBulkReplyResult, std::uint32_t(value));
  }
  queueMessage(id, std::move(reply));
}

// The reply of an accepted transfer and its share of the connection's budget (`inBytes`, 0 for
// OUT), in `transfer`. False when the transfer was refused with -ENOMEM (budget spent, or no
// memory for the reply).
bool prepareTransfer(std::uint16_t id, const Message& request, MessageType type, std::uint32_t payloadLength,
                     std::uint64_t inBytes, std::uint32_t packets, TransferResult& transfer,
                     std::optional<std::uint32_t> zeroedPart = std::nullopt) {
  std::optional<TransferBudget> budget = TransferBudget::reserve(id, inBytes);
  if (!budget) {
    logWarning("Connection %u already waits for %llu bytes of transfers, refusing %llu more", id,
               static_cast<unsigned long long>(transferBytesReserved(id)), static_cast<unsigned long long>(inBytes));
    refuseTransfer(id, request, type, -ENOMEM, packets);
    return false;
  }
  try {
    // A short IN transfer leaves zeros, never older memory, behind its data: zero-filled here, or
    // (bulk IN) by the relay as URBs come back.
    transfer.reply = zeroedPart ? replyForOverwrite(request, type, payloadLength, *zeroedPart)
                                : Message::replyTo(request, type, payloadLength);
  } catch (const std::bad_alloc&) {
    logError("Error %d allocating a reply of %u bytes for connection %u, %s", ENOMEM, payloadLength, id,
             strerror(ENOMEM));
    budget->release();
    refuseTransfer(id, request, type, -ENOMEM, packets);
    return false;
  }
  transfer.budget = std::move(*budget);
  transfer.connectionId = id;
  return true;
}

// The checks every request makes after reading its fields: consistent lengths (else -EINVAL and
// the malformed-request line) and the binding (else -ENODEV). False when refused.
template <typename Refuse>
bool admitted(PayloadReader& reader, const char* what, std::uint16_t id, const Message& request, Refuse&& refuse) {
  if (!reader.valid(what, id)) {
    refuse(-EINVAL);
    return false;
  }
  if (!holdsDevice(id, request.address())) {
    refuse(-ENODEV);
    return false;
  }
  return true;
}

bool bulkTransfer(std::uint16_t id, MessagePtr& request, bool stream) {
  const char* what = stream ? "bulk stream transfer" : "bulk transfer";
  PayloadReader reader(*request);
  const BulkRequest fields = readBulkRequest(reader);
  const std::uint8_t endpoint = fields.endpoint;
  const std::uint8_t flags = fields.flags;
  const std::uint32_t typeOrStream = fields.typeOrStream;
  const std::uint32_t length = fields.length;
  const bool in = endpoint & kUsbDirIn;
  const std::uint8_t* out = fields.out.data();
  // Stream 0 names no stream: a plain bulk transfer.
  const std::uint8_t urbType = stream ? std::uint8_t(USBDEVFS_URB_TYPE_BULK) : std::uint8_t(typeOrStream);
  if (!stream && urbType != USBDEVFS_URB_TYPE_BULK && urbType != USBDEVFS_URB_TYPE_INTERRUPT) reader.reject();
  if (!stream && typeOrStream > 0xff) reader.reject();
  if (in && (length > kMaxInLength || !replyFits(std::uint64_t(kBulkReplyFixed) + length))) reader.reject();
  auto refuse = [&](int value) { refuseTransfer(id, *request, MessageType::BulkReply, value); };
  if (!admitted(reader, what, id, *request, refuse)) return true;

  auto op = std::make_unique<DeviceOperation>();
  const std::uint32_t payload = kBulkReplyFixed + (in ? length : 0);
  const std::optional<std::uint32_t> zeroed = in ? std::optional(kBulkReplyFixed) : std::nullopt;
  if (!prepareTransfer(id, *request, MessageType::BulkReply, payload, in ? payload : 0, 0, op->transfer, zeroed))
    return true;
  op->deviceAddress = request->address();
  op->kind = OperationKind::BulkTransfer;
  op->argument = endpoint;
  op->transferFlags = flags;
  op->urbType = urbType;
  op->streamId = stream ? typeOrStream : 0;
  op->outData = out;
  op->transfer.out = !in;
  op->transfer.length = length;
  op->transfer.buffer = in ? op->transfer.reply->data() + kBulkReplyData : nullptr;
  op->completion = completeBulkTransfer;
  op->transfer.request = std::move(request);
  submitDeviceOperation(std::move(op));
  return false;
}

}  // namespace

bool handleBulkTransfer(std::uint16_t id, MessagePtr& request) { return bulkTransfer(id, request, false); }

bool handleStreamTransfer(std::uint16_t id, MessagePtr& request) { return bulkTransfer(id, request, true); }

bool handleControlTransfer(std::uint16_t id, MessagePtr& request) {
  PayloadReader reader(*request);
  const ControlRequest fields = readControlRequest(reader);
  const std::uint8_t endpoint = fields.endpoint;
  const std::uint32_t flags = fields.flags;
  const ControlSetup setup = fields.setup;
  const bool in = setup.requestType & kUsbDirIn;
  const std::uint8_t* out = fields.out.data();
  auto refuse = [&](int value) { refuseTransfer(id, *request, MessageType::ControlReply, value); };
  if (!admitted(reader, "control transfer", id, *request, refuse)) return true;

  auto op = std::make_unique<DeviceOperation>();
  const std::uint32_t payload = kControlReplyFixed + (in ? setup.length : 0);
  if (!prepareTransfer(id, *request, MessageType::ControlReply, payload, in ? payload : 0, 0, op->transfer))
    return true;
  std::memcpy(op->transfer.reply->data() + kControlReplySetup, request->data() + kControlSetup, kControlSetupLength);
  op->deviceAddress = request->address();
  op->kind = OperationKind::ControlTransfer;
  op->argument = endpoint;
  op->transferFlags = flags;
  op->setup = setup;
  op->outData = out;
  op->transfer.out = !in;
  op->transfer.length = setup.length;
  op->transfer.buffer = in ? op->transfer.reply->data() + kControlReplyData : nullptr;
  op->completion = completeControlTransfer;
  op->transfer.request = std::move(request);
  submitDeviceOperation(std::move(op));
  return false;
}

namespace {

bool isoTransfer(std::uint16_t id, MessagePtr& request, bool packed) {
  const MessageType replyType = packed ? MessageType::IsoPackedReply : MessageType::IsoReply;
  PayloadReader reader(*request);
  const IsoRequest fields = readIsoRequest(reader);
  const std::uint8_t endpoint = fields.endpoint;
  const std::uint32_t total = fields.total;
  const std::uint32_t packets = fields.packets;
  const bool in = endpoint & kUsbDirIn;
  const std::uint64_t tableLength = std::uint64_t(kIsoPacketEntry) * packets;
  const std::uint8_t* table = fields.table.data();
  const std::uint8_t* out = fields.out.data();
  if (!reader.failed()) {
    // The packets are laid out one after the other in the data area, in both directions.
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < packets; ++i) sum += readLe32(table + std::size_t(i) * kIsoPacketEntry);
    if (sum > total) reader.reject();
  }
  const std::uint64_t payload = kIsoReplyFixed + tableLength + (in ? total : 0);
  if (in && (total > kMaxInLength || !replyFits(payload))) reader.reject();
  auto refuse = [&](int value) {
    refuseTransfer(id, *request, replyType, value, reader.failed() ? 0 : packets);
  };
  if (!admitted(reader, packed ? "packed isochronous transfer" : "isochronous transfer", id, *request, refuse))
    return true;

  auto op = std::make_unique<DeviceOperation>();
  if (!prepareTransfer(id, *request, replyType, std::uint32_t(payload), in ? payload : 0, packets, op->transfer))
    return true;
  std::uint8_t* replyTable = op->transfer.reply->data() + kIsoReplyTable;
  // Packets that never reach the kernel still show their lengths.
  for (std::uint32_t i = 0; i < packets; ++i)
    std::memcpy(replyTable + std::size_t(i) * kIsoPacketEntry, table + std::size_t(i) * kIsoPacketEntry, 4);
  op->deviceAddress = request->address();
  op->kind = OperationKind::IsoTransfer;
  op->argument = endpoint;
  op->outData = out;
  op->requestPackets = table;
  op->transfer.out = !in;
  op->transfer.length = total;
  op->transfer.packetCount = packets;
  op->transfer.packetTable = replyTable;
  op->transfer.buffer = in ? replyTable + tableLength : nullptr;
  op->completion = packed ? completePackedIsoTransfer : completeIsoTransfer;
  op->transfer.request = std::move(request);
  submitDeviceOperation(std::move(op));
  return false;
}

}  // namespace

bool handleIsoTransfer(std::uint16_t id, MessagePtr& request) { return isoTransfer(id, request, false); }

bool handleIsoPackedTransfer(std::uint16_t id, MessagePtr& request) { return isoTransfer(id, request, true); }

namespace {

// A device control request: `read` takes the request's fields into the operation (and marks the
// reader failed when they do not add up); the reply carries the operation's result at 33.
template <typename Read>
bool deviceOperation(std::uint16_t id, MessagePtr& request, OperationKind kind, MessageType replyType,
                     const char* what, Read&& read) {
  PayloadReader reader(*request);
  auto op = std::make_unique<DeviceOperation>();
  read(reader, *op);
  auto refuse = [&](int value) { queueMessage(id, encodeOperationReply(*request, replyType, value)); };
  if (!admitted(reader, what, id, *request, refuse)) return true;
  op->deviceAddress = request->address();
  op->kind = kind;
  // Held by the completion, which runs once, on the device's worker or a detached thread.
  auto reply = std::make_shared<MessagePtr>(Message::replyTo(*request, replyType, kOperationReplyPayload));
  op->complete = [id, reply](int result) {
    if (!*reply) return;
    setOperationResult(**reply, result);
    queueMessage(id, std::move(*reply));
  };
  queueDeviceOperation(std::move(op));
  return true;
}

void readNothing(PayloadReader&, DeviceOperation&) {}
void readEndpoint(PayloadReader& reader, DeviceOperation& op) { op.argument = readOperationEndpoint(reader); }

}  // namespace

bool handleResetDevice(std::uint16_t id, MessagePtr& request) {
  return deviceOperation(id, request, OperationKind::ResetDevice, MessageType::ResetReply, "reset device", readNothing);
}

bool handleClearHalt(std::uint16_t id, MessagePtr& request) {
  return deviceOperation(id, request, OperationKind::ClearHalt, MessageType::ClearHaltReply, "clear halt",
                         readEndpoint);
}

bool handleResetEndpoint(std::uint16_t id, MessagePtr& request) {
  return deviceOperation(id, request, OperationKind::ResetEndpoint, MessageType::ResetEndpointReply,
                         "reset endpoint", readEndpoint);
}

bool handleAbortEndpoint(std::uint16_t id, MessagePtr& request) {
  return deviceOperation(id, request, OperationKind::AbortEndpoint, MessageType::AbortEndpointReply,
                         "abort endpoint", readEndpoint);
}

bool handleResetPipe(std::uint16_t id, MessagePtr& request) {
  return deviceOperation(id, request, OperationKind::ResetPipe, MessageType::ResetPipeReply, "reset pipe",
                         readEndpoint);
}

bool handleResetAndRestore(std::uint16_t id, MessagePtr& request) {
  return deviceOperation(id, request, OperationKind::ResetAndRestore, MessageType::ResetReply, "reset and restore",
                         [](PayloadReader& reader, DeviceOperation& op) {
                           const RestoreRequest restore = readRestoreRequest(reader);
                           op.configuration = restore.configuration;
                           if (restore.count > kMaxRestoredInterfaces) return;
                           op.interfaceCount = restore.count;
                           std::copy(restore.alternates.begin(), restore.alternates.end(), op.altSettings.begin());
                         });
}

namespace {

void readStreamEndpoints(PayloadReader& reader, DeviceOperation& op) {
  const StreamsRequest streams = readStreamsRequest(reader, kMaxStreamEndpoints);
  op.endpoints.assign(streams.endpoints.begin(), streams.endpoints.end());
}
}  // namespace

bool handleAllocStreams(std::uint16_t id, MessagePtr& request) {
  return deviceOperation(id, request, OperationKind::AllocStreams, MessageType::AllocStreamsReply,
                         "allocate streams", [](PayloadReader& reader, DeviceOperation& op) {
                           const StreamsRequest streams = readStreamsRequest(reader, kMaxStreamEndpoints);
                           op.streamCount = streams.streams;
                           op.endpoints.assign(streams.endpoints.begin(), streams.endpoints.end());
                         });
}

bool handleFreeStreams(std::uint16_t id, MessagePtr& request) {
  return deviceOperation(id, request, OperationKind::FreeStreams, MessageType::FreeStreamsReply, "free streams",
                         readStreamEndpoints);
}

}  // namespace qv
