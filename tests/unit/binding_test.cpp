// Binding and unbinding through the real request handlers, bind request worker and DeviceManager:
// the authorization script's verdicts, capture, the bind reply and the state notices, unbinding
// by the holder, by a kick and by disconnection, and the hand-back to the kernel drivers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "device_engine_fixture.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/wire/catalogue.hpp"
#include "runtime/server_state.hpp"
#include "sharing/binding.hpp"
#include "sharing/transfer_handlers.hpp"
#include "sharing/urb_relay.hpp"

namespace {

using qv::MessageType;
using Bytes = std::vector<std::uint8_t>;

// Plays clients that bind, unbind, kick and disconnect, and compares several views of each
// outcome: the replies and notices the clients receive, the server's device and binding records,
// the log, and the calls the fake usbfs recorded. The fixture plugs in device 1-1 and starts the
// workers; a test then sends a request and waits for its reply or notice before it looks at shared
// state, because the work is done on other threads. Configuration keys supply the scripts under
// test, which leave what they were given in a file of the test's directory. Log and calls build up
// over a test, so loops over cases compare against counts taken beforehand.
const char* const kProbe = "/sys/bus/usb/drivers_probe";

// Reads up to the first NUL, so the message must hold a terminated text at `at`, which counts from
// the start of the message, header included.
std::string textAt(const Bytes& m, std::size_t at) { return reinterpret_cast<const char*>(m.data() + at); }
// The decoders take a qv::Message, while the played client yields plain bytes; this copies header
// and payload over unchanged.
qv::MessagePtr asMessage(const Bytes& bytes) {
  auto m = qv::Message::forReceive(bytes.size());
  std::memcpy(m->data(), bytes.data(), bytes.size());
  return m;
}

class Binding : public qvtest::DeviceEngineTest {
 protected:
  void SetUp() override {
    DeviceEngineTest::SetUp();
    qv::setServerSerial("qz00000000c0ffee42");
    int err = 0;
    ASSERT_TRUE(qv::startBindWorker(&err));
    ASSERT_TRUE(qv::startCompletionWorker());
    // Capture resets the device: the fake answers every reset.
    address_ = plug("1-1", 2);
    // Emptied so that whatever a test reads here later was written after this point.
    fixture_.write(kProbe, "");
  }
  void TearDown() override {
    // Not the reverse of SetUp: the bind worker ends first, so no bind is running while the base
    // fixture is torn down, and the completion worker outlives both.
    qv::stopBindWorker();
    DeviceEngineTest::TearDown();
    qv::stopCompletionWorker();
  }

