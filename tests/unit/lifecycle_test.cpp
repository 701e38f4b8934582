// The end of a device's life and the DeviceManager's ignore event: fixture devices registered the
// way the start-up scan does it, over a scripted usbfs, and in-process clients on socketpairs that
// see what the server sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "fake_usbfs.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/framing.hpp"
#include "net/wire/bind.hpp"
#include "net/wire/catalogue.hpp"
#include "device_engine_fixture.hpp"
#include "pair_connection.hpp"
#include "sharing/binding.hpp"
#include "sharing/lifecycle.hpp"
#include "sharing/device_engine.hpp"
#include "sharing/urb_internals.hpp"
#include "sysfs_fixture.hpp"
#include "test_support.hpp"
#include "usb/device_list.hpp"
#include "usb/sysfs.hpp"

namespace {

using namespace std::chrono_literals;
using qv::MessageType;

// A type no part of the server sends: queued behind what a test waits for, it shows that nothing
// else came first.
constexpr MessageType kMarker = static_cast<MessageType>(99);

// In a device description (type 16).

std::uint32_t le32(const std::vector<std::uint8_t>& m, std::size_t at) { return qv::readLe32(m.data() + at); }
qv::MessagePtr asMessage(const std::vector<std::uint8_t>& bytes) {
  auto m = qv::Message::forReceive(bytes.size());
  std::memcpy(m->data(), bytes.data(), bytes.size());
  return m;
}
// A description notice, decoded by the wire layer (a failure to decode fails the test).
qv::proto::DeviceDescription described(const std::vector<std::uint8_t>& notice) {
  auto d = qv::proto::decodeDeviceDescription(*asMessage(notice));
  EXPECT_TRUE(d) << "a description is 539 payload bytes";
  return d.value_or(qv::proto::DeviceDescription{});
}

using Lifecycle = qvtest::DeviceEngineTest;

TEST_F(Lifecycle, RemovalStopsTheThreadsClosesTheNodesAndTellsEveryClient) {
  int peer;
  connect(&peer);
  // Detached threads of earlier tests in this process (connection watchdogs, scripts) may still be
  // ending: watchdogs are not counted, and the count may fall below the baseline.
  auto threadCount = [] {
    std::size_t n = 0;
    for (const auto& name : qvtest::threadNames()) n += name.rfind("watchdog", 0) != 0;
    return n;
  };
  const std::size_t threadsBefore = threadCount();
  qvtest::FixtureDevice d;
  d.devicesPath = "1-1";
  d.createNode = false;  // the server makes the node itself, and must delete it again
  const std::uint32_t address = plug(d);
  const std::string created = fixture_.nodeDir() + "/bus_usb_001_002";
  ASSERT_EQ(access(created.c_str(), F_OK), 0) << log_.text();
  ASSERT_FALSE(fusb_.openNodes().empty());
  // The announcement of the new device.
  ASSERT_TRUE(nextOf(peer, {MessageType::DeviceDescription}));

  unplug(address);

  EXPECT_FALSE(qv::deviceRegistered(address));
  EXPECT_TRUE(fusb_.openNodes().empty()) << "descriptors left open";
  EXPECT_NE(access(created.c_str(), F_OK), 0) << "created node left behind";
  for (const auto& name : qvtest::threadNames()) {
    EXPECT_NE(name, "op" + std::to_string(address));
    EXPECT_NE(name, "rt" + std::to_string(address));
  }
  EXPECT_TRUE(qvtest::eventually([&] { return threadCount() <= threadsBefore; }))
      << threadCount() << " threads, " << threadsBefore << " before the device came";
  EXPECT_EQ(log_.count("LOG_INFO Unmanaging device 11 [1234:5678]"), 1) << log_.text();

  auto notice = nextOf(peer, {MessageType::DeviceDescription});
  ASSERT_TRUE(notice);
  const auto description = described(*notice);
  EXPECT_EQ(description.address, address);
  EXPECT_EQ(description.state, 0);
  EXPECT_EQ(description.vendorId, 0x1234);  // still described as the device it was
}

TEST_F(Lifecycle, RemovalOfAnUnknownDeviceDoesNothing) {
  const std::uint32_t address = plug("1-1", 2);
  int peer;
  connect(&peer);
  const auto lines = log_.lines();
  qv::removeDevice(31, true);
  EXPECT_TRUE(qv::deviceRegistered(address));
  EXPECT_EQ(log_.lines(), lines);
  qv::queueMessage(qv::connectionIds().back(), std::make_unique<qv::Message>(kMarker, 0));
  auto next = nextOf(peer, {MessageType::DeviceDescription, kMarker});
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)[0], qv::wire(kMarker)) << "a notice for a device that was never there";
}

