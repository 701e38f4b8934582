// Client transfers as usbfs URBs.
//
// A transfer is split into URBs (bulk and control: chunks of at most maxBulkChunk bytes;
// isochronous: groups of at most 128 packets and maxIsoUrbBytes bytes) that are submitted back to
// back. IN data are received straight into the reply message and OUT data sent straight from the
// request message; only control URBs carry a setup buffer of their own, one copy each way.
//
// Every URB holds a share of its transfer's tracker and one count of `pending`; the submitter
// holds one more count until it has submitted all URBs or met a failure. The transfer is answered
// by whoever gives back the last count: the reaper after the last URB, the submitter when the
// reaper was faster, or the completion worker after a submission failure. So the reply leaves only
// when the kernel has given back every URB that points into its messages, whatever order the URBs
// finish in. Cost: one small allocation per URB, two atomic operations per URB.
#include "sharing/urb_internals.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>

#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"
#include "runtime/threads.hpp"
#include "sharing/device_control.hpp"
#include "sharing/device_engine.hpp"
#include "sharing/lifecycle.hpp"
#include "usb/device_list.hpp"
#include "usb/urb_limits.hpp"
#include "usb/usb_constants.hpp"
#include "usb/usbfs.hpp"

namespace qv {
namespace {

constexpr std::uint32_t kMaxIsoPacketsPerUrb = 128;
constexpr std::size_t kSetupLength = 8;
constexpr std::size_t kPacketEntry = 12;  // length, actual length, status: 32-bit each
// Replies up to this size are always offered to a direct write: copying them into the socket
// costs less than waking the transmit thread.
constexpr std::size_t kDirectReplyBytes = 65536;

// Standard requests that control transfers never send to the device.

std::shared_ptr<TransferTracker> startTracker(DeviceOperation& operation) {
  auto tracker = std::make_shared<TransferTracker>();
  tracker->address = operation.deviceAddress;
  tracker->completion = std::move(operation.completion);
  tracker->result = std::move(operation.transfer);
  return tracker;
}

void unlinkUrb(std::uint32_t address, UrbContext* context) {
  withEngine(address, [&](DeviceEngine& e) {
    e.inFlight.withLock([&](auto& chain) {
      chain.removeIf([context](InFlightUrb* u) { return u == context; }, [&](InFlightUrb*&& u) { forgetInFlight(e, u); });
    });
  });
}

// Hands the URB to the kernel, linked into the in-flight list first so that the reaper, abort and
// removal always find it there. 0 with the URB released to the kernel, or the negative errno with
// the URB unlinked (the caller frees it).
int submit(std::uint32_t address, int fd, UrbPtr& context) {
  TransferTracker& tracker = *context->tracker;
  tracker.pending.fetch_add(1, std::memory_order_relaxed);
  // Linked only while the record still has this descriptor: removal may have closed it.
  bool linked = false;
  withDevice(address, [&](DeviceRecord& r) {
    if (r.fd != fd) return;
    withEngine(address, [&](DeviceEngine& e) {
      linkInFlight(e, context.get());
      linked = true;
    });
  });
  int result = linked ? usbfs().submitUrb(fd, &context->urb) : -ENODEV;
  if (result < 0) {
    if (linked) unlinkUrb(address, context.get());
    if (linked && result == -ENODEV) reopenWhenStale(address);
    tracker.pending.fetch_sub(1, std::memory_order_relaxed);  // the submitter's hold keeps it above 0
    return result;
  }
  context.release();  // the kernel's until the reaper gets it back
  return 0;
}

// Submission ends early: `submitted` URBs are with the kernel and the transfer ends with `status`
// once they are back.
void submissionFailed(std::shared_ptr<TransferTracker> tracker, int submitted, int status) {
  tracker->submitted = submitted;
  tracker->submitStatus = status;
  deliverEndedTransfer(std::move(tracker));
}

// SET_CONFIGURATION, SET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT) change state the server keeps
// track of (claimed interfaces, the recorded configuration, URBs queued on the endpoint), so they
// go through usbfs's own operations instead of the wire. The result, or nothing for other requests.
std::optional<int> standardRequest(std::uint32_t address, const ControlSetup& setup) {
  if (!isStandardRequest(setup)) return std::nullopt;
  if (setup.requestType == kUsbRecipientDevice && setup.request == kUsbSetConfiguration) {
    const int result = syncSetConfig(address, setup.value == 0 ? -1 : int(setup.value));
    // A hook that handled it (1) did what was asked: the reply's status is 0 or an errno.
    return result > 0 ? 0 : result;
  }
  if (setup.requestType == kUsbRecipientInterface && setup.request == kUsbSetInterface)
    return selectAlternateSetting(address, setup.index, setup.value);
  if (setup.requestType == kUsbRecipientEndpoint && setup.request == kUsbClearFeature &&
      setup.value == kUsbEndpointHalt)
    return clearEndpointHalt(address, setup.index & 0xff);
  return std::nullopt;
}

}  // namespace

bool isStandardRequest(const ControlSetup& setup) {
  return (setup.requestType == kUsbRecipientDevice && setup.request == kUsbSetConfiguration) ||
         (setup.requestType == kUsbRecipientInterface && setup.request == kUsbSetInterface) ||
         (setup.requestType == kUsbRecipientEndpoint && setup.request == kUsbClearFeature &&
          setup.value == kUsbEndpointHalt);
}

namespace {

// Holds a mapped buffer for as long as the reply laid in it lives.
struct MappedReply final : MessageKeeper {
  explicit MappedReply(MappedLease l) : lease(std::move(l)) {}
  MappedLease lease;
};

// The reply moves into the mapped buffer, its header and fixed fields in the headroom right before
// the data, so that the URBs receive into the reply and it goes on the stream from there.
void moveReplyInto(TransferResult& result, MappedLease lease) {
  const std::size_t head = std::size_t(result.buffer - result.reply->data());
  if (head > kMappedHeadroom) return;
  std::uint8_t* start = lease.data() - head;
  std::memcpy(start, result.reply->data(), head);
  result.reply = Message::inPlace(start, head + result.length, std::make_unique<MappedReply>(std::move(lease)));
  result.buffer = start + head;
}

std::uint32_t chunkLimit() {
  const std::uint32_t limit = maxBulkChunk.load();
  return limit ? limit : kSmallBulkChunk;
}

}  // namespace

void linkInFlight(DeviceEngine& engine, UrbContext* context) {
  if (context->urb.type == USBDEVFS_URB_TYPE_CONTROL) {
    // Monotonic: a clock step must neither cut a transfer short nor stretch its guard.
    context->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(startupSettings().controlTimeout);
    ++engine.controlUrbs;
  }
  engine.inFlight.append(context);
}

void forgetInFlight(DeviceEngine& engine, UrbContext* context) {
  if (context->urb.type == USBDEVFS_URB_TYPE_CONTROL) --engine.controlUrbs;
}

void UrbDeleter::operator()(UrbContext* context) const {
  if (!context) return;
  context->~UrbContext();
  ::operator delete(context);
}

UrbPtr newUrb(std::uint32_t packets) {
  const std::size_t size = sizeof(UrbContext) + std::size_t(packets) * sizeof(usbdevfs_iso_packet_desc);
  void* block = ::operator new(size);
  std::memset(block, 0, size);
  return UrbPtr(new (block) UrbContext);
}

void releaseTransfer(std::shared_ptr<TransferTracker> tracker) {
  // acq_rel: the thread that answers sees what every other holder wrote before letting go.
  if (tracker->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (tracker->abandoned.load()) return;
  TransferResult& result = tracker->result;
  // A URB that failed first is the cause; otherwise the submission failure decides.
  if (tracker->submitted >= 0 && result.status == 0) result.status = tracker->submitStatus;
  result.writeDirectly =
      result.reply && (result.reply->size() <= kDirectReplyBytes || deviceUrbsInFlight(tracker->address) == 0);
  if (tracker->completion) tracker->completion(result);
}

void answerOrphan(std::shared_ptr<TransferTracker> tracker) {
  tracker->result.status = -ENODEV;
  tracker->result.actual = 0;
  releaseTransfer(std::move(tracker));
}

void runBulkTransfer(DeviceOperation& operation) {
  std::shared_ptr<TransferTracker> tracker = startTracker(operation);
  TransferResult& result = tracker->result;
  const std::uint32_t address = operation.deviceAddress;
  const int fd = deviceFd(address);
  if (fd < 0) return deliverOrphan(std::move(tracker));

  const std::uint8_t endpoint = operation.argument & 0xff;
  const bool in = endpoint & kUsbDirIn;
  // A stream lives on a bulk endpoint whatever the request said.
  const std::uint8_t type = operation.streamId ? USBDEVFS_URB_TYPE_BULK : operation.urbType;
  const unsigned baseFlags = in && (operation.transferFlags & kTransferShortNotOk) ? USBDEVFS_URB_SHORT_NOT_OK : 0;
  const std::uint32_t chunk = chunkLimit();
  const std::uint32_t length = result.length;
  if (in && result.buffer && result.reply) {
    std::shared_ptr<MappedPool> pool;
    withEngine(address, [&](DeviceEngine& e) { pool = e.mappedPool; });
    MappedLease lease;
    if (pool) lease = pool->lease(fd, length);
    if (lease) moveReplyInto(result, std::move(lease));
  }
  // OUT data go straight from the request; IN data land in the reply (which may be mapped).
  std::uint8_t* data = !in ? const_cast<std::uint8_t*>(operation.outData) : result.buffer;
  const std::uint32_t count = length == 0 ? 1 : std::uint32_t((std::uint64_t(length) + chunk - 1) / chunk);

  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = std::uint32_t(std::uint64_t(i) * chunk);
    const bool last = i + 1 == count;
    UrbPtr context;
    try {
      context = newUrb(0);
    } catch (const std::bad_alloc&) {
      return submissionFailed(std::move(tracker), int(i), -ENOMEM);
    }
    context->offset = offset;
    context->tracker = tracker;
    usbdevfs_urb& urb = context->urb;
    urb.type = type;
    urb.endpoint = endpoint;
    // A later chunk continues the first, and an IN chunk that is not the last must be full, so
    // that a short packet ends the whole transfer in the kernel instead of starting the next chunk.
    urb.flags = baseFlags | (i ? USBDEVFS_URB_BULK_CONTINUATION : 0) | (in && !last ? USBDEVFS_URB_SHORT_NOT_OK : 0);
    urb.buffer = data ? data + offset : nullptr;
    urb.buffer_length = int(std::min(chunk, length - offset));
    urb.stream_id = operation.streamId;
    urb.usercontext = context.get();
    const std::uint32_t end = offset + std::uint32_t(urb.buffer_length);
    if (const int rc = submit(address, fd, context); rc < 0)
      return submissionFailed(std::move(tracker), int(i), rc == -EREMOTEIO && i > 0 ? 0 : rc);
    result.submittedEnd = end;
  }
  releaseTransfer(std::move(tracker));
}

void runControlTransfer(DeviceOperation& operation) {
  std::shared_ptr<TransferTracker> tracker = startTracker(operation);
  const std::uint32_t address = operation.deviceAddress;
  const ControlSetup setup = operation.setup;
  if (std::optional<int> answered = standardRequest(address, setup)) {
    tracker->result.status = *answered;
    tracker->result.actual = 0;
    return deliverEndedTransfer(std::move(tracker));
  }
  const int fd = deviceFd(address);
  if (fd < 0) return deliverOrphan(std::move(tracker));

  const bool in = setup.requestType & kUsbDirIn;
  const unsigned flags = in && (operation.transferFlags & kTransferShortNotOk) ? USBDEVFS_URB_SHORT_NOT_OK : 0;
  const std::uint32_t chunk = chunkLimit();
  const std::uint32_t length = setup.length;
  const std::uint32_t count = length == 0 ? 1 : (length + chunk - 1) / chunk;

  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = i * chunk;
    const std::uint32_t size = std::min(chunk, length - offset);
    UrbPtr context;
    try {
      context = newUrb(0);
      context->setupBuffer = std::make_unique<std::uint8_t[]>(kSetupLength + size);
    } catch (const std::bad_alloc&) {
      return submissionFailed(std::move(tracker), int(i), -ENOMEM);
    }
    std::uint8_t* buffer = context->setupBuffer.get();
    buffer[0] = setup.requestType;
    buffer[1] = setup.request;
    writeLe16(buffer + 2, setup.value);
    writeLe16(buffer + 4, setup.index);
    writeLe16(buffer + 6, std::uint16_t(size));
    if (!in && size) std::memcpy(buffer + kSetupLength, operation.outData + offset, size);
    context->offset = offset;
    context->tracker = tracker;
    usbdevfs_urb& urb = context->urb;
    urb.type = USBDEVFS_URB_TYPE_CONTROL;
    urb.endpoint = operation.argument & 0xff;
    urb.flags = flags;
    urb.buffer = buffer;
    urb.buffer_length = int(kSetupLength + size);
    urb.usercontext = context.get();
    if (const int rc = submit(address, fd, context); rc < 0) return submissionFailed(std::move(tracker), int(i), rc);
  }
  releaseTransfer(std::move(tracker));
}