  // The device is named by the address in the message itself; the callers add no payload.
  static qv::MessagePtr requestFor(MessageType type, std::uint32_t address) {
    auto m = std::make_unique<qv::Message>(type, 0);
    m->setAddress(address);
    return m;
  }
  void bindRequest(int peer, std::uint32_t address) { send(peer, *requestFor(MessageType::BindRequest, address)); }
  void unbindRequest(int peer, std::uint32_t address) {
    send(peer, *requestFor(MessageType::UnbindRequest, address));
  }
  // The next bind reply, decoded; a default one (result 0) when none came or it is malformed.
  qv::proto::BindReply bindReply(int peer) {
    auto m = nextOf(peer, {MessageType::BindReply});
    // EXPECT_ rather than ASSERT_, since the fatal macros return void and do not compile in a
    // function that returns a value. The failure is recorded and the caller goes on with a default
    // reply.
    EXPECT_TRUE(m) << "no bind reply\n" << log_.text();
    if (!m) return {};
    auto reply = qv::proto::decodeBindReply(*asMessage(*m));
    EXPECT_TRUE(reply) << "a bind reply is 65878 payload bytes, not " << qv::readLe32(m->data() + qv::kPayloadLengthOffset);
    return reply.value_or(qv::proto::BindReply{});
  }
  // The next state notice for the device, as its state byte.
  std::optional<int> stateNotice(int peer) {
    // Descriptions of other devices are read and dropped on the way, so they are lost to later
    // calls for this peer. It only looks for address_; a test that plugs in its own device needs
    // statesUntil.
    for (;;) {
      auto m = nextOf(peer, {MessageType::DeviceDescription});
      if (!m) return std::nullopt;
      auto d = qv::proto::decodeDeviceDescription(*asMessage(*m));
      EXPECT_TRUE(d) << "a description is 539 payload bytes";
      if (d && d->address == address_) return d->state;
    }
  }
  // Checks the address in the header and returns the payload's value. nullopt means that no notice
  // came or that it was malformed; the latter also records a failure.
  std::optional<std::uint32_t> unbindNotice(int peer, std::optional<std::uint32_t> address = std::nullopt) {
    auto m = nextOf(peer, {MessageType::UnbindNotice});
    if (!m) return std::nullopt;
    EXPECT_EQ(qv::readLe32(m->data() + qv::kAddressOffset), address.value_or(address_));
    auto value = qv::proto::decodeUnbindNotice(*asMessage(*m));
    EXPECT_TRUE(value) << "an unbind notice has a 4-byte payload";
    return value;
  }
  std::string authorizationScript(int exitCode) {
    return "printf '%s|' $VENDOR_ID$ $PRODUCT_ID$ $CLIENT_ID$ $CLIENT_IP$ $PASSWORD$ $NUM_BINDINGS$ $ADDRESS$ > " +
           out_ + "; exit " + std::to_string(exitCode);
  }
  // The states of the descriptions of device `address` that reach `peer` until one of `last`.
  std::vector<int> statesUntil(int peer, std::uint32_t address, int last) {
    // Returns as well when no further description comes, so a missing `last` shows as a list
    // without it and not as a hang. In these tests 0 is a device that is removed, 1 one that is
    // available and 3 one that is bound: a device registered again and then bound gives {0, 1, 3}.
    std::vector<int> states;
    while (auto m = nextOf(peer, {MessageType::DeviceDescription})) {
      auto d = qv::proto::decodeDeviceDescription(*asMessage(*m));
      EXPECT_TRUE(d) << "a description is 539 payload bytes";
      if (!d || d->address != address) continue;
      states.push_back(d->state);
      if (states.back() == last) break;
    }
    return states;
  }
  // Compares whole records, so the argument must be the complete call with its node, such as
  // "reset " followed by the path.
  int callCount(const std::string& call) const {
    const auto calls = fusb_.calls();
    return int(std::count(calls.begin(), calls.end(), call));
  }
  static std::string staleLine(std::uint32_t address) {
    return "LOG_INFO Device " + std::to_string(address) + " [1234:5678]: its usbfs handle went stale, registering it again";
  }
  static int recordFd(std::uint32_t address) {
    // Stays -1 if the callback is not run. The number is only used to tell whether the record
    // moved to another descriptor.
    int fd = -1;
    qv::withDevice(address, [&](qv::DeviceRecord& r) { fd = r.fd; });
    return fd;
  }
  // Wants both the record's state and a holder, so a bind that set one without the other does not
  // pass for complete.
  bool bound() const {
    std::uint8_t state = 0;
    qv::withDevice(address_, [&](qv::DeviceRecord& r) { state = r.state; });
    return state == qv::kDeviceBound && qv::deviceHolder(address_).has_value();
  }