TEST_F(Lifecycle, AHubsRemovalIsToldOnlyToClientsThatKnowHubs) {
  qvtest::FixtureDevice hub;
  hub.devicesPath = "1-2";
  hub.devnum = 3;
  hub.deviceClass = 9;
  hub.maxchild = 4;
  const std::uint32_t address = plug(hub);
  int older, newer;
  const std::uint16_t olderId = connect(&older, {5, 5, 7});
  connect(&newer, {5, 5, 8});

  qv::removeDevice(address, false);

  auto notice = nextOf(newer, {MessageType::DeviceDescription});
  ASSERT_TRUE(notice);
  EXPECT_EQ(described(*notice).address, address);
  EXPECT_EQ(described(*notice).state, 0);
  // What the older client gets next is the marker, not a description.
  qv::queueMessage(olderId, std::make_unique<qv::Message>(kMarker, 0));
  auto next = nextOf(older, {MessageType::DeviceDescription, kMarker});
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)[0], qv::wire(kMarker));
}

TEST_F(Lifecycle, ABoundDeviceIsUnboundAsASurpriseBeforeItIsUnmanaged) {
  const std::uint32_t address = plug("1-1", 2);
  int holder, other;
  const std::uint16_t holderId = connect(&holder);
  connect(&other);
  bind(address, holderId);

  unplug(address);

  EXPECT_TRUE(qv::bindingList().empty());
  auto unbound = nextOf(holder, {MessageType::UnbindNotice});
  ASSERT_TRUE(unbound);
  ASSERT_EQ(unbound->size(), 33u + 4);
  EXPECT_EQ(le32(*unbound, qv::kAddressOffset), address);
  EXPECT_EQ(qv::proto::decodeUnbindNotice(*asMessage(*unbound)), qv::kUnbindNoticeUnbound);
  const int unboundLine =
      indexOf("LOG_INFO Device 11 [1234:5678] SURPRISE UNBOUND from connection " + std::to_string(holderId));
  const int unmanagedLine = indexOf("LOG_INFO Unmanaging device 11 [1234:5678]");
  ASSERT_NE(unboundLine, -1) << log_.text();
  EXPECT_LT(unboundLine, unmanagedLine);
  // Both clients hear of the removal; nobody hears "available".
  for (int peer : {holder, other}) {
    auto notice = nextOf(peer, {MessageType::DeviceDescription});
    ASSERT_TRUE(notice);
    EXPECT_EQ(described(*notice).state, 0);
  }
}

TEST_F(Lifecycle, TheUnplugHookRunsOnlyWhenAsked) {
  const std::string out = dir_ / "unplug";
  qv::config().set("onDeviceUnplug", "printf '%s|' $NICKNAME$ $SERIAL$ $PRODUCT$ $DEVPATH$ > " + out);
  qvtest::FixtureDevice d;
  d.devicesPath = "1-1";
  d.serial = "S N'1; touch " + std::string(dir_ / "injected");
  const std::uint32_t first = plug(d);
  const std::uint32_t second = plug("1-3", 4);

  qv::removeDevice(second, false);
  EXPECT_FALSE(qv::deviceRegistered(second));
  EXPECT_EQ(access(out.c_str(), F_OK), -1) << "hook ran for a removal without it";

  unplug(first);
  EXPECT_FALSE(qv::deviceRegistered(first));
  const std::string text = qvtest::readFile(out);
  EXPECT_EQ(text.substr(0, text.find("/sys/")), "|S N'1; touch " + std::string(dir_ / "injected") + "|Widget|")
      << text;
  EXPECT_NE(text.find("usb1/1-1|"), std::string::npos) << text;
  EXPECT_EQ(access((dir_ / "injected").c_str(), F_OK), -1);
}

