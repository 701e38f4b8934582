// The transitions of one device kept attached by `attach --persist`: each case is the sequence of
// what the driver reports and, after each report, the step that must come next, with its delay
// and whether a line is due.

#include "persistent_attach.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/wire/bind.hpp"

namespace qvusb {
namespace {

using std::chrono::milliseconds;
using Event = std::function<Transition(PersistentDevice&)>;

const Event kStart = [](PersistentDevice& d) { return d.start(); };
const Event kConnectFails = [](PersistentDevice& d) { return d.connectFailed("the server 127.0.0.1:7575 cannot be reached"); };
const Event kConnects = [](PersistentDevice& d) { return d.connected(); };
const Event kListLost = [](PersistentDevice& d) { return d.lookFailed("no device list"); };
const Event kAbsent = [](PersistentDevice& d) { return d.sighted({Sighting::Kind::None, 0, ""}); };
const Event kFree = [](PersistentDevice& d) { return d.sighted({Sighting::Kind::Free, 5, ""}); };
const Event kHeld = [](PersistentDevice& d) { return d.sighted({Sighting::Kind::Held, 5, "192.0.2.9"}); };
const Event kTwo = [](PersistentDevice& d) { return d.sighted({Sighting::Kind::Several, 0, "  5 a\n  6 b"}); };
const Event kAttached = [](PersistentDevice& d) { return d.attached(); };
const Event kNoBindAnswer = [](PersistentDevice& d) { return d.bindUnanswered(); };
Event refused(int32_t result) {
  return [result](PersistentDevice& d) { return d.bindRefused(result, "code " + std::to_string(result)); };
}
Event ends(Loss loss) {
  return [loss](PersistentDevice& d) { return d.ended(loss, "why " + std::to_string(int(loss))); };
}

struct Expect {
  Event event;
  PersistState state;
  PersistStep next;
  int delayMs;
  bool report;
};

constexpr auto Lost = PersistState::Lost, Waiting = PersistState::Waiting, Attached = PersistState::Attached,
               GivenUp = PersistState::GivenUp;
constexpr auto Connect = PersistStep::Connect, Look = PersistStep::Look, Bind = PersistStep::Bind,
               Take = PersistStep::Take, Hold = PersistStep::Hold, Stop = PersistStep::Stop;

struct Case {
  const char* name;
  PersistPolicy policy;
  std::vector<Expect> steps;
};

PersistPolicy policy(bool take = false, bool retryRefused = false, int retryMaxMs = 30000) {
  PersistPolicy p;
  p.take = take;
  p.retryRefused = retryRefused;
  p.retryMax = milliseconds(retryMaxMs);
  return p;
}

TEST(PersistentDevice, TransitionTable) {
  const Case cases[] = {
      {"a server that stays away: the backoff doubles, one line for the lot",
       policy(),
       {{kStart, Waiting, Connect, 0, false},
        {kConnectFails, Lost, Connect, 1000, true},
        {kConnectFails, Lost, Connect, 2000, false},
        {kConnectFails, Lost, Connect, 4000, false},
        {kConnectFails, Lost, Connect, 8000, false},
        {kConnectFails, Lost, Connect, 16000, false},
        {kConnectFails, Lost, Connect, 30000, false},
        {kConnectFails, Lost, Connect, 30000, false}}},
      {"--retry-max caps the backoff",
       policy(false, false, 3000),
       {{kStart, Waiting, Connect, 0, false},
        {kConnectFails, Lost, Connect, 1000, true},
        {kConnectFails, Lost, Connect, 2000, false},
        {kConnectFails, Lost, Connect, 3000, false},
        {kConnectFails, Lost, Connect, 3000, false}}},
      {"a session that opens starts the backoff over",
       policy(),
       {{kStart, Waiting, Connect, 0, false},
        {kConnectFails, Lost, Connect, 1000, true},
        {kConnectFails, Lost, Connect, 2000, false},
        {kConnects, Lost, Look, 0, false},
        {kListLost, Lost, Connect, 1000, true}}},
      {"first attach, then the connection drops and comes back: re-attached",
       policy(),
       {{kStart, Waiting, Connect, 0, false},
        {kConnects, Waiting, Look, 0, false},
        {kFree, Waiting, Bind, 0, false},
        {kAttached, Attached, Hold, 0, true},
        {ends(Loss::ConnectionLost), Lost, Connect, 1000, true},
        {kConnectFails, Lost, Connect, 2000, true},
        {kConnects, Lost, Look, 0, false},
        {kFree, Lost, Bind, 0, false},
        {kAttached, Attached, Hold, 0, true},
        {ends(Loss::ConnectionLost), Lost, Connect, 1000, true}}},
      {"a pulled device: lost, then waiting for one that matches, quietly while it stays away",
       policy(),
       {{kStart, Waiting, Connect, 0, false},
        {kConnects, Waiting, Look, 0, false},
        {kFree, Waiting, Bind, 0, false},
        {kAttached, Attached, Hold, 0, true},
        {ends(Loss::Unplugged), Lost, Connect, 1000, true},
        {kConnects, Lost, Look, 0, false},
        {kAbsent, Waiting, Look, 1000, true},
        {kAbsent, Waiting, Look, 1000, false},
        {kAbsent, Waiting, Look, 1000, false},
        {kFree, Waiting, Bind, 0, false},
        {kAttached, Attached, Hold, 0, true}}},
      {"kicked: lost, then waiting until the other client lets go; never takes it back",
       policy(),
       {{kStart, Waiting, Connect, 0, false},
        {kConnects, Waiting, Look, 0, false},
        {kFree, Waiting, Bind, 0, false},
        {kAttached, Attached, Hold, 0, true},
        {ends(Loss::Kicked), Lost, Connect, 1000, true},
        {kConnects, Lost, Look, 0, false},
        {kHeld, Waiting, Look, 1000, true},
        {kHeld, Waiting, Look, 1000, false},
        {refused(qv::kBindInUse), Waiting, Look, 1000, true},  // another wording: no holder known
        {kFree, Waiting, Bind, 0, false},
        {kAttached, Attached, Hold, 0, true}}},
      {"--take: a held device, and one that turns out in use at the bind, are taken",
       policy(true),
       {{kStart, Waiting, Connect, 0, false},
        {kConnects, Waiting, Look, 0, false},
        {kHeld, Waiting, Take, 0, false},
        {refused(qv::kBindInUse), Waiting, Take, 0, false},
        {kAttached, Attached, Hold, 0, true}}},
      {"authorization refusals give the device up",
       policy(),
       {{kStart, Waiting, Connect, 0, false},
        {kConnects, Waiting, Look, 0, false},
        {kFree, Waiting, Bind, 0, false},
        {refused(qv::kBindRefusedByScript), GivenUp, Stop, 0, true}}},
      {"a password refusal too",
       policy(),
       {{kFree, Waiting, Bind, 0, false}, {refused(qv::kBindPasswordRequired), GivenUp, Stop, 0, true}}},
      {"and an unauthorised one",
       policy(),
       {{kFree, Waiting, Bind, 0, false}, {refused(qv::kBindUnauthorized), GivenUp, Stop, 0, true}}},
      {"--retry-refused asks again after the backoff, not every second",
       policy(false, true),
       {{kFree, Waiting, Bind, 0, false},
        {refused(qv::kBindRefusedByScript), Waiting, Look, 1000, true},
        {kFree, Waiting, Bind, 0, false},
        {refused(qv::kBindRefusedByScript), Waiting, Look, 2000, false},
        {kFree, Waiting, Bind, 0, false},
        {refused(qv::kBindPasswordRequired), Waiting, Look, 4000, true}}},
      {"other bind failures are tried again after the backoff",
       policy(),
       {{kFree, Waiting, Bind, 0, false},
        {refused(qv::kBindError), Waiting, Look, 1000, true},
        {kFree, Waiting, Bind, 0, false},
        {refused(qv::kBindTryAgain), Waiting, Look, 2000, true}}},
      {"a bind nobody answers drops the session",
       policy(),
       {{kConnects, Waiting, Look, 0, false},
        {kFree, Waiting, Bind, 0, false},
        {kNoBindAnswer, Lost, Connect, 1000, true},
        {kConnectFails, Lost, Connect, 2000, true}}},
      {"two matching devices: given up, never a guess",
       policy(true),
       {{kConnects, Waiting, Look, 0, false}, {kTwo, GivenUp, Stop, 0, true}}},
      {"the kernel's end broke: a new attachment after the backoff",
       policy(),
       {{kFree, Waiting, Bind, 0, false},
        {kAttached, Attached, Hold, 0, true},
        {ends(Loss::KernelEnded), Lost, Connect, 1000, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistentDevice device(c.policy);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Expect& e = c.steps[i];
      const Transition t = e.event(device);
      EXPECT_EQ(persistStateName(t.state), std::string(persistStateName(e.state)));
      EXPECT_EQ(int(t.next), int(e.next));
      EXPECT_EQ(t.delay.count(), e.delayMs);
      EXPECT_EQ(t.report, e.report);
      EXPECT_EQ(device.state(), t.state);
    }
  }
}

TEST(PersistentDevice, LinesSayWhatHappenedAndWhetherItIsAReattachment) {
  PersistentDevice device(policy());
  device.start();
  EXPECT_EQ(device.connectFailed("the server 192.0.2.1:7575 cannot be reached").why,
            "the server 192.0.2.1:7575 cannot be reached");
  device.connected();
  EXPECT_EQ(device.sighted({Sighting::Kind::Held, 5, "198.51.100.7"}).why, "until it is free (held by 198.51.100.7)");
  EXPECT_EQ(device.sighted({Sighting::Kind::None, 0, ""}).why, "for a matching device");
  device.sighted({Sighting::Kind::Free, 5, ""});
  EXPECT_FALSE(device.attached().reattached);
  EXPECT_EQ(device.ended(Loss::Kicked, "device 5 was taken by another client").why,
            "device 5 was taken by another client");
  device.connected();
  device.sighted({Sighting::Kind::Free, 5, ""});
  EXPECT_TRUE(device.attached().reattached);

  PersistentDevice refused(policy());
  const Transition t = refused.bindRefused(qv::kBindRefusedByScript, "-8 (refused by the server's script)");
  EXPECT_EQ(t.why, "the server refused the bind: -8 (refused by the server's script)");
  const Transition two = PersistentDevice(policy()).sighted({Sighting::Kind::Several, 0, "  5 a\n  6 b"});
  EXPECT_NE(two.why.find("  5 a\n  6 b"), std::string::npos) << two.why;
}

}  // namespace
}  // namespace qvusb