  std::uint32_t address_ = 0;
  // Takes the base fixture's dir_, which is constructed before the members of this class.
  std::string out_ = dir_ / "auth";
};

// For this script exit code 1 grants and 0 refuses, the reverse of the shell's habit. The cases
// share one device and connection, so the granted one has to give the device back before the next
// begins.
TEST_F(Binding, AuthorizationScriptDecides) {
  struct Case {
    int exitCode;
    int result;
    const char* logLine;  // nullptr: the script logs nothing
  } cases[] = {
      {1, qv::kBindOk, nullptr},
      {0, qv::kBindUnauthorized, nullptr},
      {2, qv::kBindPasswordRequired, nullptr},
      {3, qv::kBindRefusedByScript, nullptr},
      {5, qv::kBindError, "LOG_ERR Unknown return value 5 from clientAuthorization"},
  };
  int peer;
  const std::uint16_t id = connect(&peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitCode);
    qv::config().set("ClientAuthorization", authorizationScript(c.exitCode));
    bindRequest(peer, address_);
    const qv::proto::BindReply reply = bindReply(peer);
    EXPECT_EQ(reply.result, c.result);
    EXPECT_EQ(bound(), c.result == qv::kBindOk);
    // The empty field is the password, as none was sent. The 0 after it shows that the binding
    // granted in the first case is no longer counted when the later ones ask.
    EXPECT_EQ(qvtest::readFile(out_), "1234|5678|tester|127.0.0.9||0|" + std::to_string(address_) + "|");
    if (c.logLine) {
      EXPECT_EQ(log_.count(c.logLine), 1) << log_.text();
    }
    if (c.result != qv::kBindOk) {
      // Logged right after the reply is queued.
      const std::string line = "LOG_ERR Error binding device " + std::to_string(address_) + " [1234:5678] to connection " +
                               std::to_string(id) + ", " + qv::bindResultLogName(c.result);
      EXPECT_TRUE(qvtest::eventually([&] { return log_.count(line) == 1; })) << log_.text();
    } else {
      unbindRequest(peer, address_);
      // Waiting for the notice matters beyond its value: until the unbind is done, the next case's
      // request could find the device still in use.
      EXPECT_EQ(unbindNotice(peer), 1u);
    }
  }
}

