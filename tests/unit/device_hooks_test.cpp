// Device hooks: which key supplies the command, the built-in hooks, what the shell receives, the
// exit status, and the two commands the server carries out itself (set-configuration remap
// through the fake usbfs, port power cycle on a fake hub).

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "fake_usbfs.hpp"
#include "sharing/device_hooks.hpp"
#include "test_support.hpp"
#include "usb/device_list.hpp"
#include "usb/hub_ports.hpp"

namespace {

using qv::HookResult;
using qvtest::LogCapture;
using qvtest::TempDir;

class DeviceHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::config().clear();
    qv::createPortMemory();
    qv::setPowerCycleDelay(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    qv::deviceList().clearFree();
    qv::clearPortMemory();
    qv::setPowerCycleDelay(std::chrono::milliseconds(5000));
    qv::config().clear();
  }

  static HookResult run(const char* event, std::uint16_t vendorId, std::uint16_t productId,
                        const char* productName = nullptr, const std::vector<qv::Placeholder>& variables = {},
                        int* status = nullptr, std::uint32_t address = 11, const std::uint8_t* descriptors = nullptr,
                        const char* sysfsPath = "/sys/devices/pci0000:00/usb1/1-1") {
    return qv::runDeviceHook(event, vendorId, productId, productName, sysfsPath, address, descriptors, variables,
                             status);
  }

  // The "Executed ..." lines of the log, without their level word.
  static std::vector<std::string> executedLines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.rfind("LOG_INFO Executed", 0) == 0) out.push_back(line.substr(9));
    return out;
  }
};

// Every configured key runs ": KEY", so the log line tells which one supplied the command.
TEST_F(DeviceHooksTest, KeysAreTriedFromMostToLeastSpecificWithBuiltInsAfterTheFullKey) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* event;
    std::uint16_t vendorId, productId;
    const char* productName;
    HookResult result;
    const char* executed;  // nullptr: nothing runs
  } cases[] = {
      {"EventOnly", {"onReset"}, "onReset", 0x046d, 0xc29b, "Keyboard", HookResult::Handled,
       "Executed \": onReset\" for onReset"},
      {"VendorBeforeEvent", {"onReset", "onReset.046d"}, "onReset", 0x046d, 0xc29b, "Keyboard", HookResult::Handled,
       "Executed \": onReset.046d\" for onReset.046d"},
      {"FullKeyFirst", {"onReset", "onReset.046d", "onReset.046d.c29b"}, "onReset", 0x046d, 0xc29b, "Keyboard",
       HookResult::Handled, "Executed \": onReset.046d.c29b\" for onReset.046d.c29b"},
      {"OtherVendorFallsToEvent", {"onReset", "onReset.046d"}, "onReset", 0x046e, 0xc29b, "Keyboard",
       HookResult::Handled, "Executed \": onReset\" for onReset"},
      {"NoKey", {"onBind"}, "onReset", 0x046d, 0xc29b, "Keyboard", HookResult::None, nullptr},
      {"KeysIgnoreCase", {"ONRESET.046D.C29B"}, "onReset", 0x046d, 0xc29b, nullptr, HookResult::Handled,
       "Executed \": ONRESET.046D.C29B\" for onReset.046d.c29b"},
      // Built-in hooks: the empty command, named by the full key.
      {"WheelAnyCase", {"onReset.046d", "onReset"}, "onReset", 0x046d, 0xc29b, "G29 Racing WHEEL", HookResult::Handled,
       "Executed \"\" for onReset.046d.c29b"},
      {"DrivingForce", {"onReset"}, "onReset", 0x046d, 0xc294, "Driving Force GT", HookResult::Handled,
       "Executed \"\" for onReset.046d.c294"},
      {"WheelWithFullKey", {"onReset.046d.c29b"}, "onReset", 0x046d, 0xc29b, "G29 Wheel", HookResult::Handled,
       "Executed \": onReset.046d.c29b\" for onReset.046d.c29b"},
      {"WheelOnlyForReset", {"onBind"}, "onBind", 0x046d, 0xc29b, "G29 Wheel", HookResult::Handled,
       "Executed \": onBind\" for onBind"},
      {"OtherMakerWheel", {}, "onReset", 0x044f, 0xb66e, "T300RS Racing wheel", HookResult::Handled,
       "Executed \"\" for onReset.044f.b66e"},
      {"OtherMakerDrivingIsNotBuiltIn", {"onReset"}, "onReset", 0x044f, 0xb66e, "Driving Force", HookResult::Handled,
       "Executed \": onReset\" for onReset"},
      {"FixedProduct", {}, "onReset", 0x9886, 0x0001, nullptr, HookResult::Handled,
       "Executed \"\" for onReset.9886.0001"},
      {"FixedProductOnly", {}, "onReset", 0x9886, 0x0002, nullptr, HookResult::None, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::config().clear();
    for (const auto& key : c.keys) qv::config().set(key, ": " + key);
    LogCapture log;
    EXPECT_EQ(run(c.event, c.vendorId, c.productId, c.productName), c.result);
    const auto executed = executedLines(log);
    if (c.executed)
      EXPECT_EQ(executed, std::vector<std::string>{c.executed});
    else
      EXPECT_TRUE(executed.empty());
  }
}