void runIsoTransfer(DeviceOperation& operation) {
  std::shared_ptr<TransferTracker> tracker = startTracker(operation);
  TransferResult& result = tracker->result;
  const std::uint32_t address = operation.deviceAddress;
  const std::uint32_t packets = result.packetCount;
  // Nothing to send, but the client still waits for its answer.
  if (packets == 0) return deliverEndedTransfer(std::move(tracker));
  const int fd = deviceFd(address);
  if (fd < 0) return deliverOrphan(std::move(tracker));

  const std::uint8_t endpoint = operation.argument & 0xff;
  std::uint8_t* data = endpoint & kUsbDirIn ? result.buffer : const_cast<std::uint8_t*>(operation.outData);
  const std::uint64_t limit = maxIsoUrbBytes.load();
  const std::uint8_t* table = operation.requestPackets;
  auto packetLength = [table](std::uint32_t i) { return readLe32(table + std::size_t(i) * kPacketEntry); };

  std::uint32_t next = 0;
  std::uint64_t offset = 0;
  for (int index = 0; next < packets; ++index) {
    // The group: packets while their bytes fit the limit (at least one) and at most 128 of them.
    const std::uint32_t first = next;
    std::uint64_t bytes = 0;
    while (next < packets) {
      const std::uint32_t length = packetLength(next);
      if (next > first && bytes + length > limit) break;
      if (next - first == kMaxIsoPacketsPerUrb) {
        logError("This server wont support > 128 frames for iso (np=%d)", int(packets));
        break;
      }
      bytes += length;
      ++next;
    }
    const std::uint32_t count = next - first;
    UrbPtr context;
    try {
      context = newUrb(count);
    } catch (const std::bad_alloc&) {
      return submissionFailed(std::move(tracker), index, -ENOMEM);
    }
    context->firstPacket = first;
    context->offset = std::uint32_t(offset);
    context->tracker = tracker;
    usbdevfs_urb& urb = context->urb;
    urb.type = USBDEVFS_URB_TYPE_ISO;
    urb.endpoint = endpoint;
    urb.flags = USBDEVFS_URB_ISO_ASAP;
    urb.buffer = data ? data + offset : nullptr;
    urb.buffer_length = int(bytes);
    urb.number_of_packets = int(count);
    urb.usercontext = context.get();
    for (std::uint32_t k = 0; k < count; ++k) urb.iso_frame_desc[k].length = packetLength(first + k);
    if (const int rc = submit(address, fd, context); rc < 0) return submissionFailed(std::move(tracker), index, rc);
    offset += bytes;
  }
  releaseTransfer(std::move(tracker));
}