TEST_F(Binding, ABindCapturesTheDeviceAnswersAndTellsEveryClient) {
  int holderPeer, otherPeer;
  const std::uint16_t holder = connect(&holderPeer);
  connect(&otherPeer);
  // Sets up one interface held by a kernel driver and one held by usbfs, so that the capture has
  // something to detach and something to leave alone.
  fusb_.device(qvtest::SysfsFixture::nodePath(1, 2)).drivers = {{0, "usbhid"}, {1, "usbfs"}};
  bindRequest(holderPeer, address_);
  const qv::proto::BindReply reply = bindReply(holderPeer);
  ASSERT_EQ(reply.result, qv::kBindOk) << log_.text();
  EXPECT_EQ(reply.address, address_);
  EXPECT_EQ(reply.speed, 2);
  // Byte 1 of a USB descriptor is its type, and type 1 is the device descriptor.
  EXPECT_EQ(reply.descriptors[1], 1) << "the device descriptor leads the block";
  EXPECT_EQ(reply.serverSerial, "qz00000000c0ffee42");
  std::optional<qv::DeviceSnapshot> device = qv::snapshotDevice(address_);
  ASSERT_TRUE(device);
  EXPECT_EQ(reply.product, device->product);
  EXPECT_EQ(reply.serial, device->serial);
  EXPECT_EQ(log_.count("LOG_INFO Device " + std::to_string(address_) + " [1234:5678] BOUND to connection " +
                       std::to_string(holder)),
            1);
  // The kernel driver lost its interface; the server's own usbfs claim stayed; then a reset.
  const auto calls = fusb_.calls();
  const std::string node = qvtest::SysfsFixture::nodePath(1, 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "disconnectDriver " + node + " 0"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "disconnectDriver " + node + " 1"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reset " + node), 1);
  // The holder gets the state notice too, in addition to its bind reply.
  for (int peer : {holderPeer, otherPeer}) EXPECT_EQ(stateNotice(peer), 3);

  // A second bind, by anyone, is answered at once and changes nothing.
  bindRequest(otherPeer, address_);
  EXPECT_EQ(bindReply(otherPeer).result, qv::kBindInUse);
  EXPECT_EQ(qv::deviceHolder(address_), holder);
}

TEST_F(Binding, ACaptureWhoseResetFailsIsRefusedAndExplained) {
  // EIO is 5, which is the -5 expected both in the text sent to the client and in the log.
  fusb_.device(qvtest::SysfsFixture::nodePath(1, 2)).errors["reset"] = {EIO};
  int peer;
  connect(&peer);
  bindRequest(peer, address_);
  auto text = nextOf(peer, {MessageType::ErrorText});
  ASSERT_TRUE(text);
  EXPECT_EQ(textAt(*text, 33), "Error \"Input/output error\" (-5) trying to use this device.");
  EXPECT_EQ(bindReply(peer).result, qv::kBindError);
  EXPECT_FALSE(bound());
  EXPECT_EQ(log_.count("LOG_ERR Error -5 resetting device 0x1234/0x5678 for capture"), 1) << log_.text();
}

// Another program took the whole device from the generic driver and gave it back, which kills the
// server's descriptor. Only while sysfs shows the same device (bus and device number unchanged)
// is it registered again and the bind goes on; a replugged or vanished device is refused as before.
TEST_F(Binding, ABindOnAStaleHandleReopensTheDeviceOnlyWhileSysfsShowsTheSameOne) {
  struct Case {
    const char* name;
    const char* device;
    int devnum;
    std::function<void(qvtest::SysfsFixture&, const std::string& dir)> sysfs;  // changes before the bind
    bool reopened;
  } cases[] = {
      {"same bus and device number", "1-2", 3, [](qvtest::SysfsFixture&, const std::string&) {}, true},
      {"replugged, a new device number", "1-3", 4,
       [](qvtest::SysfsFixture& f, const std::string& dir) { f.write(dir + "/devnum", "9\n"); }, false},
      {"gone from sysfs", "1-4", 5, [](qvtest::SysfsFixture& f, const std::string& dir) { f.remove(dir); }, false},
  };
  // The watcher never binds anything; it is there to receive the state notices in order.
  int peer, watcherPeer;
  connect(&peer);
  connect(&watcherPeer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t address = plug(c.device, c.devnum);
    const std::string node = qvtest::SysfsFixture::nodePath(1, c.devnum);
    const std::string dir = "/sys/devices/pci0000:00/0000:00:04.0/usb1/" + std::string(c.device);
    // Takes the notice of the plugging out of the watcher's queue. Left there, it would put an
    // extra 1 in front of the {0, 1, 3} expected below.
    ASSERT_EQ(statesUntil(watcherPeer, address, 1), std::vector<int>{1});
    const int staleFd = recordFd(address);
    const int opens = callCount("open " + node);
    const std::string resetError = "LOG_ERR Error -19 resetting device 0x1234/0x5678 for capture";
    // The line names only vendor and product, which the cases have in common, so its count runs
    // on: the first case leaves it at 0, the second raises it to 1 and the third to 2. Hence the
    // comparison with the count before the bind.
    const int resetErrors = log_.count(resetError);
    // The descriptor dies before sysfs is changed and both happen before the request, so the bind
    // finds the final situation and not one in between.
    fusb_.killDescriptors(node);
    c.sysfs(fixture_, dir);

    bindRequest(peer, address);
    const qv::proto::BindReply reply = bindReply(peer);
    EXPECT_EQ(log_.count(staleLine(address)), c.reopened ? 1 : 0) << log_.text();
    if (c.reopened) {
      ASSERT_EQ(reply.result, qv::kBindOk) << log_.text();
      EXPECT_EQ(log_.count(resetError), resetErrors);
      // Removed and found again on a new descriptor, the stale one closed; the capture's reset
      // went to the new one.
      EXPECT_EQ(statesUntil(watcherPeer, address, 3), (std::vector<int>{0, 1, 3}));
      EXPECT_EQ(callCount("open " + node), opens + 1);
      EXPECT_NE(recordFd(address), staleFd);
      const auto open = fusb_.openNodes();
      EXPECT_EQ(std::count(open.begin(), open.end(), node), 1) << "the stale descriptor is closed";
      // One reset was tried on the dead descriptor and found it stale, the second ran on the new
      // one.
      EXPECT_EQ(callCount("reset " + node), 2);
      EXPECT_EQ(qv::deviceHolder(address), qv::bindingOfDevice(address)->connectionId);
      // Gives the device back, so that the connection holds nothing when the next case begins.
      unbindRequest(peer, address);
      EXPECT_EQ(unbindNotice(peer, address), qv::kUnbindNoticeUnbound);
    } else {
      EXPECT_EQ(reply.result, qv::kBindError);
      EXPECT_TRUE(qvtest::eventually([&] { return log_.count(resetError) == resetErrors + 1; })) << log_.text();
      EXPECT_EQ(callCount("open " + node), opens) << "a device that is not the same is not opened again";
      EXPECT_EQ(recordFd(address), staleFd);
      EXPECT_FALSE(qv::deviceHolder(address));
    }
  }
}

// An operation of the holder that finds the descriptor dead has the device registered again as
// well: the holder loses it (its device was reset under it), every client sees it available again,
// and the new descriptor works.
TEST_F(Binding, AnOperationOnAStaleHandleRegistersTheBoundDeviceAgain) {
  int peer, watcherPeer;
  connect(&peer);
  connect(&watcherPeer);
  bindRequest(peer, address_);
  ASSERT_EQ(bindReply(peer).result, qv::kBindOk);
  // Reads the watcher's notices up to the bound state, so the next call sees only what the dead
  // descriptor causes.
  ASSERT_EQ(statesUntil(watcherPeer, address_, 3).back(), 3);
  const std::string node = qvtest::SysfsFixture::nodePath(1, 2);
  const int staleFd = recordFd(address_);
  fusb_.killDescriptors(node);

  // Queues a reset directly, without a client message, and waits for its result. The promise is
  // shared with the callback, so a completion that comes after the 5 seconds still has a valid
  // place to write to. A timeout gives -ETIMEDOUT, which neither check below accepts.
  auto reset = [&] {
    auto result = std::make_shared<std::promise<int>>();
    auto op = std::make_unique<qv::DeviceOperation>();
    op->kind = qv::OperationKind::ResetDevice;
    op->deviceAddress = address_;
    op->complete = [result](int r) { result->set_value(r); };
    qv::queueDeviceOperation(std::move(op));
    auto answer = result->get_future();
    return answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? answer.get() : -ETIMEDOUT;
  };
  // The operation that discovers the dead descriptor fails itself and is not repeated on the new
  // one; only a later operation profits from the new registration.
  EXPECT_EQ(reset(), -ENODEV);
  EXPECT_EQ(unbindNotice(peer), qv::kUnbindNoticeUnbound);
  EXPECT_EQ(statesUntil(watcherPeer, address_, 1), (std::vector<int>{0, 1}));
  EXPECT_TRUE(qvtest::eventually([&] { return log_.count(staleLine(address_)) == 1; })) << log_.text();
  EXPECT_FALSE(qv::deviceHolder(address_));
  EXPECT_NE(recordFd(address_), staleFd);
  EXPECT_EQ(reset(), 0) << "the new descriptor works";
  // Still 1: the second reset did not have the device registered once more.
  EXPECT_EQ(log_.count(staleLine(address_)), 1);
}

TEST_F(Binding, AHubIsNeverBound) {
  qvtest::FixtureDevice hub;
  hub.devicesPath = "1-3";
  hub.devnum = 4;
  // Class 9 is the USB hub class, and the device's own class is what marks it here.
  hub.deviceClass = 9;
  hub.productId = 0x0009;
  const std::uint32_t hubAddress = plug(hub);
  int peer;
  connect(&peer);
  bindRequest(peer, hubAddress);
  // The request is not refused with a result but gets no reply at all. As silence can only be
  // shown by waiting, the last argument bounds the wait.
  EXPECT_FALSE(nextOf(peer, {MessageType::BindReply}, 500));
  EXPECT_FALSE(qv::deviceHolder(hubAddress));
}

TEST_F(Binding, ALongPasswordSuppliesThePasswordAndTheClientId) {
  int peer;
  const std::uint16_t id = connect(&peer);
  // The first 32 characters are the password and whatever follows is the client id, so these 44
  // split into 32 times 'p' and "alice o'hara". The space and the quote also show that such an id
  // reaches the script as one argument.
  const std::string password = std::string(32, 'p') + "alice o'hara";
  // Puts the password straight into the connection's list, bound to the device's address, in place
  // of a client message.
  qv::withConnection(id, [&](qv::Connection& c) {
    auto entry = std::make_unique<qv::DevicePassword>();
    entry->deviceAddress = address_;
    entry->password = password;
    c.devicePasswords.append(std::move(entry));
  });
  qv::config().set("ClientAuthorization", authorizationScript(1));
  bindRequest(peer, address_);
  ASSERT_EQ(bindReply(peer).result, qv::kBindOk);
  EXPECT_EQ(qvtest::readFile(out_), "1234|5678|alice o'hara|127.0.0.9|" + std::string(32, 'p') + "|0|" +
                                        std::to_string(address_) + "|");
  // The id from the password replaces "tester" in the binding too, not only in what the script
  // sees.
  EXPECT_EQ(std::string(qv::bindingOfDevice(address_)->clientName), "alice o'hara");
  // The password is used up.
  EXPECT_TRUE(qv::withConnection(id, [](qv::Connection& c) { EXPECT_TRUE(c.devicePasswords.empty()); }));
}

TEST_F(Binding, TheHolderUnbindsAndTheDeviceGoesBackToTheKernel) {
  int peer, otherPeer;
  const std::uint16_t id = connect(&peer);
  connect(&otherPeer);
  bindRequest(peer, address_);
  ASSERT_EQ(bindReply(peer).result, qv::kBindOk);
  // Takes the bound notice off the queue, since stateNotice returns the next one and the check
  // after the unbind expects 1.
  ASSERT_EQ(stateNotice(otherPeer), 3);
  // Cleared again after the bind, so that the name found below can only come from the unbind.
  fixture_.write(kProbe, "");

  unbindRequest(peer, address_);
  EXPECT_EQ(unbindNotice(peer), qv::kUnbindNoticeUnbound);
  EXPECT_EQ(stateNotice(otherPeer), 1);
  EXPECT_FALSE(qv::deviceHolder(address_));
  EXPECT_EQ(log_.count("LOG_INFO Device " + std::to_string(address_) + " [1234:5678] UNBOUND from connection " +
                       std::to_string(id)),
            1);
  EXPECT_EQ(fixture_.read(kProbe), "1-1") << "not handed to drivers_probe";
  std::uint8_t configuration = 0;
  qv::withDevice(address_, [&](qv::DeviceRecord& r) { configuration = r.configuration; });
  EXPECT_EQ(configuration, 255);
}

// Both cases unbind normally, and only the write to drivers_probe must be missing. The hook is the
// shell command `true`, which exits with 0.
TEST_F(Binding, TheKernelHandBackIsSkippedWhenConfiguredOrHandledByAHook) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
  } cases[] = {
      {"AutoAttachToKernel=0", "AutoAttachToKernel", "0"},
      {"hook handles it", "onPassToKernel", "true"},
  };
  int peer;
  connect(&peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::config().set(c.key, c.value);
    bindRequest(peer, address_);
    ASSERT_EQ(bindReply(peer).result, qv::kBindOk);
    fixture_.write(kProbe, "");
    unbindRequest(peer, address_);
    EXPECT_EQ(unbindNotice(peer), qv::kUnbindNoticeUnbound);
    EXPECT_EQ(fixture_.read(kProbe), "") << "written to drivers_probe";
    // Removed so that the next case is decided by its own key alone.
    qv::config().remove(c.key);
  }
}