TEST_F(DeviceHooksTest, ValuesAreSubstitutedInOrderAndOutsideTextStaysLiteral) {
  LogCapture log;
  TempDir dir;
  const std::string out = dir / "out";
  qv::config().set("onBind", "printf '%s|' $DEVPATH$ $ADDRESS$ $VENDOR_ID$ $PRODUCT_ID$ $NICKNAME$ $CLIENT_ID$ > " + out);
  // The caller's values go in after the server's own, so a "$ADDRESS$" inside one stays as text.
  const std::string hostile = "it's \"$(touch " + (dir / "pwned") + ")\"; touch " + (dir / "pwned2") + " `x` $ADDRESS$";
  EXPECT_EQ(run("onBind", 0x4b8, 0x5, nullptr, {{"$NICKNAME$", hostile, true}, {"$CLIENT_ID$", "a b", true}}),
            HookResult::Handled);
  EXPECT_EQ(qvtest::readFile(out), "/sys/devices/pci0000:00/usb1/1-1|11|04b8|0005|" + hostile + "|a b|");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned2"));

  // Without a sysfs path $DEVPATH$ is left as it is.
  qv::config().set("onBind", "printf '%s' '$DEVPATH$' > " + out);
  EXPECT_EQ(run("onBind", 1, 2, nullptr, {}, nullptr, 11, nullptr, nullptr), HookResult::Handled);
  EXPECT_EQ(qvtest::readFile(out), "$DEVPATH$");
}

TEST_F(DeviceHooksTest, ExitStatusIsReportedAndContinueComesOnlyFromTheOperatorsText) {
  LogCapture log;
  struct Case {
    const char* command;
    std::vector<qv::Placeholder> variables;
    HookResult result;
    int status;
  } cases[] = {
      {"exit 0", {}, HookResult::Handled, 0},
      {"exit 2", {}, HookResult::Handled, 2},
      {"exit 7", {}, HookResult::Handled, 7},
      {"kill -9 $$", {}, HookResult::Handled, -1},
      {"exit 3 #continue", {}, HookResult::Continue, 3},
      {": $NICKNAME$", {{"$NICKNAME$", "#continue", true}}, HookResult::Handled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    qv::config().set("onChangeNickname", c.command);
    int status = 12345;
    EXPECT_EQ(run("onChangeNickname", 1, 2, nullptr, c.variables, &status), c.result);
    EXPECT_EQ(status, c.status);
  }
  const auto lines = log.lines();
  EXPECT_EQ(log.count("LOG_INFO Executed \"exit 3 #continue\" for onChangeNickname, continuing"), 1);
  EXPECT_EQ(log.count("LOG_INFO Executed \"exit 7\" for onChangeNickname"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("LOG_ERR Error ", 0) == 0 &&
                                   l.find("unhandled signal 0:9 running hook") != std::string::npos;
                          }),
            1);
}

