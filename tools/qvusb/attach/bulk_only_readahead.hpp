#pragma once
// Readahead for Bulk-Only Transport storage behind the vhci bridge. The kernel's storage driver
// sends a command's three stages strictly one after the other (the command block wrapper, the data
// phase, the status wrapper), each waiting for the one before: three round trips to the server per
// command. When the kernel submits a command block wrapper, this predicts the next stages and the
// bridge asks the server for them at once: the data phase (bulk IN of dCBWDataTransferLength when
// the wrapper says IN) and the 13-byte status. The device's operation queue on the server runs
// them in order behind the wrapper; the kernel's next URBs are then answered from them.
//
// The status request goes out at once for a command without a data phase, and when the predicted
// data phase has been answered otherwise (StatusAfterData): an emulated stick that finishes its
// data phase and its command in one step has been seen to lose a status request queued behind the
// data phase, as a host's own storage driver never sends it.
//
// A prediction is used only by the URB it predicted: the next URB on the storage function's IN
// pipe with the predicted length. Anything else that concerns the storage function ends it: an IN
// URB of another length, any URB on the OUT pipe (a new command), an unlink on either pipe, a
// control request to the storage interface or its endpoints (CLEAR_FEATURE(HALT), the Bulk-Only
// reset), a new configuration or alternate setting, a command block wrapper that failed, a data
// phase that stalled or failed. Ending means every prediction not yet taken is abandoned: the
// bridge cancels the ones still at the server (abort of the IN pipe, before it sends the kernel's
// URB) and drops their answers, so no byte the kernel did not ask for reaches it and a URB the
// kernel sends next is not queued behind a request it never made. A command with an OUT data
// phase is not predicted. URBs on other interfaces (a composite device's keyboard) pass untouched.
//
// Pure: no requests or messages, only prediction ids; the bridge maps them to its requests.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "device_use.hpp"

namespace qvusb {

inline constexpr uint32_t kBulkOnlyCommandLength = 31, kBulkOnlyStatusLength = 13;
// A predicted data phase is at most this long; a longer one is left to the kernel's own URB.
inline constexpr uint32_t kReadaheadMaxData = 16u << 20;

// The bulk pipes of a Bulk-Only interface (class 8, subclass 6 SCSI, protocol 0x50).
struct BulkOnlyPipes {
  uint8_t interfaceNumber = 0;
  uint8_t out = 0, in = 0;  // endpoint addresses; `in` has bit 7 set
  bool operator==(const BulkOnlyPipes&) const = default;
};

// What readahead reads of a command block wrapper: nullopt unless 31 bytes beginning "USBC".
struct CommandBlock {
  uint32_t tag = 0, dataLength = 0;
  bool in = false;  // bit 7 of bmCBWFlags
};
std::optional<CommandBlock> parseCommandBlock(std::span<const uint8_t> bytes);

class BulkOnlyReadahead {
 public:
  enum class Phase : uint8_t { Data, Status };
  struct Prediction {
    uint64_t id = 0;
    Phase phase = Phase::Data;
    uint8_t endpoint = 0;  // always the IN pipe
    uint32_t length = 0;
    bool operator==(const Prediction&) const = default;
  };
  // What the bridge does, in this order: abandon (cancel at the server and drop the answers of)
  // these predictions; answer the URB just submitted from `answerFrom` instead of sending it;
  // then request these predictions from the server.
  struct Steps {
    std::vector<uint64_t> abandon;
    std::optional<uint64_t> answerFrom;
    std::vector<Prediction> request;
  };

  explicit BulkOnlyReadahead(bool enabled = true) : enabled_(enabled) {}

  // The storage function of the active configuration and settings (nullopt: none); a change ends
  // the prediction.
  Steps setPipes(std::optional<BulkOnlyPipes> pipes);
  // A bulk URB the kernel submitted (endpoint bit 7: IN), with its OUT data. `inPipeIdle`: no URB
  // of the kernel's is in flight on the IN pipe, so an abort of it can only hit predictions.
  Steps bulkSubmitted(uint8_t endpoint, uint32_t length, std::span<const uint8_t> out, bool inPipeIdle);
  // A control URB the kernel submitted.
  Steps controlSubmitted(const ControlSetup& setup);
  // The kernel unlinked a URB in flight on `endpoint`.
  Steps unlinked(uint8_t endpoint);
  // The answer of the kernel's command block wrapper URB.
  Steps commandAnswered(int32_t status, uint32_t actual);
  // The answer of a prediction that was requested (whether a URB has taken it yet or not).
  Steps predictionAnswered(uint64_t id, int32_t status, uint32_t actual);

  // Predictions made and not yet taken or abandoned.
  std::size_t outstanding() const;
  const std::optional<BulkOnlyPipes>& pipes() const { return pipes_; }

 private:
  struct Entry {
    Prediction p;
    bool requested = false, taken = false, answered = false;
  };
  // Abandons every prediction not taken, from entries_[from] on.
  Steps endAll(std::size_t from = 0);
  bool concernsStorage(const ControlSetup& setup) const;
  void prune();

  bool enabled_;
  std::optional<BulkOnlyPipes> pipes_;
  std::deque<Entry> entries_;  // in the order the kernel is expected to take them
  bool commandInFlight_ = false;
  uint64_t nextId_ = 1;
};

}  // namespace qvusb