TEST_F(Lifecycle, UrbsInFlightAreDiscardedAndThoseThatStayAreReported) {
  const std::uint32_t address = plug("1-1", 2);
  std::string sysfsPath;
  // Never submitted, so the discard fails and they stay in flight: the worst case of removal.
  // Removal frees them once the descriptor is closed.
  qv::withDevice(address, [&](qv::DeviceRecord& r) { sysfsPath = r.sysfsPath; });
  qv::withEngine(address, [&](qv::DeviceEngine& e) {
    for (int i = 0; i < 2; ++i) e.inFlight.append(qv::newUrb(0).release());
  });

  qv::removeDevice(address, false);

  int discards = 0;
  for (const auto& call : fusb_.calls()) discards += call.rfind("discardUrb", 0) == 0;
  EXPECT_EQ(discards, 2);
  EXPECT_EQ(linesStartingWith("LOG_WARNING Error 22 discarding urb 0x"), 2) << log_.text();
  for (const auto& line : log_.lines())
    if (line.rfind("LOG_WARNING Error 22 discarding urb", 0) == 0) {
      EXPECT_NE(line.find(" for device " + sysfsPath + ", Invalid argument (device removed)"), std::string::npos)
          << line;
    }
  EXPECT_EQ(log_.count("LOG_WARNING Warning, unbinding device at " + sysfsPath + " with 2 outstanding in-flight URBs"),
            1)
      << log_.text();
  EXPECT_FALSE(qv::deviceRegistered(address));
}

TEST_F(Lifecycle, OperationsLeftBehindTheStopMarkerAreAnsweredAsGone) {
  const std::uint32_t address = plug("1-1", 2);
  // Holds the operation worker, so that the next one is still queued when removal stops it.
  std::mutex gate;
  gate.lock();
  std::atomic<int> blockedResult{1}, queuedResult{1};
  qv::withEngine(address, [&](qv::DeviceEngine& e) {
    auto blocker = std::make_unique<qv::DeviceOperation>();
    blocker->complete = [&](int result) {
      blockedResult = result;
      std::lock_guard<std::mutex> wait(gate);
    };
    e.opQueue.append(std::move(blocker));
  });
  std::thread remover([&] { qv::removeDevice(address, false); });
  // Queued after the stop marker, the way a late request would be.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      bool queued = false;
      qv::withDevice(address, [&](qv::DeviceRecord& r) {
        qv::withEngine(address, [&](qv::DeviceEngine& e) {
          if (e.opQueue.count() == 1 && r.fd < 0) {
            auto late = std::make_unique<qv::DeviceOperation>();
            late->complete = [&](int result) { queuedResult = result; };
            e.opQueue.append(std::move(late));
            queued = true;
          }
        });
      });
      if (queued) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  gate.unlock();
  remover.join();
  EXPECT_EQ(queuedResult, -19);
  EXPECT_EQ(log_.count("LOG_WARNING Warning, device being removed with ops outstanding"), 1) << log_.text();
  EXPECT_FALSE(qv::deviceRegistered(address));
}

// --- ignore and unignore -------------------------------------------------------------------------

// A type 61 request: vendor and product, and from a payload of 133 bytes on, a flag and a serial.
qv::MessagePtr ignoreRequest(std::uint16_t vendor, std::uint16_t product, std::uint32_t payloadLength = 4,
                             std::uint8_t flag = 0, const std::string& serial = "") {
  auto m = std::make_unique<qv::Message>(MessageType::IgnoreDevice, payloadLength);
  if (payloadLength >= 2) qv::writeLe16(m->payload(), vendor);
  if (payloadLength >= 4) qv::writeLe16(m->payload() + 2, product);
  if (payloadLength > 4) m->payload()[4] = flag;
  if (payloadLength > 5) std::memcpy(m->payload() + 5, serial.data(), std::min<std::size_t>(serial.size(), payloadLength - 5));
  return m;
}

