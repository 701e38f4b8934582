#pragma once
// What `qvusb attach --persist` does next for one device, as pure transitions: the driver
// (persist_command.cpp) performs a step, reports how it went, and gets the next step, the delay
// before it and whether the state changed. No sockets, clocks or threads here, so every
// transition is a table case in the unit tests.
//
//   Lost      no usable session: reconnect after the backoff (1 s, doubling, at most retryMax)
//   Waiting   connected, the device is absent, held by someone else, or refused: look again
//   Attached  bound and on a vhci port; Hold until the attachment ends
//   GivenUp   nothing more for this device (refused by the server's authorization, ambiguous)
//
// The backoff grows with each reconnect in a row and falls back to its first step once a session
// has opened. Looks while waiting come once a second; a refused bind retried with retryRefused
// waits the backoff instead, so a script that says no is not asked every second.

#include <chrono>
#include <cstdint>
#include <string>

namespace qvusb {

struct PersistPolicy {
  bool take = false;          // an unbind kicks the holder of a device that is in use
  bool retryRefused = false;  // an authorization refusal (-4, -7, -8) is tried again
  std::chrono::milliseconds retryMax{30000};
};

enum class PersistState { Lost, Waiting, Attached, GivenUp };
// Connect: open a session. Look: list the devices and report the sighting. Bind: bind the
// sighted device. Take: unbind it (the holder is kicked), then bind. Hold: the attachment runs
// until it ends. Stop: nothing more.
enum class PersistStep { Connect, Look, Bind, Take, Hold, Stop };

// What a look at the device list found for the selector.
struct Sighting {
  enum class Kind { None, Several, Free, Held };
  Kind kind = Kind::None;
  uint32_t address = 0;
  std::string detail;  // Held: who holds it; Several: the candidates
};

// Why an attachment ended.
enum class Loss { ConnectionLost, Unplugged, Kicked, KernelEnded };

struct Transition {
  PersistState state = PersistState::Lost;
  PersistStep next = PersistStep::Connect;
  std::chrono::milliseconds delay{0};  // before the next step
  bool report = false;    // a line is due: the state, or what it waits for, changed
  bool reattached = false;  // Attached after an earlier attachment of this device
  std::string why;        // Lost: why; Waiting: for what; GivenUp: why
};

inline constexpr std::chrono::milliseconds kFirstBackoff{1000}, kLookInterval{1000};

class PersistentDevice {
 public:
  explicit PersistentDevice(PersistPolicy policy) : policy_(policy) {}

  Transition start();
  Transition connectFailed(const std::string& why);
  Transition connected();
  // Lost the session while looking (the list did not come).
  Transition lookFailed(const std::string& why);
  Transition sighted(const Sighting& s);
  Transition attached();
  // The bind answer said no; `result` is the bind result code.
  Transition bindRefused(int32_t result, const std::string& text);
  Transition bindUnanswered();
  Transition ended(Loss loss, const std::string& why);

  PersistState state() const { return state_; }

 private:
  Transition go(PersistState state, PersistStep next, std::chrono::milliseconds delay, std::string why);
  std::chrono::milliseconds backoff();
  Transition heldByOther(const std::string& holder);

  PersistPolicy policy_;
  PersistState state_ = PersistState::Waiting;
  std::string why_;
  bool reported_ = false;  // a line was printed for the current state
  bool everAttached_ = false;
  std::chrono::milliseconds nextBackoff_ = kFirstBackoff;
};

const char* persistStateName(PersistState s);  // "lost", "waiting", "attached", "given up"

}  // namespace qvusb
