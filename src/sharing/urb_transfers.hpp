#pragma once
// The transfer half of the relay, between the operation worker and the reaper: splitting a
// client transfer into URBs and submitting them, accounting each reaped URB to its transfer, and
// the hand-over of a transfer that has ended to whoever answers it.

#include <cstdint>
#include <memory>

#include "sharing/urb_relay.hpp"

namespace qv {

// Kinds 5, 10 and 9, on the operation worker. The operation's transfer moves into a tracker; the
// transfer is answered later, by whichever thread gives back its last hold.
void runBulkTransfer(DeviceOperation& operation);
void runControlTransfer(DeviceOperation& operation);
void runIsoTransfer(DeviceOperation& operation);

// Takes a URB the reaper got back (its context, now owned here): stops a control URB's watchdog,
// adds the outcome to the transfer, frees the URB and gives back its hold on the transfer.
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

}  // namespace qv