class IgnoreRequests : public Lifecycle {
 protected:
  // The request handled as the dispatch thread would handle it: returns once the DeviceManager is
  // done with it.
  void request(std::uint16_t connectionId, qv::MessagePtr m) {
    qv::MessageHandler handler = qv::handlerFor(qv::wire(MessageType::IgnoreDevice));
    ASSERT_NE(handler, nullptr);
    EXPECT_TRUE(handler(connectionId, m));
  }
  std::string script(int exitCode) {
    return "printf '%s|' $VENDOR_ID$ $PRODUCT_ID$ $SERIAL$ $CLIENT_ID$ $CLIENT_IP$ $CLIENT_HOSTNAME$ > " + out_ +
           "; exit " + std::to_string(exitCode);
  }
  std::string out_ = dir_ / "ignore";
};

TEST_F(IgnoreRequests, TheScriptsVerdictDecides) {
  struct Case {
    int exitCode;
    bool ignored;
    bool notice;
    const char* logLine;  // nullptr: none of the script's lines
  } cases[] = {
      {0, false, false, nullptr},
      {1, true, false, nullptr},
      {2, false, true, nullptr},
      {7, false, false, "LOG_ERR Unknown return value 7 from OnDeviceIgnore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitCode);
    qv::config().remove("IgnoredDevices");
    const std::uint32_t address = plug("1-" + std::to_string(c.exitCode + 1), c.exitCode + 2);
    int peer;
    const std::uint16_t id = connect(&peer);
    qv::config().set("OnDeviceIgnore", script(c.exitCode));

    request(id, ignoreRequest(0x1234, 0x5678));

    EXPECT_TRUE(access(out_.c_str(), F_OK) == 0) << "the script did not run";
    EXPECT_EQ(qv::config().getString("IgnoredDevices").value_or(""), c.ignored ? "1234/5678" : "");
    EXPECT_EQ(qv::deviceRegistered(address), !c.ignored);
    if (c.logLine) {
      EXPECT_EQ(log_.count(c.logLine), 1) << log_.text();
    }
    qv::queueMessage(id, std::make_unique<qv::Message>(kMarker, 0));
    // The refusal notice, if any, was queued before the marker.
    auto next = nextOf(peer, {MessageType::ErrorText, kMarker});
    ASSERT_TRUE(next);
    if (c.notice) {
      ASSERT_EQ((*next)[0], qv::wire(MessageType::ErrorText));
      EXPECT_EQ(std::string(next->begin() + 33, next->end()), std::string("INSUFFICIENT_PERMISSIONS_MSG\0", 29));
    } else {
      EXPECT_EQ((*next)[0], qv::wire(kMarker));
    }
    unlink(out_.c_str());
  }
}

TEST_F(IgnoreRequests, WithoutAScriptTheDeviceIsIgnoredAtOnce) {
  const std::uint32_t address = plug("1-1", 2);
  qvtest::FixtureDevice different;
  different.devicesPath = "1-2";
  different.devnum = 3;
  different.productId = 0x5679;
  const std::uint32_t other = plug(different);
  int peer;
  const std::uint16_t id = connect(&peer);
  request(id, ignoreRequest(0x1234, 0x5678));
  EXPECT_EQ(qv::config().getString("IgnoredDevices").value_or(""), "1234/5678");
  EXPECT_FALSE(qv::deviceRegistered(address));
  EXPECT_TRUE(qv::deviceRegistered(other));
}

TEST_F(IgnoreRequests, RequestFieldsReachTheScript) {
  int peer;
  const std::uint16_t id = connect(&peer);
  qv::withConnection(id, [](qv::Connection& c) {
    std::strcpy(c.clientName, "it's me");
    std::strcpy(c.clientHost, "desk top");
  });
  qv::config().set("OnDeviceIgnore", script(0));
  const std::string longSerial(130, 'L');
  struct Case {
    const char* name;
    qv::MessagePtr message;
    std::string serialArgs;  // what $SERIAL$ became, as printf's arguments
  };
  // Without a serial the placeholder stays, and the shell makes "$" of "$SERIAL$".
  const std::string none = "$|";
  Case cases[] = {
      {"no serial part", ignoreRequest(0x0abc, 0x00de), none},
      {"serial", ignoreRequest(0x0abc, 0x00de, 133, 1, std::string("A B'C\0junk", 10)), "A B'C|"},
      {"payload of 132 has no serial", ignoreRequest(0x0abc, 0x00de, 132, 1, "ABC"), none},
      {"flag 0 has no serial", ignoreRequest(0x0abc, 0x00de, 133, 0, "ABC"), none},
      // 128 serial bytes without a NUL fill the payload to its end.
      {"serial cut at 127", ignoreRequest(0x0abc, 0x00de, 133, 1, longSerial), std::string(127, 'L') + "|"},
  };
  for (auto& c : cases) {
    unlink(out_.c_str());
    request(id, std::move(c.message));
    EXPECT_EQ(qvtest::readFile(out_), "0abc|00de|" + c.serialArgs + "it's me|127.0.0.9|desk top|") << c.name;
  }
}

TEST_F(IgnoreRequests, APayloadTooShortIsRefused) {
  int peer;
  const std::uint16_t id = connect(&peer);
  qv::config().set("OnDeviceIgnore", script(1));
  request(id, ignoreRequest(0x1234, 0x5678, 3));
  EXPECT_EQ(log_.count("LOG_WARNING Malformed ignore request from connection " + std::to_string(id)), 1)
      << log_.text();
  EXPECT_NE(access(out_.c_str(), F_OK), 0) << "the script ran";
  EXPECT_FALSE(qv::config().getString("IgnoredDevices"));
}

// The interleaving that connection churn produced: a client's ignore request is still queued on
// its dispatch thread when the connection falls silent, so its watchdog posts the removal first
// and the dispatch thread posts the ignore event behind it. The removal must not join a thread
// that waits for the DeviceManager; the ignore is performed as part of the removal.
TEST_F(IgnoreRequests, RemovingAConnectionWhoseDispatchThreadWaitsOnAnEventCompletes) {
  int peer;
  const std::uint16_t id = connect(&peer);
  const std::string started = dir_ / "started", gate = dir_ / "gate";
  // Holds the DeviceManager in a script until the gate opens.
  qv::config().set("OnDeviceIgnore", "touch " + started + "; while [ ! -e " + gate + " ]; do sleep 0.01; done; exit 1");
  std::thread blocker([] {
    qv::DeviceEvent hold;
    hold.kind = qv::DeviceEventKind::Ignore;
    hold.vendorProduct = 0x2222'1111;
    EXPECT_EQ(qv::postDeviceEvent(hold), 0);
  });
  ASSERT_TRUE(qvtest::eventually([&] { return access(started.c_str(), F_OK) == 0; }));

  std::atomic<bool> removed{false};
  std::thread watchdog([&] {
    qv::requestRemoval(id, "timeout");
    removed = true;
  });
  ASSERT_TRUE(qvtest::eventually([] { return qv::pendingDeviceEvents() == 1; }));
  send(peer, *ignoreRequest(0x1234, 0x5678));
  ASSERT_TRUE(qvtest::eventually([] { return qv::pendingDeviceEvents() == 2; }))
      << "the dispatch thread did not post its ignore event";

  std::ofstream(gate).put('x');
  blocker.join();
  EXPECT_TRUE(qvtest::eventually([&] { return removed.load(); }, std::chrono::milliseconds(10000))) << "the removal hangs";
  watchdog.join();
  EXPECT_EQ(log_.count("LOG_INFO Connection " + std::to_string(id) + " successfully removed (reason:timeout)"), 1)
      << log_.text();
  // Both ignore requests took effect: the client's was performed before its threads were joined.
  EXPECT_EQ(qv::config().getString("IgnoredDevices").value_or(""), "1111/2222,1234/5678");
}

// Once a connection's removal has settled its events, an event its own threads post is abandoned
// at once instead of waiting for the removal that will join them; other posters are unaffected,
// and the id is forgotten when the removal ends.
TEST_F(IgnoreRequests, EventsOfAClosingConnectionsOwnThreadsDoNotWait) {
  auto postFrom = [](std::uint16_t thread) {
    int result = 1;
    std::thread t([&] {
      if (thread) qv::markConnectionThread(thread);
      qv::DeviceEvent e;
      e.kind = qv::DeviceEventKind::Ignore;
      e.connectionId = thread;
      e.vendorProduct = 0x5678'1234;
      result = qv::postDeviceEvent(e);
    });
    t.join();
    return result;
  };
  qv::settleConnectionEvents(77);
  EXPECT_EQ(postFrom(77), -ECANCELED);
  EXPECT_EQ(log_.count("LOG_WARNING Device event ignore of connection 77 abandoned, the connection is closing"), 1)
      << log_.text();
  EXPECT_FALSE(qv::config().getString("IgnoredDevices"));
  EXPECT_EQ(postFrom(0), 0);
  EXPECT_EQ(postFrom(78), 0);
  qv::endConnectionEvents(77);
  qv::config().remove("IgnoredDevices");
  EXPECT_EQ(postFrom(77), 0);
  EXPECT_EQ(qv::config().getString("IgnoredDevices").value_or(""), "1234/5678");
}

TEST_F(IgnoreRequests, UnignoreVerdicts) {
  int peer;
  const std::uint16_t id = connect(&peer);
  EXPECT_TRUE(qv::unignoreAllowed(id, "1234/5678")) << "no script: allowed";

  const std::string out = dir_ / "unignore";
  struct Case {
    std::string command;
    bool allowed;
    const char* logPrefix;  // nullptr: nothing logged
  } cases[] = {
      {"exit 1", true, nullptr},
      {"exit 0", false, nullptr},
      {"exit 2", false, nullptr},
      {"exit 9", false, "LOG_ERR Unknown return value 9 from OnDeviceUnignore"},
      {"kill -9 $$", false, "LOG_ERR Error 0 unhandled signal 0:9 running OnDeviceUnignore, "},
  };
  for (const auto& c : cases) {
    qv::config().set("OnDeviceUnignore", "printf '%s|' $UNIGNORE$ $CLIENT_ID$ > " + out + "; " + c.command);
    const int before = c.logPrefix ? linesStartingWith(c.logPrefix) : 0;
    EXPECT_EQ(qv::unignoreAllowed(id, "1234/5678/S N"), c.allowed) << c.command;
    EXPECT_EQ(qvtest::readFile(out), "1234/5678/S N|tester|") << c.command;
    if (c.logPrefix) {
      EXPECT_EQ(linesStartingWith(c.logPrefix), before + 1) << log_.text();
    }
  }
  // Only exit status 2 tells the client.
  qv::queueMessage(id, std::make_unique<qv::Message>(kMarker, 0));
  auto first = nextOf(peer, {MessageType::ErrorText, kMarker});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], qv::wire(MessageType::ErrorText));
  auto second = nextOf(peer, {MessageType::ErrorText, kMarker});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0], qv::wire(kMarker));
}

