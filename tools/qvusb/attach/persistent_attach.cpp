/*
 * Each event method maps one outcome reported by the driver to a Transition naming the next step.
 * Outcomes that change or confirm the state go through go(), which also decides whether a line is
 * due. Steps inside a round, such as a connect that worked or a free device, carry the old state
 * and reason along and report nothing. State, reason and backoff live in the object, so events
 * must come in the order they happened.
 */
#include "persistent_attach.hpp"

#include <algorithm>

#include "net/wire/bind.hpp"

namespace qvusb {

using std::chrono::milliseconds;

const char* persistStateName(PersistState s) {
  switch (s) {
    case PersistState::Lost: return "lost";
    case PersistState::Waiting: return "waiting";
    case PersistState::Attached: return "attached";
    case PersistState::GivenUp: return "given up";
  }
  return "";
}

// The flags are worked out from the previous state_, why_ and everAttached_, so these members may
// be overwritten only afterwards. The first attachment therefore gives reattached false, the
// second true.
Transition PersistentDevice::go(PersistState state, PersistStep next, milliseconds delay, std::string why) {
  Transition t;
  t.state = state;
  t.next = next;
  t.delay = delay;
  // Attached is reported every time; the others when they change, so that looking and
  // reconnecting again and again stay quiet.
  t.report = state == PersistState::Attached || !reported_ || state != state_ || why != why_;
  t.reattached = state == PersistState::Attached && everAttached_;
  t.why = why;
  if (state == PersistState::Attached) everAttached_ = true;
  state_ = state;
  why_ = std::move(why);
  reported_ = reported_ || t.report;
  return t;
}

// With retryMax 30000 the waits are 1000, 2000, 4000, 8000, 16000, 30000 and then 30000 again. The
// floor of 1 ms keeps a zero or negative retryMax from giving a zero wait.
milliseconds PersistentDevice::backoff() {
  const milliseconds now = std::min(nextBackoff_, std::max(policy_.retryMax, milliseconds(1)));
  nextBackoff_ = std::min(nextBackoff_ * 2, std::max(policy_.retryMax, milliseconds(1)));
  return now;
}

// Clearing reported_ makes the next go() report even when it stays in Waiting.
Transition PersistentDevice::start() {
  reported_ = false;
  Transition t;
  t.state = state_ = PersistState::Waiting;
  t.next = PersistStep::Connect;
  return t;
}

Transition PersistentDevice::connectFailed(const std::string& why) {
  return go(PersistState::Lost, PersistStep::Connect, backoff(), why);
}

Transition PersistentDevice::connected() {
  nextBackoff_ = kFirstBackoff;
  Transition t;
  t.state = state_;
  t.next = PersistStep::Look;
  t.why = why_;
  return t;
}

Transition PersistentDevice::lookFailed(const std::string& why) {
  return go(PersistState::Lost, PersistStep::Connect, backoff(), why);
}

// Taking happens without delay and without a report, since the state has not changed yet. An empty
// holder just leaves the name out of the text.
Transition PersistentDevice::heldByOther(const std::string& holder) {
  if (policy_.take) {
    Transition t;
    t.state = state_;
    t.next = PersistStep::Take;
    t.why = why_;
    return t;
  }
  return go(PersistState::Waiting, PersistStep::Look, kLookInterval,
            "until it is free" + (holder.empty() ? std::string() : " (held by " + holder + ")"));
}

Transition PersistentDevice::sighted(const Sighting& s) {
  switch (s.kind) {
    case Sighting::Kind::None:
      return go(PersistState::Waiting, PersistStep::Look, kLookInterval, "for a matching device");
    case Sighting::Kind::Several:
      return go(PersistState::GivenUp, PersistStep::Stop, milliseconds(0),
                "more than one device matches:\n" + s.detail);
    case Sighting::Kind::Held: return heldByOther(s.detail);
    case Sighting::Kind::Free: {
      Transition t;
      t.state = state_;
      t.next = PersistStep::Bind;
      t.why = why_;
      return t;
    }
  }
  return go(PersistState::GivenUp, PersistStep::Stop, milliseconds(0), "unknown sighting");
}

Transition PersistentDevice::attached() {
  nextBackoff_ = kFirstBackoff;
  return go(PersistState::Attached, PersistStep::Hold, milliseconds(0), "");
}

// Retries go back to Look on the same session, so connected() does not run and the backoff keeps
// growing from one refusal to the next.
Transition PersistentDevice::bindRefused(int32_t result, const std::string& text) {
  switch (result) {
    case qv::kBindInUse: return heldByOther("");
    case qv::kBindUnauthorized:
    case qv::kBindPasswordRequired:
    case qv::kBindRefusedByScript:
      if (!policy_.retryRefused)
        return go(PersistState::GivenUp, PersistStep::Stop, milliseconds(0), "the server refused the bind: " + text);
      return go(PersistState::Waiting, PersistStep::Look, backoff(), "to ask again: the server refused the bind: " + text);
    default:
      return go(PersistState::Waiting, PersistStep::Look, backoff(), "to try again: the bind failed: " + text);
  }
}

Transition PersistentDevice::bindUnanswered() {
  return go(PersistState::Lost, PersistStep::Connect, backoff(), "no answer to the bind");
}

Transition PersistentDevice::ended(Loss loss, const std::string& why) {
  switch (loss) {
    case Loss::ConnectionLost:
    case Loss::KernelEnded: return go(PersistState::Lost, PersistStep::Connect, backoff(), why);
    // The attachment shut its session down; the next one looks for the device again. The
    // second of pause lets a client that kicked this one bind before we look.
    case Loss::Unplugged:
    // A fixed wait is used instead of backoff(), so these endings do not lengthen later retries.
    case Loss::Kicked: return go(PersistState::Lost, PersistStep::Connect, kLookInterval, why);
  }
  return go(PersistState::Lost, PersistStep::Connect, backoff(), why);
}

}  // namespace qvusb