void accountReapedUrb(UrbContext* reaped) {
  UrbPtr context(reaped);
  std::shared_ptr<TransferTracker> tracker = std::move(context->tracker);
  if (!tracker) return;
  TransferResult& result = tracker->result;
  const usbdevfs_urb& urb = context->urb;
  const int actual = urb.actual_length > 0 ? urb.actual_length : 0;

  if (urb.type == USBDEVFS_URB_TYPE_BULK || urb.type == USBDEVFS_URB_TYPE_INTERRUPT) {
    // A short packet on an IN chunk ends the transfer in the kernel: the chunks after it come back
    // with -EREMOTEIO or -ECONNRESET, and what arrived before still counts.
    const bool in = urb.endpoint & kUsbDirIn;
    // The kernel wrote only actual_length bytes of the URB's part of the reply (see submittedEnd),
    // whose block, when mapped, may still hold an earlier transfer's bytes behind them: the rest
    // of the URB's part is zeroed.
    const std::size_t room = urb.buffer ? std::size_t(urb.buffer_length) : 0;
    const std::size_t got = std::min<std::size_t>(std::size_t(actual), room);
    if (in && room && result.buffer && context->offset < result.length && got < room)
      std::memset(result.buffer + context->offset + got, 0, room - got);
    const bool success = urb.status >= 0 || (in && (urb.status == -EREMOTEIO || urb.status == -ECONNRESET));
    if (success)
      result.actual += actual;
    else if (result.status == 0)
      result.status = urb.status;
  } else {
    if (urb.status < 0 && result.status == 0) result.status = urb.status;
    result.errorCount = std::int16_t(result.errorCount + urb.error_count);
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
      const std::uint8_t* buffer = context->setupBuffer.get();
      if (buffer && (buffer[0] & kUsbDirIn) && result.buffer && context->offset < result.length) {
        const std::size_t room = result.length - context->offset;
        const std::size_t size = std::min<std::size_t>(std::size_t(urb.buffer_length) - kSetupLength, room);
        std::memcpy(result.buffer + context->offset, buffer + kSetupLength, size);
      }
    } else if (urb.type == USBDEVFS_URB_TYPE_ISO && result.packetTable) {
      for (int k = 0; k < urb.number_of_packets; ++k) {
        const std::size_t packet = context->firstPacket + std::size_t(k);
        if (packet >= result.packetCount) break;
        std::uint8_t* entry = result.packetTable + packet * kPacketEntry;
        writeLe32(entry, urb.iso_frame_desc[k].length);
        writeLe32(entry + 4, urb.iso_frame_desc[k].actual_length);
        writeLe32(entry + 8, urb.iso_frame_desc[k].status);
      }
      result.startFrame = std::uint32_t(urb.start_frame);
    }
    result.actual += actual;
  }
  context.reset();  // the URB and its setup buffer go before the reply does
  releaseTransfer(std::move(tracker));
}

}  // namespace qv
