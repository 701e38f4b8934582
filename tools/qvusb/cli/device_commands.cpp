// The `qvusb` commands that use a device: `bind` holds one until interrupted; `control`, `read`
// and `write` bind, make one transfer and unbind. A refused bind, a failed transfer and a binding
// lost to another client or to the server each have an exit status of their own.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "cli_text.hpp"
#include "device_use.hpp"
#include "net/framing.hpp"
#include "transfer_text.hpp"
#include "command.hpp"
#include "usb/usb_constants.hpp"

namespace qvtool {
namespace {

using qv::MessageType;

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

constexpr int kPollMs = 100;  // how often a waiting bind looks at the stop flag
// The largest read whose answer (header, result, data) fits one message.
constexpr uint32_t kMaxReadLength = uint32_t(qv::kMaxMessageLength - qv::kHeaderLength - 4);

struct Arity {
  const char* command;
  std::size_t least, most;
};
constexpr Arity kCommands[] = {{"bind", 1, 1}, {"control", 6, 7}, {"read", 3, 3}, {"write", 2, 3}};

void printJson(const std::string& object) {
  std::printf("%s\n", object.c_str());
  std::fflush(stdout);
}


// The endpoint argument of read and write: a number 1 to 15, or the address with the IN bit as it
// must be for the command.
std::optional<uint8_t> endpointOf(const Options& o) {
  auto n = qvusb::parseNumber(o.args[1], 0xff);
  if (!n) return std::nullopt;
  const bool read = o.command == "read";
  const uint8_t number = uint8_t(*n & 0x0f);
  if (number == 0 || (*n & 0x70) || ((*n & qv::kUsbDirIn) && !read)) return std::nullopt;
  return uint8_t(number | (read ? qv::kUsbDirIn : 0));
}

std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string boundJson(const qvusb::BindReply& r) {
  return "{\"event\":\"bound\",\"address\":" + std::to_string(r.address) + ",\"result\":" + std::to_string(r.result) +
         ",\"speed\":" + qvusb::jsonString(qvusb::speedName(r.speed)) + ",\"product\":" + qvusb::jsonString(r.product) +
         ",\"serial\":" + qvusb::jsonString(r.serial) + ",\"serverSerial\":" + qvusb::jsonString(r.serverSerial) + "}";
}

// Binds the device; kOk, or the exit status of a refusal or a missing answer.
int bind(qvusb::Connection& c, const Options& o, uint32_t address, qvusb::BindReply* reply) {
  auto r = qvusb::bindDevice(c, address, o.timeoutMs);
  if (!r) {
    if (auto late = c.receiveMatching([](const qv::Message& m) { return m.is(MessageType::BindReply); }, 0))
      std::fprintf(stderr, "qvusb: received a malformed %s\n", qvusb::describeMessage(*late).c_str());
    return noAnswer(c, "bind answer for device " + std::to_string(address), o.timeoutMs);
  }
  if (!r->bound()) {
    if (o.json)
      printJson("{\"event\":\"refused\",\"address\":" + std::to_string(address) + ",\"result\":" +
                std::to_string(r->result) + ",\"resultName\":" + qvusb::jsonString(qvusb::bindResultName(r->result)) +
                "}");
    std::fprintf(stderr, "qvusb: bind refused: %s\n", qvusb::bindResultText(r->result).c_str());
    return kBindRefused;
  }
  *reply = std::move(*r);
  return kOk;
}

// What a notice about the held device means: the exit status to end with, or nullopt to go on.
std::optional<int> onNotice(const qv::Message& m, const Options& o, uint32_t address) {
  if (auto text = qvusb::parseNotice(m)) {
    std::fprintf(stderr, "qvusb: the server says: %s\n", qvusb::printable(*text).c_str());
    return std::nullopt;
  }
  auto value = qvusb::parseUnbindNotice(m);
  if (!value || m.address() != address) return std::nullopt;
  const bool kicked = *value == qv::kUnbindNoticeKicked;
  if (o.json)
    printJson(std::string("{\"event\":\"") + (kicked ? "kicked" : "unbound") + "\",\"address\":" +
              std::to_string(address) + ",\"notice\":" + std::to_string(*value) + "}");
  else if (kicked)
    std::printf("Device %u was taken by another client\n", address);
  else
    std::printf("Device %u was unbound by the server (notice %u)\n", address, *value);
  std::fflush(stdout);
  return kBindingLost;
}

int unbindAtTheEnd(qvusb::Connection& c, const Options& o, uint32_t address) {
  auto notice = qvusb::unbindDevice(c, address, o.timeoutMs);
  if (!notice) return noAnswer(c, "unbind notice for device " + std::to_string(address), o.timeoutMs);
  if (*notice != qv::kUnbindNoticeUnbound) {
    std::fprintf(stderr, "qvusb: device %u was %s before it could be unbound\n", address,
                 *notice == qv::kUnbindNoticeKicked ? "taken by another client" : "unbound by the server");
    return kBindingLost;
  }
  return kOk;
}

}  // namespace

namespace device {

int holdBinding(qvusb::Connection& c, const Options& o) {
  const auto resolved = resolveDevice(c, o, selectorOf(o));
  if (resolved.status != kOk) return resolved.status;
  const uint32_t address = resolved.address;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  qvusb::BindReply reply;
  if (int status = bind(c, o, address, &reply); status != kOk) return status;
  if (o.json)
    printJson(boundJson(reply));
  else
    std::printf("Bound device %u (%s, serial %s, %s speed) on %s; Ctrl-C unbinds it\n", address,
                qvusb::printable(reply.product).c_str(), reply.serial.empty() ? "none" : qvusb::printable(reply.serial).c_str(),
                qvusb::speedName(reply.speed).c_str(), c.describePeer().c_str());
  std::fflush(stdout);

  while (!stopRequested) {
    auto m = c.receive(kPollMs);
    if (!m) {
      if (!c.closed()) continue;
      std::fprintf(stderr, "qvusb: %s closed the connection\n", c.describePeer().c_str());
      return kNoAnswer;
    }
    if (auto status = onNotice(*m, o, address)) return *status;
  }
  if (int status = unbindAtTheEnd(c, o, address); status != kOk) return status;
  if (o.json)
    printJson("{\"event\":\"unbound\",\"address\":" + std::to_string(address) + ",\"notice\":1}");
  else
    std::printf("Unbound device %u\n", address);
  return kOk;
}

// Prints a transfer's outcome; the exit status.
static int report(const Options& o, const std::string& what, const qvusb::TransferResult& r, bool in) {
  if (r.status < 0) {
    if (o.json)
      printJson("{\"ok\":false,\"command\":" + qvusb::jsonString(o.command) + ",\"status\":" +
                std::to_string(r.status) + ",\"error\":" + qvusb::jsonString(std::strerror(-r.status)) + "}");
    std::fprintf(stderr, "qvusb: %s failed: %s\n", what.c_str(), qvusb::statusText(r.status).c_str());
    return kTransferFailed;
  }
  if (!o.outputFile.empty()) {
    std::ofstream out(o.outputFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(r.data.data()), std::streamsize(r.data.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "qvusb: cannot write %s: %s\n", o.outputFile.c_str(), std::strerror(errno));
      return kUsage;
    }
  }
  if (o.json) {
    std::string fields = ",\"status\":0,\"actual\":" + std::to_string(r.actual);
    if (in && o.outputFile.empty()) fields += ",\"data\":\"" + qvusb::hexString(r.data) + "\"";
    printJson("{\"ok\":true,\"command\":" + qvusb::jsonString(o.command) + fields + "}");
  } else if (!in) {
    std::printf("%s: %u bytes sent\n", what.c_str(), r.actual);
  } else if (!o.outputFile.empty()) {
    std::printf("%s: %u bytes written to %s\n", what.c_str(), r.actual, o.outputFile.c_str());
  } else if (r.data.empty()) {
    std::printf("%s: no data\n", what.c_str());
  } else {
    std::fputs(qvusb::hexDump(r.data).c_str(), stdout);
  }
  return kOk;
}

int oneTransfer(qvusb::Connection& c, const Options& o) {
  const auto resolved = resolveDevice(c, o, selectorOf(o));
  if (resolved.status != kOk) return resolved.status;
  const uint32_t address = resolved.address;
  qvusb::Request request;
  std::string what;
  bool in = false;
  char endpointText[8];
  if (o.command == "control") {
    qvusb::ControlSetup setup;
    setup.requestType = uint8_t(*qvusb::parseNumber(o.args[1], 0xff));
    setup.request = uint8_t(*qvusb::parseNumber(o.args[2], 0xff));
    setup.value = uint16_t(*qvusb::parseNumber(o.args[3], 0xffff));
    setup.index = uint16_t(*qvusb::parseNumber(o.args[4], 0xffff));
    setup.length = uint16_t(*qvusb::parseNumber(o.args[5], 0xffff));
    const auto data = o.args.size() > 6 ? *qvusb::parseHex(o.args[6]) : std::vector<uint8_t>{};
    in = setup.in();
    request = qvusb::controlRequest(address, setup, data);
    what = "control transfer to device " + std::to_string(address);
  } else {
    const uint8_t endpoint = *endpointOf(o);
    std::snprintf(endpointText, sizeof endpointText, "0x%02x", endpoint);
    in = o.command == "read";
    std::vector<uint8_t> data;
    if (!in) {
      if (o.inputFile.empty()) {
        data = *qvusb::parseHex(o.args[2]);
      } else if (auto file = readFile(o.inputFile)) {
        data = std::move(*file);
      } else {
        std::fprintf(stderr, "qvusb: cannot read %s: %s\n", o.inputFile.c_str(), std::strerror(errno));
        return kUsage;
      }
    }
    const uint32_t length = in ? *qvusb::parseNumber(o.args[2], kMaxReadLength) : 0;
    request = qvusb::bulkRequest(address, endpoint, data, length);
    what = std::string(in ? "read from endpoint " : "write to endpoint ") + endpointText + " of device " +
           std::to_string(address);
  }

  qvusb::BindReply reply;
  if (int status = bind(c, o, address, &reply); status != kOk) return status;
  qvusb::NoAnswer why = qvusb::NoAnswer::TimedOut;
  auto result = qvusb::transfer(c, request, o.timeoutMs, &why);
  if (!result) {
    if (why == qvusb::NoAnswer::Malformed) {
      std::fprintf(stderr, "qvusb: the answer to the %s does not fit its request\n", what.c_str());
      return kNoAnswer;
    }
    return noAnswer(c, "answer to the " + what, o.timeoutMs);
  }
  const int reported = report(o, what, *result, in);
  const int unbound = unbindAtTheEnd(c, o, address);
  return reported != kOk ? reported : unbound;
}

std::optional<std::string> check(const Options& o) {
  const auto& a = o.args;
  if (!o.outputFile.empty() && o.command != "read") return std::string("-o belongs to read");
  if (!o.inputFile.empty() && o.command != "write") return std::string("-i belongs to write");
  for (const auto& c : kCommands) {
    if (o.command != c.command) continue;
    std::size_t least = c.least, most = c.most;
    if (o.command == "write") least = most = o.inputFile.empty() ? 3 : 2;
    if (a.size() < least || a.size() > most)
      return o.command + " takes " +
             (o.command == "bind"      ? "DEVICE"
              : o.command == "control" ? "DEVICE bmRequestType bRequest wValue wIndex wLength [HEXDATA]"
              : o.command == "read"    ? "DEVICE ENDPOINT LENGTH [-o FILE]"
                                       : "DEVICE ENDPOINT HEXDATA, or DEVICE ENDPOINT -i FILE");
  }
  if (auto problem = selectorProblem(o)) return problem;
  if (o.command == "control") {
    static const struct {
      const char* name;
      uint32_t max;
    } kFields[] = {{"bmRequestType", 0xff}, {"bRequest", 0xff}, {"wValue", 0xffff}, {"wIndex", 0xffff},
                   {"wLength", 0xffff}};
    for (std::size_t i = 0; i < 5; ++i)
      if (!qvusb::parseNumber(a[i + 1], kFields[i].max))
        return std::string("control: ") + kFields[i].name + " " + a[i + 1] + " is not a number up to " +
               std::to_string(kFields[i].max);
    const bool in = *qvusb::parseNumber(a[1], 0xff) & qv::kUsbDirIn;
    const uint32_t length = *qvusb::parseNumber(a[5], 0xffff);
    if (in && a.size() > 6) return std::string("control: an IN request (bmRequestType bit 7 set) takes no data");
    if (!in) {
      auto data = a.size() > 6 ? qvusb::parseHex(a[6]) : std::vector<uint8_t>{};
      if (!data) return std::string("control: the data must be hex digits in pairs");
      if (data->size() != length)
        return "control: wLength " + std::to_string(length) + " but " + std::to_string(data->size()) + " data bytes";
    }
  }
  if (o.command == "read" || o.command == "write") {
    if (!endpointOf(o))
      return o.command + ": " + a[1] + " is not an " + (o.command == "read" ? "IN" : "OUT") +
             " endpoint (a number from 1 to 15" + (o.command == "read" ? ", or 0x81 to 0x8f)" : ")");
    if (o.command == "read" && !qvusb::parseNumber(a[2], kMaxReadLength))
      return "read: LENGTH " + a[2] + " is not a byte count the protocol can carry";
    if (o.command == "write" && o.inputFile.empty() && !qvusb::parseHex(a[2]))
      return std::string("write: the data must be hex digits in pairs");
  }
  return std::nullopt;
}

}  // namespace device
}  // namespace qvtool
