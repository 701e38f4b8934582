// The device requests on the scripted usbfs: the control operations with their hooks and retries,
// streams, and the refusals a request gets before it can reach the device (inconsistent lengths, a
// connection that does not hold the device, a spent transfer budget).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "net/dispatch.hpp"
#include "relay_fixture.hpp"
#include "sharing/device_hooks.hpp"
#include "sharing/transfer_budget.hpp"

namespace {

using namespace std::chrono_literals;
using qv::MessageType;
using qvtest::Bytes;
using qvtest::eventually;
using qvtest::Fields;
using qvtest::replyStatus;
using qvtest::pattern;

using DeviceRequests = qvtest::RelayTest;

const std::vector<std::string> kReleaseAll = {
    "releaseInterface 0", "releaseInterface 1", "releaseInterface 2", "releaseInterface 3",
    "releaseInterface 4", "releaseInterface 5", "releaseInterface 6", "releaseInterface 7"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(DeviceRequests, ResetGivesTheOperatorsHookItsSayFirst) {
  const auto reset = concat(kReleaseAll, {"reset", "disconnectClaim 0", "disconnectClaim 1"});
  struct Case {
    const char* name;
    const char* hook;  // onReset, nullptr: none
    std::vector<int> resetErrors;
    std::int32_t result;
    std::vector<std::string> calls;
    const char* logLine;
  } cases[] = {
      {"NoHook", nullptr, {}, 0, reset, nullptr},
      {"HookContinues", "true #continue", {}, 0, reset, "LOG_INFO Executed \"true #continue\" for onReset, continuing"},
      // Handled by the hook: the device is left alone.
      {"HookHandles", "true", {}, 1, {}, "LOG_INFO Executed \"true\" for onReset"},
      {"HookFails", "printf 1 > /nowhere/bConfigurationValue", {}, -1, {}, nullptr},
      {"BusyOnce", nullptr, {EBUSY}, 0,
       concat(kReleaseAll, {"reset", "reset", "disconnectClaim 0", "disconnectClaim 1"}),
       "LOG_INFO Resetting device 11 but it was busy, trying again in 1 sec"},
      {"BusyTwice", nullptr, {EBUSY, EBUSY}, -EBUSY,
       concat(kReleaseAll, {"reset", "reset", "disconnectClaim 0", "disconnectClaim 1"}), nullptr},
      {"Fails", nullptr, {ENODEV}, -ENODEV, reset, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::config().remove("onReset");
    if (c.hook) qv::config().set("onReset", c.hook);
    fusb_.device(node()).errors["reset"] = c.resetErrors;
    const std::size_t before = fusb_.calls().size();
    sendRequest(request(MessageType::ResetDevice, Fields()));
    EXPECT_EQ(replyStatus(reply(MessageType::ResetReply)), c.result);
    EXPECT_EQ(callsSince(before), c.calls);
    if (c.logLine) {
      EXPECT_EQ(log_.count(c.logLine), 1) << log_.text();
    }
  }
}

TEST_F(DeviceRequests, OperationsRunInArrivalOrderWithTransfers) {
  const std::size_t before = fusb_.calls().size();
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 64)));
  sendRequest(request(MessageType::ResetDevice, Fields()));
  EXPECT_EQ(replyStatus(reply(MessageType::ResetReply)), 0);
  const auto calls = callsSince(before);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "submitUrb 129");
  ASSERT_TRUE(fusb_.completeUrb(pending(1)[0], 0, 64));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 64);
}