// --- shutdown --------------------------------------------------------------------------------------

TEST_F(Lifecycle, StoppingTheDeviceManagerRemovesEveryDeviceWithoutTheHook) {
  const std::string out = dir_ / "unplug";
  qv::config().set("onDeviceUnplug", "touch " + out);
  const std::uint32_t bound = plug("1-1", 2);
  plug("1-2", 3);
  int peer;
  const std::uint16_t id = connect(&peer);
  bind(bound, id);

  qv::stopDeviceManager();

  EXPECT_TRUE(qv::deviceList().empty());
  EXPECT_TRUE(fusb_.openNodes().empty());
  EXPECT_NE(access(out.c_str(), F_OK), 0) << "unplug hook ran at shutdown";
  EXPECT_EQ(log_.count("LOG_INFO Device 11 [1234:5678] SURPRISE UNBOUND from connection " + std::to_string(id)), 1);
  // The binding went with its device: nothing is left to warn about.
  EXPECT_EQ(log_.count("LOG_WARNING Warning, stopping DeviceManager while there are bound devices"), 0);
  ASSERT_TRUE(qv::startDeviceManager());
}

TEST_F(Lifecycle, StoppingWithABindingLeftWarnsAndDropsIt) {
  int peer;
  const std::uint16_t id = connect(&peer);
  bind(45, id);  // a device that is not listed
  qv::stopDeviceManager();
  EXPECT_EQ(log_.count("LOG_WARNING Warning, stopping DeviceManager while there are bound devices"), 1);
  EXPECT_TRUE(qv::bindingList().empty());
  // Events posted after the stop are not performed.
  qv::DeviceEvent late;
  late.kind = qv::DeviceEventKind::Removed;
  EXPECT_EQ(qv::postDeviceEvent(late), -19);
  ASSERT_TRUE(qv::startDeviceManager());
}

}  // namespace