// An unbind request from a client that does not hold the device is a kick, and the OnDeviceKick
// script decides on it: here 2 refuses and 1 allows.
TEST_F(Binding, AnotherClientKicksUnlessTheKickScriptRefuses) {
  int holderPeer, kickerPeer;
  connect(&holderPeer);
  const std::uint16_t kicker = connect(&kickerPeer);
  bindRequest(holderPeer, address_);
  ASSERT_EQ(bindReply(holderPeer).result, qv::kBindOk);
  const std::uint16_t holder = *qv::deviceHolder(address_);

  // Exit 2 refuses and tells the kicker; the holder keeps the device.
  qv::config().set("OnDeviceKick", "exit 2");
  unbindRequest(kickerPeer, address_);
  auto refusal = nextOf(kickerPeer, {MessageType::ErrorText});
  ASSERT_TRUE(refusal);
  // The client receives this literal key and not a readable sentence.
  EXPECT_EQ(textAt(*refusal, 33), "INSUFFICIENT_PERMISSIONS_MSG");
  EXPECT_EQ(qv::deviceHolder(address_), holder);

  // Allowed: the holder is told another client took it.
  const std::string seen = dir_ / "kick";
  qv::config().set("OnDeviceKick", "printf '%s|' $KICKER_ID$ $CLIENT_ID$ > " + seen + "; exit 1");
  unbindRequest(kickerPeer, address_);
  EXPECT_EQ(unbindNotice(holderPeer), qv::kUnbindNoticeKicked);
  EXPECT_FALSE(qv::deviceHolder(address_));
  // Both played clients call themselves "tester", so this shows that both names were filled in,
  // but not which of them came first.
  EXPECT_EQ(qvtest::readFile(seen), "tester|tester|");

  // Without a script the kick happens at once.
  qv::config().remove("OnDeviceKick");
  bindRequest(holderPeer, address_);
  ASSERT_EQ(bindReply(holderPeer).result, qv::kBindOk);
  unbindRequest(kickerPeer, address_);
  EXPECT_EQ(unbindNotice(holderPeer), qv::kUnbindNoticeKicked);
  // A kick frees the device and does not pass it on: the kicker would have to bind it with a
  // request of its own. The check also holds when there is no holder.
  EXPECT_NE(qv::deviceHolder(address_), std::optional<std::uint16_t>(kicker));
}

