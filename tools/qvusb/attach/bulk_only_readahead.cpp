// Bulk-Only readahead's predictions (see bulk_only_readahead.hpp for the rules).

#include "bulk_only_readahead.hpp"

#include <algorithm>

#include "usb/usb_constants.hpp"

namespace qvusb {
namespace {

constexpr uint32_t kCommandSignature = 0x43425355;  // "USBC"

}  // namespace

std::optional<CommandBlock> parseCommandBlock(std::span<const uint8_t> b) {
  if (b.size() != kBulkOnlyCommandLength || qv::readLe32(b.data()) != kCommandSignature) return std::nullopt;
  return CommandBlock{qv::readLe32(b.data() + 4), qv::readLe32(b.data() + 8), (b[12] & qv::kUsbDirIn) != 0};
}

std::size_t BulkOnlyReadahead::outstanding() const {
  return std::size_t(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.taken; }));
}

void BulkOnlyReadahead::prune() {
  // A taken prediction is the kernel's URB now; it is kept only until its answer, which may still
  // decide about the status request behind it.
  while (!entries_.empty() && entries_.front().taken && entries_.front().answered) entries_.pop_front();
}

BulkOnlyReadahead::Steps BulkOnlyReadahead::endAll(std::size_t from) {
  Steps s;
  for (auto it = entries_.begin() + std::ptrdiff_t(from); it != entries_.end();) {
    if (it->taken) {
      ++it;
      continue;
    }
    s.abandon.push_back(it->p.id);
    it = entries_.erase(it);
  }
  prune();
  return s;
}

bool BulkOnlyReadahead::concernsStorage(const ControlSetup& setup) const {
  const uint8_t recipient = setup.requestType & 0x1f;
  if (recipient == qv::kUsbRecipientDevice)
    return setup.request == qv::kUsbSetConfiguration || setup.request == qv::kUsbSetFeature;
  if (recipient == qv::kUsbRecipientInterface) return uint8_t(setup.index) == pipes_->interfaceNumber;
  if (recipient == qv::kUsbRecipientEndpoint) {
    const uint8_t endpoint = uint8_t(setup.index);
    return endpoint == pipes_->in || endpoint == pipes_->out;
  }
  return false;
}

BulkOnlyReadahead::Steps BulkOnlyReadahead::setPipes(std::optional<BulkOnlyPipes> pipes) {
  if (pipes == pipes_) return {};
  Steps s = endAll();
  pipes_ = pipes;
  commandInFlight_ = false;
  return s;
}

BulkOnlyReadahead::Steps BulkOnlyReadahead::bulkSubmitted(uint8_t endpoint, uint32_t length,
                                                         std::span<const uint8_t> out, bool inPipeIdle) {
  if (!pipes_ || (endpoint != pipes_->in && endpoint != pipes_->out)) return {};
  if (endpoint == pipes_->in) {
    auto front = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.taken; });
    if (front != entries_.end() && front->requested && front->p.length == length) {
      front->taken = true;
      Steps s;
      s.answerFrom = front->p.id;
      prune();
      return s;
    }
    return endAll();
  }
  // The OUT pipe: whatever was predicted is over; a command block wrapper may start a new one.
  Steps s = endAll();
  commandInFlight_ = false;
  const auto command = parseCommandBlock(out.first(std::min<std::size_t>(out.size(), length)));
  const bool pendingOfOurs = std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.answered; });
  if (!enabled_ || !command || !inPipeIdle || pendingOfOurs) return s;
  if (command->dataLength > 0 && (!command->in || command->dataLength > kReadaheadMaxData)) return s;
  commandInFlight_ = true;
  if (command->dataLength > 0)
    entries_.push_back(Entry{Prediction{nextId_++, Phase::Data, pipes_->in, command->dataLength}, true});
  entries_.push_back(Entry{Prediction{nextId_++, Phase::Status, pipes_->in, kBulkOnlyStatusLength},
                           command->dataLength == 0});
  for (const Entry& e : entries_)
    if (e.requested) s.request.push_back(e.p);
  return s;
}

BulkOnlyReadahead::Steps BulkOnlyReadahead::controlSubmitted(const ControlSetup& setup) {
  if (!pipes_ || !concernsStorage(setup)) return {};
  commandInFlight_ = false;
  return endAll();
}

BulkOnlyReadahead::Steps BulkOnlyReadahead::unlinked(uint8_t endpoint) {
  if (!pipes_ || (endpoint != pipes_->in && endpoint != pipes_->out)) return {};
  commandInFlight_ = false;
  return endAll();
}

BulkOnlyReadahead::Steps BulkOnlyReadahead::commandAnswered(int32_t status, uint32_t actual) {
  if (!commandInFlight_) return {};
  commandInFlight_ = false;
  if (status == 0 && actual == kBulkOnlyCommandLength) return {};
  return endAll();  // the kernel recovers with a reset; nothing predicted is coming
}

BulkOnlyReadahead::Steps BulkOnlyReadahead::predictionAnswered(uint64_t id, int32_t status, uint32_t) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.p.id == id; });
  if (it == entries_.end()) return {};
  it->answered = true;
  Steps s;
  if (it->p.phase == Phase::Data) {
    // A stalled or failed data phase is still the answer of the kernel's data URB; the kernel then
    // clears the halt (or resets) and asks for the status itself.
    if (status < 0) return endAll(std::size_t(it - entries_.begin()) + 1);
    auto next = std::next(it);
    if (next != entries_.end() && next->p.phase == Phase::Status && !next->requested) {
      next->requested = true;
      s.request.push_back(next->p);
    }
  }
  prune();
  return s;
}

}  // namespace qvusb
