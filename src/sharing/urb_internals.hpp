#pragma once
// The URB relay's private records and the hand-offs between its two halves: the operation worker,
// reaper and completion worker (urb_relay.cpp) and the transfers as URBs (urb_transfers.cpp).
// Only those two files and their unit tests include this header; every other file knows the relay
// through sharing/urb_relay.hpp.

#include <linux/usbdevice_fs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "sharing/mapped_buffers.hpp"
#include "sharing/urb_relay.hpp"

namespace qv {

// One client transfer in progress. `pending` counts the submitter's hold and one per URB the
// kernel has; whoever brings it to zero answers the transfer (unless it was abandoned).
struct TransferTracker {
  std::uint32_t address = 0;
  TransferCompletion completion;
  TransferResult result;
  std::atomic<int> pending{1};
  int submitted = -1;     // URBs submitted before a submission failure; -1: none failed
  int submitStatus = 0;   // what the failed submission makes the status
  std::atomic<bool> abandoned{false};
};

// One usbfs URB and what the reaper needs to account it: it is the URB's usercontext and the
// entry of the device's in-flight list. Which URB of its transfer it is does not matter: the
// transfer ends when the last one is back, in whatever order they come.
struct UrbContext {
  std::uint32_t firstPacket = 0;  // isochronous: of the transfer's packets
  std::uint32_t offset = 0;       // of the URB's data in the transfer's data
  bool discarded = false;         // a discard was asked for (under the engine list lock)
  // Control: discarded by the reaper once `deadline` (ControlTimeout after the submit) has
  // passed; `deadlinePassed` once that discard was asked for (both under the engine list lock).
  std::chrono::steady_clock::time_point deadline{};
  bool deadlinePassed = false;
  std::shared_ptr<TransferTracker> tracker;
  std::unique_ptr<std::uint8_t[]> setupBuffer;  // control: 8 setup bytes, then the data
  // Last: an isochronous URB's packet descriptors follow it in the same block (newUrb).
  usbdevfs_urb urb{};
};

struct DeviceEngine;
// Links a URB into its engine's in-flight list, and the counterpart for every way it leaves it;
// both with the engine list locked (the list's own lock inside for the link).
void linkInFlight(DeviceEngine& engine, UrbContext* context);
void forgetInFlight(DeviceEngine& engine, UrbContext* context);

struct UrbDeleter {
  void operator()(UrbContext* context) const;
};
using UrbPtr = std::unique_ptr<UrbContext, UrbDeleter>;
// A zeroed context with room for `packets` isochronous packet descriptors after its URB.
UrbPtr newUrb(std::uint32_t packets);

// The transfer half, between the operation worker and the reaper: splitting a client transfer
// into URBs and submitting them, accounting each reaped URB to its transfer, and the hand-over of
// a transfer that has ended to whoever answers it.

// SET_CONFIGURATION, SET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT): carried out through usbfs's
// own operations (which block, and may run hooks) instead of as a URB.
bool isStandardRequest(const ControlSetup& setup);

// Kinds 5, 10 and 9, on the thread that holds the device's turn (operation worker or submitter). The operation's transfer moves into a tracker; the
// transfer is answered later, by whichever thread gives back its last hold.
void runBulkTransfer(DeviceOperation& operation);
void runControlTransfer(DeviceOperation& operation);
void runIsoTransfer(DeviceOperation& operation);

// Takes a URB the reaper got back (its context, now owned here): adds the outcome to the
// transfer, frees the URB and gives back its hold on the transfer.
void accountReapedUrb(UrbContext* context);

// Gives back one hold on a transfer; the last one answers it, unless it was abandoned.
void releaseTransfer(std::shared_ptr<TransferTracker> tracker);

// A transfer that ended without the reaper goes to its device's completion worker (which waits for
// URBs submitted before a failure), or, once that worker has stopped, to the orphan worker.
void deliverEndedTransfer(std::shared_ptr<TransferTracker> tracker);
// A transfer of a device that is gone (the tracker holds no URB) goes to the orphan worker,
// which answers it with -ENODEV and nothing transferred (answerOrphan).
void deliverOrphan(std::shared_ptr<TransferTracker> tracker);
void answerOrphan(std::shared_ptr<TransferTracker> tracker);
// A transfer that has no completion worker left to wait for its URBs: answered as gone when none
// is with the kernel, otherwise given up (its URBs free it when they come back, if they do).
void settleWithoutWorker(std::shared_ptr<TransferTracker> tracker);

}  // namespace qv