TEST_F(DeviceHooksTest, ConfigurationWritesAreCarriedOutThroughUsbfs) {
  TempDir dir;
  const std::string target = dir / "bConfigurationValue";
  qvtest::FakeUsbfs usb;
  const std::string node = "/dev/bus/usb/001/002";
  usb.addDevice(node, qvtest::FakeUsbDevice{});
  auto record = std::make_unique<qv::DeviceRecord>();
  record->address = 11;
  record->fd = usb.open(node, O_RDWR);
  qv::deviceList().append(std::move(record));
  std::vector<std::uint8_t> descriptors(qv::kDescriptorsLength, 0);
  descriptors[17] = 3;  // bNumConfigurations

  struct Case {
    std::string command;
    const char* setConfiguration;  // the usbfs call expected, nullptr: none
    HookResult result;
    std::string logLine;
  } cases[] = {
      {"echo 2 > " + target, " 2", HookResult::Handled,
       "LOG_INFO Successfully remapped and executed \"echo 2 > " + target + "\""},
      {"cat $DEVPATH$/bNumConfigurations > " + target, " 3", HookResult::Handled,
       "LOG_INFO Successfully remapped and executed \"cat /sys/devices/pci0000:00/usb1/1-1/bNumConfigurations > " +
           target + "\""},
      {"echo '0' >" + target, " -1", HookResult::Handled, ""},
      {"echo\t\"4\" > " + target, " 4", HookResult::Handled, ""},
      {"printf 2 > " + target, nullptr, HookResult::Failed, "LOG_ERR Failed to remap set config parse (cat/echo 'printf')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    qv::config().set("onBind", c.command);
    LogCapture log;
    const std::size_t before = usb.calls().size();
    EXPECT_EQ(run("onBind", 1, 2, nullptr, {}, nullptr, 11, descriptors.data()), c.result);
    const auto calls = usb.calls();
    std::vector<std::string> configured;
    for (std::size_t i = before; i < calls.size(); ++i)
      if (calls[i].rfind("setConfiguration ", 0) == 0) configured.push_back(calls[i]);
    if (c.setConfiguration)
      EXPECT_EQ(configured, std::vector<std::string>{"setConfiguration " + node + c.setConfiguration});
    else
      EXPECT_TRUE(configured.empty());
    if (!c.logLine.empty()) {
      EXPECT_EQ(log.count(c.logLine), 1);
    }
    // No shell ran: the file the command names was never written.
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST_F(DeviceHooksTest, RemapFailuresAreReportedAsFailed) {
  LogCapture log;
  qvtest::FakeUsbfs usb;
  qv::config().set("onSetConfiguration", "echo 2 > /sys/bus/usb/devices/9-9/bConfigurationValue");
  // Address 99 is not registered: syncSetConfig finds no descriptor.
  EXPECT_EQ(run("onSetConfiguration", 1, 2, nullptr, {}, nullptr, 99), HookResult::Failed);
  EXPECT_EQ(log.count("LOG_ERR Call to syncSetConfig 2 Failed with err 19 (No such device)"), 1);

  // bNumConfigurations cannot be read without the descriptors.
  const char* command = "cat /sys/bus/usb/devices/9-9/bNumConfigurations > /sys/bus/usb/devices/9-9/bConfigurationValue";
  qv::config().set("onSetConfiguration", command);
  EXPECT_EQ(run("onSetConfiguration", 1, 2, nullptr, {}, nullptr, 99, nullptr), HookResult::Failed);
  EXPECT_EQ(log.count(std::string("LOG_ERR Failed to remap set config parse (") + command + ")"), 1);
  EXPECT_TRUE(executedLines(log).empty());
}

TEST_F(DeviceHooksTest, PowerCyclePortSwitchesThePortOffThenOn) {
  LogCapture log;
  const std::string hubNode = "/dev/bus/usb/001/002";
  struct Case {
    const char* name;
    std::uint16_t vendorId, productId;
    std::vector<std::string> keys;  // "key=command"
    bool cycled;
  } cases[] = {
      {"AnyProductOfVendor", 0x088e, 0x1234, {}, true},
      // The built-in hook comes before the vendor key; only the full key replaces it.
      {"VendorKeyDoesNotReplaceIt", 0x088e, 0x1234, {"onUnbind.088e=: vendor"}, true},
      {"FullKeyReplacesIt", 0x088e, 0x1234, {"onUnbind.088e.1234=: full"}, false},
      {"FixedProductA", 0x1677, 0x0054, {}, true},
      {"FixedProductB", 0x110a, 0x0407, {}, true},
      {"OtherProduct", 0x1677, 0x0055, {}, false},
      {"OperatorCommandAnyCase", 0x1234, 0x5678, {"onUnbind=Power_Cycle_Port"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::config().clear();
    for (const auto& kv : c.keys) {
      const auto eq = kv.find('=');
      qv::config().set(kv.substr(0, eq), kv.substr(eq + 1));
    }
    qvtest::FakeUsbfs usb;
    usb.addDevice(hubNode, qvtest::FakeUsbDevice{});
    auto hub = std::make_unique<qv::DeviceRecord>();
    hub->address = 11;
    hub->fd = usb.open(hubNode, O_RDWR);
    qv::deviceList().append(std::move(hub));
    auto device = std::make_unique<qv::DeviceRecord>();
    device->address = 114;
    device->parentAddress = 11;
    device->port = 4;
    qv::deviceList().append(std::move(device));

    const HookResult result = run("onUnbind", c.vendorId, c.productId, nullptr, {}, nullptr, 114);
    std::vector<std::pair<int, int>> power;  // request, port
    for (const auto& control : usb.controls())
      if (control.request.requestType == 0x23 && control.request.value == 8)
        power.emplace_back(control.request.request, control.request.index);
    if (c.cycled) {
      EXPECT_EQ(result, HookResult::Handled);
      // CLEAR_FEATURE then SET_FEATURE of PORT_POWER on port 4.
      EXPECT_EQ(power, (std::vector<std::pair<int, int>>{{1, 4}, {3, 4}}));
    } else {
      EXPECT_TRUE(power.empty());
    }
    qv::deviceList().clearFree();
    qv::clearPortMemory();
  }
}

}  // namespace