// The holder sends no unbind request here, so the outcome is observed through the other client:
// the same available state and the same log line as after an ordinary unbind.
TEST_F(Binding, AHolderThatDisconnectsFreesItsDevice) {
  int peer, otherPeer;
  const std::uint16_t id = connect(&peer);
  connect(&otherPeer);
  bindRequest(peer, address_);
  ASSERT_EQ(bindReply(peer).result, qv::kBindOk);
  ASSERT_EQ(stateNotice(otherPeer), 3);
  qv::requestRemoval(id, "timeout");
  EXPECT_EQ(stateNotice(otherPeer), 1);
  EXPECT_FALSE(qv::deviceHolder(address_));
  EXPECT_EQ(log_.count("LOG_INFO Device " + std::to_string(address_) + " [1234:5678] UNBOUND from connection " +
                       std::to_string(id)),
            1)
      << log_.text();
}

TEST_F(Binding, BindingIdsSkipZeroWhenTheCounterWraps) {
  int peer;
  connect(&peer);
  // Binding ids come from the connection id counter, which has 16 bits. After 65535 it wraps to 0,
  // which is skipped, so the binding gets 1. It is set after connect(), which would otherwise have
  // used up the wrapped number for the connection.
  qv::setConnectionIdCounter(65535);
  bindRequest(peer, address_);
  ASSERT_EQ(bindReply(peer).result, qv::kBindOk);
  EXPECT_EQ(qv::bindingOfDevice(address_)->bindingId, 1);
}

}  // namespace
