// relay_read: reads a USB mass storage device through a qvusbd server for a while and reports the
// throughput: the relayed counterpart of usb_baseline's storage mode, run beside it on the same
// stick (bench/run-appliance).
//
//   relay_read --server HOST[:PORT] --device ADDRESS [--seconds S] [--command-size N] [--json]
//
// It binds the device, clears the unit attention its capture reset leaves, asks READ CAPACITY(10),
// then issues READ(10) commands of --command-size bytes (default 1 MiB) from block 0 on, wrapping
// at the end of the medium, until S seconds (default 5) have passed; then it unbinds. Each command
// is the wrapper and the data request sent together and the status asked for after the data, so a
// command costs two round trips to the server. The clock runs from the first READ(10) to the last
// status; binding and the capacity query are outside it. Every status must pass and every block
// must start with its own number (the appliance's stick image carries it), else it fails.
//
// Output is one line; with --json
//   {"bytes":N,"seconds":S,"mbytes_per_s":R,"commands":N,"command_size":N,"device":A}
// where MB is 10^6 bytes. Exit status: 0 done, 1 usage, 2 no server or a refused bind, 3 a
// command that failed or did not read back the stick's pattern.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bulk_only.hpp"
#include "cli_text.hpp"
#include "client.hpp"
#include "device_use.hpp"
#include "transfer_text.hpp"

namespace {

constexpr int kUsageExit = 1, kSetupExit = 2, kReadExit = 3;
constexpr int kAnswerMs = 30000;
constexpr uint32_t kBlock = 512;

const char kUsage[] =
    "usage: relay_read --server HOST[:PORT] --device ADDRESS [--seconds S] [--command-size N] [--json]\n";

struct Options {
  std::string server;
  uint32_t device = 0;
  int seconds = 5;
  uint32_t commandSize = 1 << 20;
  bool json = false;
};

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "relay_read: %s\n", message.c_str());
  return status;
}

class Reader {
 public:
  Reader(qvusb::Connection& c, uint32_t address, qvusb::BulkOnlyEndpoints endpoints)
      : c_(c), address_(address), endpoints_(endpoints) {}

  // One command; nullopt when it got no answer or did not pass.
  std::optional<qvusb::ScsiOutcome> command(const std::vector<uint8_t>& cdb, uint32_t inLength) {
    qvusb::NoAnswer why = qvusb::NoAnswer::TimedOut;
    auto o = qvusb::scsiCommand(c_, address_, endpoints_, ++tag_, cdb, inLength, {}, kAnswerMs, &why);
    if (!o) {
      problem_ = why == qvusb::NoAnswer::Closed ? "the server closed the connection" : "no answer within 30 s";
      return std::nullopt;
    }
    if (!o->passed()) {
      problem_ = "the command did not pass (transfer statuses " + std::to_string(o->wrapper.status) + ", " +
                 std::to_string(o->data.status) + ", " + std::to_string(o->status.status) + "; CSW status " +
                 (o->commandStatus ? std::to_string(o->commandStatus->status) : std::string("missing")) + ")";
      return std::nullopt;
    }
    return o;
  }
  const std::string& problem() const { return problem_; }

