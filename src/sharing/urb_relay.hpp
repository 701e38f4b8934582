#pragma once
// The per-device work of the URB relay: the operation queue's worker, the reaper of finished URBs
// and the completion worker, one of each per device record. The transfer kinds arrive with the
// relay; until then a device's threads start, wait for work and stop cleanly.

#include <cstdint>
#include <functional>
#include <memory>
#include <linux/usbdevice_fs.h>

#include "net/message.hpp"

namespace qv {

enum class OperationKind : int {
  ClearHalt = 0,
  AbortEndpoint = 1,
  ResetEndpoint = 2,
  ResetDevice = 3,
  ResetAndRestore = 4,
  BulkTransfer = 5,
  AllocStreams = 6,
  FreeStreams = 7,
  ResetPipe = 8,
  IsoTransfer = 9,
  ControlTransfer = 10,
};

// A unit of work on a device's operation queue; `complete` receives the result (negative errno on
// failure, -ENODEV when the device is gone).
struct DeviceOperation {
  OperationKind kind = OperationKind::ClearHalt;
  std::uint32_t deviceAddress = 0;
  std::function<void(int result)> complete;
};

// Appends `operation` to its device's operation queue; without such a device (or queue) it is
// completed with -ENODEV on a detached thread.
void queueDeviceOperation(std::unique_ptr<DeviceOperation> operation);

// A URB submitted to usbfs and not yet reaped; owned by the transfer it belongs to.
struct InFlightUrb {
  usbdevfs_urb urb{};
};

// A finished transfer's reply waiting for delivery to its connection.
struct Completion {
  std::uint16_t connectionId = 0;
  MessagePtr reply;
};

// Thread bodies, each given the device address; each looks the record up again every time.
// operationWorker and completionWorker stop on a null item of their queue; the reaper stops
// when the record's reaperStop is set (checked at least every 100 ms) or the record is gone.
void operationWorker(std::uint32_t address);
void reaperLoop(std::uint32_t address);
void completionWorker(std::uint32_t address);

// The transfer completion worker.
bool startCompletionWorker();
void stopCompletionWorker();

}  // namespace qv
