#pragma once
// The URB relay: a client's transfers carried to a bound device as usbfs URBs and their results
// back, and the queue through which every other piece of work on a device (resets, clear halt,
// streams) is serialised with them.
//
// Per device three threads run: the operation worker executes the queued DeviceOperations in
// arrival order and submits URBs; the reaper takes finished URBs back from usbfs, accounts them
// to their transfers and discards control URBs past their deadline; the completion worker answers
// transfers that ended without the reaper (a submission failure, a request answered without a
// URB). One global orphan worker answers transfers whose device has gone. A transfer that finds
// the device's queue empty and its worker idle is submitted by the thread that received it (the
// connection's dispatch thread) instead, holding the queue's turn so that the order stays the
// order of arrival (runtime/turn_queue.hpp).
//
// Ownership: the handler builds the operation and gives it to queueDeviceOperation; the operation
// holds the request message (OUT URBs point into it) and the reply (IN data land in it). When the
// worker starts a transfer both move into a TransferTracker, which every URB of the transfer holds
// a share of; the reply is sent once no URB of the transfer is left with the kernel, and the
// tracker and both messages are freed when the last share goes.

#include <linux/usbdevice_fs.h>

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/message.hpp"
#include "net/wire/transfers.hpp"
#include "sharing/transfer_budget.hpp"

namespace qv {

enum class OperationKind : int {
  ClearHalt = 0,
  AbortEndpoint = 1,
  ResetEndpoint = 2,
  ResetDevice = 3,
  ResetAndRestore = 4,
  BulkTransfer = 5,  // also interrupt and bulk stream transfers
  AllocStreams = 6,
  FreeStreams = 7,
  ResetPipe = 8,
  IsoTransfer = 9,
  ControlTransfer = 10,
};

// Client transfer flags: bit 1 asks that a short IN transfer be an error.
inline constexpr std::uint32_t kTransferShortNotOk = 0x02;

// One client transfer's outcome and the messages it lives in.
struct TransferResult {
  bool out = false;  // host to device
  int status = 0;    // 0 or a negative errno
  std::uint16_t connectionId = 0;
  // The reply may be written by the thread that completes the transfer (sendMessage): set when it
  // is small, or when its device has no other URB to give back, so that a large write never
  // keeps the reaper from the URBs behind it.
  bool writeDirectly = false;
  std::int16_t errorCount = 0;  // the URBs' error counts, summed as 16-bit
  std::int32_t actual = 0;      // bytes transferred
  std::uint32_t length = 0;     // bytes requested
  std::uint8_t* buffer = nullptr;  // where IN data land, inside `reply`
  // Bulk IN: the end of the last URB handed to the kernel. The reply's data area is not zeroed
  // when allocated; each reaped URB zeroes what it left unwritten, the reply what was never sent.
  std::uint32_t submittedEnd = 0;
  std::uint32_t startFrame = 0;    // isochronous: of the last URB
  std::uint32_t packetCount = 0;
  std::uint8_t* packetTable = nullptr;  // isochronous: the reply's packet table
  MessagePtr request;
  MessagePtr reply;
  TransferBudget budget;  // the reply's share of the connection's budget
};

// Fills the reply from the result and queues it to result.connectionId (transfer_replies.hpp has
// one per reply type). Called once per transfer, when no URB of it is left with the kernel.
using TransferCompletion = std::function<void(TransferResult&)>;

// The setup packet as the control request carried it.
using ControlSetup = proto::SetupPacket;

// A unit of work on a device's operation queue.
struct DeviceOperation {
  std::uint32_t deviceAddress = 0;
  OperationKind kind = OperationKind::ClearHalt;
  std::uint32_t argument = 0;  // endpoint address in the low byte (bit 7: IN)

  // Kinds other than the transfers: receives the result (0 or positive, negative errno, -ENODEV
  // when the device is gone). Kinds 6 and 7 get the ioctl's result (streams obtained).
  std::function<void(int result)> complete;

  // Kind 4.
  std::uint8_t configuration = 0;
  std::uint8_t interfaceCount = 0;  // at most 16
  std::array<std::uint8_t, 16> altSettings{};

  // Kinds 6 and 7.
  std::uint32_t streamCount = 0;
  std::vector<std::uint8_t> endpoints;

  // Transfers (kinds 5, 9, 10). `transfer` carries the connection, length, direction, the two
  // messages and the buffers inside them; `completion` answers it.
  TransferResult transfer;
  TransferCompletion completion;
  std::uint32_t transferFlags = 0;
  std::uint8_t urbType = USBDEVFS_URB_TYPE_BULK;  // kind 5: interrupt or bulk
  std::uint32_t streamId = 0;                     // kind 5: 0 = none
  const std::uint8_t* outData = nullptr;          // OUT data inside the request
  const std::uint8_t* requestPackets = nullptr;   // kind 9: the request's packet table
  ControlSetup setup;                             // kind 10
};

// The relay's own records of a transfer and of a URB (sharing/urb_internals.hpp).
struct TransferTracker;
struct UrbContext;
using InFlightUrb = UrbContext;

// Puts `operation` on its device's queue. When the device is gone, has no queue or is being
// removed, the operation is answered with -ENODEV from a detached thread instead and false is
// returned.
bool queueDeviceOperation(std::unique_ptr<DeviceOperation> operation);
// A transfer (kinds 5, 9, and 10 unless a standard request): submitted by the calling thread when
// the device's queue is empty and its worker idle, otherwise queued as by queueDeviceOperation.
// Either way it goes out in the order of arrival. Other kinds are always queued.
bool submitDeviceOperation(std::unique_ptr<DeviceOperation> operation);
// Answers `operation` with `error` without performing it (transfers through their completion,
// with nothing transferred; the others through `complete`).
void failDeviceOperation(DeviceOperation& operation, int error);

// Thread bodies, each given the device address; each looks the record up again every time.
// operationWorker and completionWorker stop on a null item of their queue; the reaper stops
// when its engine's reaperStop is set (checked at least every 100 ms) or the record or the engine
// is gone. The engines and their start and stop are in sharing/device_engine.hpp.
void operationWorker(std::uint32_t address);
void reaperLoop(std::uint32_t address);
void completionWorker(std::uint32_t address);

// The orphan completion worker, which answers transfers of vanished devices with -ENODEV.
bool startCompletionWorker();
void stopCompletionWorker();

// Discards the URBs in flight on device `address` (those of `endpoint` only, or all when it is
// negative). A failing discard is logged with `reason`, except when the device is gone. The
// discarded URBs come back through the reaper and complete their transfers.
void discardDeviceUrbs(std::uint32_t address, int endpoint, const std::string& sysfsPath, const char* reason);
// The number of URBs of device `address` the kernel has not given back.
std::size_t deviceUrbsInFlight(std::uint32_t address);
// Frees the URBs of device `address` the kernel never gave back, and with them their transfers,
// unanswered. Only once the device's usbfs descriptor is closed: the kernel forgets a
// descriptor's URBs when it closes, so nothing points at them any more.
void freeAbandonedUrbs(std::uint32_t address);
// The wait for a failed transfer's submitted URBs before it is given up as non-responsive (2 s);
// tests shorten it.
void setNonResponsiveWait(std::chrono::milliseconds wait);

}  // namespace qv