 private:
  qvusb::Connection& c_;
  uint32_t address_;
  qvusb::BulkOnlyEndpoints endpoints_;
  uint32_t tag_ = 0;
  std::string problem_;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    auto v = value();
    if (!v) return std::nullopt;
    if (arg == "--server") {
      o.server = *v;
    } else if (arg == "--device") {
      auto n = qvusb::parseNumber(*v, 0xffffffffu);
      if (!n || !*n) return std::nullopt;
      o.device = *n;
    } else if (arg == "--seconds") {
      auto n = qvusb::parseNumber(*v, 3600);
      if (!n || !*n) return std::nullopt;
      o.seconds = int(*n);
    } else if (arg == "--command-size") {
      // A whole number of blocks that one READ(10) can ask for.
      auto n = qvusb::parseNumber(*v, 0xffff * kBlock);
      if (!n || !*n || *n % kBlock) return std::nullopt;
      o.commandSize = *n;
    } else {
      return std::nullopt;
    }
  }
  if (o.server.empty() || !o.device) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) return fail(kUsageExit, std::string("cannot read the arguments\n") + kUsage);
  const Options& o = *options;
  auto target = qvusb::parseTarget(o.server);
  if (!target) return fail(kUsageExit, "cannot read the server address " + o.server);

  std::string error;
  auto c = qvusb::Connection::connect(target->host, target->port ? target->port : 7575, nullptr, &error);
  if (!c) return fail(kSetupExit, error);
  c->setAutoLiveness(true);
  qvusb::Hello hello;
  hello.clientName = "relay_read";
  if (!c->hello(hello)) return fail(kSetupExit, "no server information from " + c->describePeer());
  auto bound = qvusb::bindDevice(*c, o.device, kAnswerMs);
  if (!bound) return fail(kSetupExit, "no bind answer for device " + std::to_string(o.device));
  if (!bound->bound()) return fail(kSetupExit, "bind refused: " + qvusb::bindResultText(bound->result));
  auto endpoints = qvusb::bulkOnlyEndpoints(qvusb::endpointsOf(bound->descriptors));
  if (!endpoints) return fail(kSetupExit, "device " + std::to_string(o.device) + " has no Bulk-Only interface");

  Reader reader(*c, o.device, *endpoints);
  int status = 0;
  uint64_t bytes = 0, commands = 0;
  double seconds = 0;
  // The capture reset leaves a unit attention, which the first TEST UNIT READY reports and
  // REQUEST SENSE clears.
  bool ready = false;
  for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
    ready = reader.command(qvusb::testUnitReadyCommand(), 0).has_value();
    if (!ready) reader.command({0x03, 0, 0, 0, 18, 0}, 18);
  }
  auto capacity = ready ? reader.command(qvusb::readCapacityCommand(), 8) : std::nullopt;
  if (!capacity || capacity->data.actual != 8) {
    status = fail(kReadExit, "the device is not ready: " + reader.problem());
  } else {
    const uint8_t* d = capacity->data.data.data();
    const uint64_t blocks = (uint64_t(d[0]) << 24 | uint64_t(d[1]) << 16 | uint64_t(d[2]) << 8 | d[3]) + 1;
    const uint32_t perCommand = o.commandSize / kBlock;
    if (blocks < perCommand) {
      status = fail(kUsageExit, "the medium holds fewer blocks than one command reads");
    } else {
      using Clock = std::chrono::steady_clock;
      const auto start = Clock::now();
      const auto end = start + std::chrono::seconds(o.seconds);
      uint32_t block = 0;
      while (Clock::now() < end) {
        if (block + perCommand > blocks) block = 0;
        auto r = reader.command(qvusb::read10Command(block, uint16_t(perCommand)), o.commandSize);
        if (!r || r->data.actual != o.commandSize) {
          status = fail(kReadExit, "READ(10) at block " + std::to_string(block) + ": " +
                                       (r ? "short data" : reader.problem()));
          break;
        }
        for (uint32_t i = 0; i < perCommand; ++i) {
          const uint8_t* at = r->data.data.data() + std::size_t(i) * kBlock;
          if (uint32_t(at[0] | at[1] << 8 | at[2] << 16 | uint32_t(at[3]) << 24) != block + i) {
            status = fail(kReadExit, "block " + std::to_string(block + i) + " does not carry its number");
            break;
          }
        }
        if (status) break;
        bytes += o.commandSize;
        ++commands;
        block += perCommand;
      }
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  if (!qvusb::unbindDevice(*c, o.device, kAnswerMs) && !status)
    status = fail(kReadExit, "no unbind notice for device " + std::to_string(o.device));
  if (status) return status;

  const double rate = seconds > 0 ? double(bytes) / seconds / 1e6 : 0;
  if (o.json)
    std::printf("{\"bytes\":%llu,\"seconds\":%.6f,\"mbytes_per_s\":%.3f,\"commands\":%llu,\"command_size\":%u,"
                "\"device\":%u}\n",
                static_cast<unsigned long long>(bytes), seconds, rate, static_cast<unsigned long long>(commands),
                o.commandSize, o.device);
  else
    std::printf("relay_read device %u via %s: %llu bytes in %.6f s, %.3f MB/s, %llu READ(10) of %u bytes\n", o.device,
                c->describePeer().c_str(), static_cast<unsigned long long>(bytes), seconds, rate,
                static_cast<unsigned long long>(commands), o.commandSize);
  return 0;
}