TEST_F(DeviceRequests, ResetAndRestoreSelectsConfigurationAndAlternateSettings) {
  const auto reset = concat(kReleaseAll, {"reset", "disconnectClaim 0", "disconnectClaim 1"});
  struct Case {
    const char* name;
    std::uint8_t configuration;
    Bytes alternates;
    std::vector<int> setInterfaceErrors;
    std::int32_t result;
    std::vector<std::string> calls;
  } cases[] = {
      {"InterfacesOnly", 0, {1, 2}, {}, 0, concat(reset, {"setInterface 0 1", "setInterface 1 2"})},
      {"Configuration", 2, {3}, {}, 0,
       concat(concat(reset, kReleaseAll), {"setConfiguration 2", "disconnectClaim 0", "disconnectClaim 1",
                                           "setInterface 0 3"})},
      {"FirstFailureEnds", 0, {1, 2, 3}, {0, EINVAL}, -EINVAL,
       concat(reset, {"setInterface 0 1", "setInterface 1 2"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fusb_.device(node()).errors["setInterface"] = c.setInterfaceErrors;
    const std::size_t before = fusb_.calls().size();
    sendRequest(request(MessageType::ResetAndRestore,
                        Fields().u8(c.configuration).u8(unsigned(c.alternates.size())).raw(c.alternates)));
    EXPECT_EQ(replyStatus(reply(MessageType::ResetReply)), c.result);
    EXPECT_EQ(callsSince(before), c.calls);
  }
}

TEST_F(DeviceRequests, EndpointOperationsAnswerTheirResults) {
  struct Case {
    const char* name;
    MessageType type, replyType;
    const char* hookKey;
    const char* hook;
    std::vector<int> errors;  // of the endpoint ioctl
    std::int32_t result;
    std::vector<std::string> calls;
  } cases[] = {
      {"ResetEndpoint", MessageType::ResetEndpoint, MessageType::ResetEndpointReply, nullptr, nullptr, {}, 0,
       {"resetEndpoint 130"}},
      {"ResetEndpointFails", MessageType::ResetEndpoint, MessageType::ResetEndpointReply, nullptr, nullptr, {EPIPE},
       -1, {"resetEndpoint 130"}},
      {"ResetEndpointHandled", MessageType::ResetEndpoint, MessageType::ResetEndpointReply, "onResetEp", "true", {}, 1,
       {}},
      {"ClearHalt", MessageType::ClearHalt, MessageType::ClearHaltReply, nullptr, nullptr, {}, 0, {"clearHalt 130"}},
      {"ClearHaltFails", MessageType::ClearHalt, MessageType::ClearHaltReply, nullptr, nullptr, {EPIPE}, -1,
       {"clearHalt 130"}},
      {"ClearHaltContinues", MessageType::ClearHalt, MessageType::ClearHaltReply, "onClearHalt", ": #continue", {}, 0,
       {"clearHalt 130"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::config().remove("onResetEp");
    qv::config().remove("onClearHalt");
    if (c.hookKey) qv::config().set(c.hookKey, c.hook);
    fusb_.device(node()).errors["resetEndpoint"] = c.errors;
    fusb_.device(node()).errors["clearHalt"] = c.errors;
    const std::size_t before = fusb_.calls().size();
    sendRequest(request(c.type, Fields().u32(0x82)));
    EXPECT_EQ(replyStatus(reply(c.replyType)), c.result);
    EXPECT_EQ(callsSince(before), c.calls);
  }
}

TEST_F(DeviceRequests, StreamsAreAllocatedAndFreedOnTheirEndpoints) {
  sendRequest(request(MessageType::AllocStreams, Fields().u32(4).u32(2).u8(0x81).u8(0x02)));
  EXPECT_EQ(replyStatus(reply(MessageType::AllocStreamsReply)), 4);
  sendRequest(request(MessageType::FreeStreams, Fields().u32(0).u32(2).u8(0x81).u8(0x02)));
  EXPECT_EQ(replyStatus(reply(MessageType::FreeStreamsReply)), 0);
  EXPECT_EQ(countCalls("allocStreams " + node() + " 4 129 2"), 1u);
  EXPECT_EQ(countCalls("freeStreams " + node() + " 129 2"), 1u);
  // The protocol reports a failed stream request as -1.
  fusb_.device(node()).errors["allocStreams"] = {EINVAL};
  sendRequest(request(MessageType::AllocStreams, Fields().u32(4).u32(1).u8(0x81)));
  EXPECT_EQ(replyStatus(reply(MessageType::AllocStreamsReply)), -1);

  // A stream transfer is a bulk URB on its stream; stream 0 is a plain bulk transfer.
  for (std::uint32_t stream : {5u, 0u}) {
    SCOPED_TRACE(stream);
    sendRequest(request(MessageType::StreamTransfer, bulk(0x81, 1024, 0, stream)));
    auto urbs = pending(1);
    EXPECT_EQ(urbs[0]->type, USBDEVFS_URB_TYPE_BULK);
    EXPECT_EQ(urbs[0]->stream_id, stream);
    ASSERT_TRUE(fusb_.completeUrb(urbs[0], 0, 1024));
    const Bytes reply19 = reply(MessageType::BulkReply);
    EXPECT_EQ(replyStatus(reply19), 1024);
    EXPECT_EQ(reply19.size(), 37u + 1024);
  }
}

TEST_F(DeviceRequests, ASetConfigurationRemapDoesNotReenterItsOwnHook) {
  const std::string remap = "echo 2 > " + sysfsPath_ + "/bConfigurationValue";
  qv::config().set("onSetConfiguration", remap);
  const std::size_t before = fusb_.calls().size();
  // The hook handles the change by selecting configuration 2 itself, once.
  EXPECT_EQ(qv::syncSetConfig(kAddress, 3), 1);
  const auto calls = callsSince(before);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "setConfiguration 2"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "setConfiguration 3"), 0);
  EXPECT_EQ(log_.count("LOG_INFO Successfully remapped and executed \"" + remap + "\""), 1);

  // A remap from another event is a configuration change like any other: the hook is asked.
  qv::config().set("onSetConfiguration", ": #continue");
  qv::config().set("onBind", remap);
  EXPECT_EQ(qv::runDeviceHook("onBind", 0x1234, 0x5678, nullptr, sysfsPath_.c_str(), kAddress, nullptr, {}),
            qv::HookResult::Handled);
  EXPECT_EQ(log_.count("LOG_INFO Executed \": #continue\" for onSetConfiguration, continuing"), 1) << log_.text();
  EXPECT_EQ(countCalls("setConfiguration " + node() + " 2"), 2u);
}

TEST_F(DeviceRequests, InconsistentRequestsAreRefusedBeforeReachingTheDevice) {
  std::vector<std::uint32_t> hundred(3, 100);
  struct Case {
    const char* name;
    MessageType type, replyType;
    Fields payload;
    const char* what;
  } cases[] = {
      {"BulkOutDataShort", MessageType::BulkTransfer, MessageType::BulkReply, bulk(0x02, 100, 0, 3, pattern(50)),
       "bulk transfer"},
      {"BulkHeaderShort", MessageType::BulkTransfer, MessageType::BulkReply, Fields().u32(0x81).u8(0), "bulk transfer"},
      {"BulkInTooLong", MessageType::BulkTransfer, MessageType::BulkReply, bulk(0x81, 52428801), "bulk transfer"},
      // The reply of an IN transfer at the limit would not fit in one message.
      {"BulkInReplyTooLong", MessageType::BulkTransfer, MessageType::BulkReply, bulk(0x81, 52428800), "bulk transfer"},
      {"BulkInHuge", MessageType::BulkTransfer, MessageType::BulkReply, bulk(0x81, 0xffffffff), "bulk transfer"},
      {"BulkTypeIso", MessageType::BulkTransfer, MessageType::BulkReply, bulk(0x81, 64, 0, 0), "bulk transfer"},
      {"StreamOutDataShort", MessageType::StreamTransfer, MessageType::BulkReply, bulk(0x02, 10, 0, 1, pattern(9)),
       "bulk stream transfer"},
      {"ControlOutDataShort", MessageType::ControlTransfer, MessageType::ControlReply,
       control(0x40, 1, 0, 0, 10, pattern(4)), "control transfer"},
      {"ControlSetupShort", MessageType::ControlTransfer, MessageType::ControlReply,
       Fields().u32(0).u32(0).u8(0x80).u8(6), "control transfer"},
      {"IsoTableShort", MessageType::IsoTransfer, MessageType::IsoReply,
       Fields().u32(0x83).u8(0).u32(200).u32(0).u32(5).u32(100).u32(0).u32(0), "isochronous transfer"},
      {"IsoCountHuge", MessageType::IsoTransfer, MessageType::IsoReply,
       Fields().u32(0x83).u8(0).u32(200).u32(0).u32(0x20000000), "isochronous transfer"},
      {"IsoOutDataShort", MessageType::IsoTransfer, MessageType::IsoReply, iso(0x03, hundred, 300, pattern(100)),
       "isochronous transfer"},
      {"IsoInPacketsPastTotal", MessageType::IsoTransfer, MessageType::IsoReply, iso(0x83, hundred, 200),
       "isochronous transfer"},
      {"IsoOutPacketsPastTotal", MessageType::IsoPackedTransfer, MessageType::IsoPackedReply,
       iso(0x03, hundred, 200, pattern(200)), "packed isochronous transfer"},
      {"IsoInTooLong", MessageType::IsoTransfer, MessageType::IsoReply, iso(0x83, {100}, 52428800),
       "isochronous transfer"},
      {"StreamsTooManyEndpoints", MessageType::AllocStreams, MessageType::AllocStreamsReply,
       Fields().u32(4).u32(31).raw(Bytes(31, 0x81)), "allocate streams"},
      {"StreamsEndpointsShort", MessageType::AllocStreams, MessageType::AllocStreamsReply,
       Fields().u32(4).u32(4).u8(0x81).u8(0x82), "allocate streams"},
      {"FreeStreamsEndpointsShort", MessageType::FreeStreams, MessageType::FreeStreamsReply,
       Fields().u32(0).u32(5).u8(0x81), "free streams"},
      {"RestoreTooManyInterfaces", MessageType::ResetAndRestore, MessageType::ResetReply,
       Fields().u8(1).u8(17).raw(Bytes(17, 0)), "reset and restore"},
      {"RestoreAlternatesShort", MessageType::ResetAndRestore, MessageType::ResetReply,
       Fields().u8(1).u8(3).u8(0), "reset and restore"},
      {"ClearHaltShort", MessageType::ClearHalt, MessageType::ClearHaltReply, Fields().u16(0x81), "clear halt"},
  };
  const std::size_t callsBefore = fusb_.calls().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "LOG_WARNING Malformed " + std::string(c.what) + " request from connection " +
                             std::to_string(holder_);
    const int linesBefore = log_.count(line);
    sendRequest(request(c.type, c.payload));
    const Bytes refused = reply(c.replyType);
    EXPECT_EQ(replyStatus(refused), -EINVAL);
    EXPECT_EQ(log_.count(line), linesBefore + 1) << log_.text();
  }
  EXPECT_EQ(callsSince(callsBefore), std::vector<std::string>{}) << "a refused request reached the device";
  EXPECT_EQ(qv::transferBytesReserved(holder_), 0u);

  // The server goes on serving.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x02, 3, 0, 3, pattern(3))));
  ASSERT_TRUE(fusb_.completeUrb(pending(1)[0], 0, 3));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 3);
}

TEST_F(DeviceRequests, OnlyTheHolderReachesTheDevice) {
  int otherPeer = -1;
  const std::uint16_t other = connect(&otherPeer);
  struct Case {
    const char* name;
    MessageType type, replyType;
    Fields payload;
  } cases[] = {
      {"Bulk", MessageType::BulkTransfer, MessageType::BulkReply, bulk(0x81, 512)},
      {"Stream", MessageType::StreamTransfer, MessageType::BulkReply, bulk(0x81, 512, 0, 3)},
      {"Control", MessageType::ControlTransfer, MessageType::ControlReply, control(0x00, 9, 1, 0, 0)},
      {"Iso", MessageType::IsoTransfer, MessageType::IsoReply, iso(0x83, {10}, 10)},
      {"IsoPacked", MessageType::IsoPackedTransfer, MessageType::IsoPackedReply, iso(0x83, {10}, 10)},
      {"Reset", MessageType::ResetDevice, MessageType::ResetReply, Fields()},
      {"ClearHalt", MessageType::ClearHalt, MessageType::ClearHaltReply, Fields().u32(0x81)},
      {"ResetEndpoint", MessageType::ResetEndpoint, MessageType::ResetEndpointReply, Fields().u32(0x81)},
      {"Abort", MessageType::AbortEndpoint, MessageType::AbortEndpointReply, Fields().u32(0x81)},
      {"ResetPipe", MessageType::ResetPipe, MessageType::ResetPipeReply, Fields().u32(0x81)},
      {"Restore", MessageType::ResetAndRestore, MessageType::ResetReply, Fields().u8(0).u8(0)},
      {"AllocStreams", MessageType::AllocStreams, MessageType::AllocStreamsReply, Fields().u32(4).u32(1).u8(0x81)},
      {"FreeStreams", MessageType::FreeStreams, MessageType::FreeStreamsReply, Fields().u32(0).u32(1).u8(0x81)},
  };
  const std::size_t before = fusb_.calls().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(otherPeer, request(c.type, c.payload));
    auto refused = receive(otherPeer, c.replyType);
    ASSERT_TRUE(refused);
    EXPECT_EQ(replyStatus(*refused), -ENODEV);
  }
  EXPECT_EQ(callsSince(before), std::vector<std::string>{});
  EXPECT_EQ(qv::transferBytesReserved(other), 0u);
}

TEST_F(DeviceRequests, ADeviceWithoutAWorkerIsAnsweredAsGone) {
  // Held, but not (or no longer) a registered device: the operation cannot be queued.
  hold(holder_, 99);
  sendRequest(request(MessageType::ClearHalt, Fields().u32(0x81), 99));
  EXPECT_EQ(replyStatus(reply(MessageType::ClearHaltReply)), -ENODEV);
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 4096), 99));
  const Bytes reply19 = reply(MessageType::BulkReply);
  EXPECT_EQ(replyStatus(reply19), -ENODEV);
  EXPECT_TRUE(eventually([&] { return qv::transferBytesReserved(holder_) == 0; }));
}

TEST_F(DeviceRequests, TheBudgetBoundsWhatAConnectionCanMakeTheServerHold) {
  // Most of the budget is taken by transfers that are still open.
  std::optional<qv::TransferBudget> open = qv::TransferBudget::reserve(holder_, qv::kTransferBudgetLimit - 1000);
  ASSERT_TRUE(open);
  EXPECT_FALSE(qv::TransferBudget::reserve(holder_, 1001));

  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 2000)));
  const Bytes refused = reply(MessageType::BulkReply);
  EXPECT_EQ(replyStatus(refused), -ENOMEM);
  EXPECT_EQ(refused.size(), 37u);
  EXPECT_EQ(log_.count("LOG_WARNING Connection " + std::to_string(holder_) + " already waits for " +
                       std::to_string(qv::kTransferBudgetLimit - 1000) + " bytes of transfers, refusing 2004 more"),
            1)
      << log_.text();
  sendRequest(request(MessageType::ControlTransfer, control(0x80, 6, 0x0100, 0, 1000)));
  EXPECT_EQ(replyStatus(reply(MessageType::ControlReply)), -ENOMEM);
  EXPECT_EQ(countCalls("submitUrb"), 0u);

  // What fits goes through and gives its share back when answered; OUT data do not count.
  sendRequest(request(MessageType::BulkTransfer, bulk(0x81, 500)));
  auto urbs = pending(1);
  EXPECT_EQ(qv::transferBytesReserved(holder_), qv::kTransferBudgetLimit - 1000 + 504);
  sendRequest(request(MessageType::BulkTransfer, bulk(0x02, 5000, 0, 3, pattern(5000))));
  urbs = pending(2);
  for (auto* urb : urbs) ASSERT_TRUE(fusb_.completeUrb(urb, 0, urb->buffer_length));
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 500);
  EXPECT_EQ(replyStatus(reply(MessageType::BulkReply)), 5000);
  EXPECT_EQ(qv::transferBytesReserved(holder_), qv::kTransferBudgetLimit - 1000);
  open.reset();
  EXPECT_EQ(qv::transferBytesReserved(holder_), 0u);
}

// The reply of a large IN transfer is allocated when the request arrives; when that fails the
// client is told so and the server goes on. Run in a child process whose address space is capped
// just above what it uses, so the allocation fails for real.
TEST(DeviceRequestMemory, AReplyThatCannotBeAllocatedIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves the address space this test caps";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    qv::setLogStream(stderr, false);
    qv::registerHandlers();
    auto binding = std::make_unique<qv::Binding>();
    binding->connectionId = 7;
    binding->deviceAddress = 11;
    qv::bindingList().append(std::move(binding));
    qv::MessagePtr request = std::make_unique<qv::Message>(MessageType::BulkTransfer, 13);
    request->setAddress(11);
    std::memcpy(request->payload(), qvtest::RelayTest::bulk(0x81, 40 << 20).bytes.data(), 13);
    const std::string status = qvtest::readFile("/proc/self/status");
    const rlim_t used = std::stoull(status.substr(status.find("VmSize:") + 7)) * 1024;
    const rlimit cap = {used + (16 << 20), used + (16 << 20)};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
    const bool done = qv::handlerFor(qv::wire(MessageType::BulkTransfer))(7, request);
    _exit(done && request ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "Error 12 allocating a reply of 41943044 bytes for connection 7");
#endif
}

TEST(TransferBudget, ReservationsAreCountedPerConnectionUntilReleased) {
  constexpr std::uint16_t a = 901, b = 902;
  auto first = qv::TransferBudget::reserve(a, qv::kTransferBudgetLimit / 2);
  auto second = qv::TransferBudget::reserve(a, qv::kTransferBudgetLimit / 2);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(qv::TransferBudget::reserve(a, 1));
  EXPECT_TRUE(qv::TransferBudget::reserve(b, qv::kTransferBudgetLimit));  // released at once
  EXPECT_EQ(qv::transferBytesReserved(b), 0u);
  // Moving a reservation does not count it twice, nor release it.
  qv::TransferBudget moved = std::move(*first);
  first.reset();
  EXPECT_EQ(qv::transferBytesReserved(a), qv::kTransferBudgetLimit);
  moved.release();
  moved.release();
  EXPECT_EQ(qv::transferBytesReserved(a), qv::kTransferBudgetLimit / 2);
  EXPECT_FALSE(qv::TransferBudget::reserve(a, qv::kTransferBudgetLimit / 2 + 1));
  second.reset();
  EXPECT_EQ(qv::transferBytesReserved(a), 0u);
}

}  // namespace
