// usb_session: one client session of a qvusbd server, driven line by line, so that an appliance
// test can hold a binding across many transfers. Each command line on stdin is answered by one
// JSON object on one line of stdout; the session stays open until "quit" or the end of input.
//
//   usb_session HOST:PORT [NAME]
//
// First line out: {"ready":true,"serverSerial":...} or {"ready":false,"error":...} (exit 2).
// Numbers are decimal or 0x-hex, HEX is hex digits in pairs, LIST is comma-separated numbers.
// Every command takes --timeout MS (default 10000) for its answer.
//
//   bind ADDR                       result, speed, names, descriptors and endpoints
//   unbind ADDR                     the unbind notice's value
//   kick ADDR                       an unbind request for a device another client holds; the
//                                   holder gets the notice, so this answers once it is sent
//   list                            the device list: address, state, holder
//   password ADDR TEXT              a device password for the next bind
//   control ADDR TYPE REQ VALUE INDEX LENGTH [HEX]
//   bulk ADDR EP LENGTH|HEX [--interrupt]      LENGTH for IN endpoints, HEX for OUT
//   stream ADDR EP STREAM LENGTH|HEX
//   iso ADDR EP LIST [HEX] [--packed]          LIST: the packet lengths
//   scsi ADDR CDBHEX in LENGTH | out HEX | none
//                                   a Bulk-Only command: wrapper, data, status sent together
//   reset ADDR | restore ADDR CONFIG LIST
//   clear-halt|reset-endpoint|abort|reset-pipe ADDR EP
//   alloc-streams ADDR COUNT LIST | free-streams ADDR LIST
//   time-bound ADDR | time-idle ADDR
//   wait-notice [--type T] [--address A] [--state S]
//                                   the next unbind notice (7), text (24) or device state (16)
//                                   that fits, kept ones first
//   flush                           drops everything received and not yet asked for
//   quit
//
// Answers carry "ok":true, or "ok":false with "error" ("timed out", "closed", "malformed" or a
// usage text). Transfers answer "status", "actual" and, for IN, "data" (hex).

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bulk_only.hpp"
#include "cli_text.hpp"
#include "client.hpp"
#include "device_use.hpp"
#include "transfer_text.hpp"

namespace {

using qv::MessageType;
using Bytes = std::vector<uint8_t>;

constexpr int kIdlePollMs = 200;  // how often an idle session reads, so that pings get answered

struct UsageError {
  std::string text;
};

class Json {
 public:
  Json& add(const std::string& key, const std::string& rawValue) {
    body_ += (body_.empty() ? "" : ",") + qvusb::jsonString(key) + ":" + rawValue;
    return *this;
  }
  Json& text(const std::string& key, const std::string& value) { return add(key, qvusb::jsonString(value)); }
  Json& number(const std::string& key, long long value) { return add(key, std::to_string(value)); }
  Json& flag(const std::string& key, bool value) { return add(key, value ? "true" : "false"); }
  std::string str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

std::string failure(const std::string& error) { return Json().flag("ok", false).text("error", error).str(); }

std::string whyText(qvusb::NoAnswer why) {
  return why == qvusb::NoAnswer::Closed ? "closed" : why == qvusb::NoAnswer::Malformed ? "malformed" : "timed out";
}

struct Command {
  std::vector<std::string> args;
  std::map<std::string, std::string> options;  // --name VALUE, or --name alone ("")
  int timeoutMs = 10000;

  const std::string& arg(std::size_t i) const {
    if (i >= args.size()) throw UsageError{"missing argument " + std::to_string(i)};
    return args[i];
  }
  uint32_t number(std::size_t i, uint32_t max = 0xffffffffu) const {
    auto n = qvusb::parseNumber(arg(i), max);
    if (!n) throw UsageError{"not a number: " + arg(i)};
    return *n;
  }
  Bytes hex(std::size_t i) const {
    auto b = qvusb::parseHex(arg(i));
    if (!b) throw UsageError{"not hex: " + arg(i)};
    return *b;
  }
  std::vector<uint32_t> list(std::size_t i) const {
    std::vector<uint32_t> out;
    std::stringstream in(arg(i));
    for (std::string item; std::getline(in, item, ',');) {
      auto n = qvusb::parseNumber(item, 0xffffffffu);
      if (!n) throw UsageError{"not a list of numbers: " + arg(i)};
      out.push_back(*n);
    }
    return out;
  }
  bool has(const std::string& option) const { return options.count(option) != 0; }
};

Command parse(const std::string& line) {
  Command c;
  std::stringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].rfind("--", 0) != 0) {
      c.args.push_back(words[i]);
      continue;
    }
    const bool valued = words[i] == "--timeout" || words[i] == "--type" || words[i] == "--address" ||
                        words[i] == "--state";
    if (valued && i + 1 >= words.size()) throw UsageError{words[i] + " needs a value"};
    const std::string name = words[i];
    c.options[name] = valued ? words[++i] : "";
  }
  if (c.has("--timeout")) {
    auto ms = qvusb::parseNumber(c.options["--timeout"], 3600000);
    if (!ms) throw UsageError{"--timeout takes milliseconds"};
    c.timeoutMs = int(*ms);
  }
  return c;
}

std::string endpointJson(const qvusb::Endpoint& e) {
  return Json()
      .number("interface", e.interfaceNumber)
      .number("alternateSetting", e.alternateSetting)
      .number("interfaceClass", e.interfaceClass)
      .number("interfaceSubClass", e.interfaceSubClass)
      .number("interfaceProtocol", e.interfaceProtocol)
      .number("address", e.address)
      .number("attributes", e.attributes)
      .number("maxPacketSize", e.maxPacketSize)
      .number("interval", e.interval)
      .number("maxStreamsExponent", e.maxStreamsExponent)
      .number("pipeId", e.pipeId)
      .str();
}

// The device descriptor and the first configuration: what of the block is described.
std::span<const uint8_t> describedPart(const Bytes& block) {
  std::size_t length = std::min<std::size_t>(block.size(), 18);
  if (block.size() >= 22 && block[19] == 2) length = std::min<std::size_t>(block.size(), 18 + qv::readLe16(&block[20]));
  return std::span<const uint8_t>(block.data(), length);
}

void addTransfer(Json& j, const qvusb::TransferResult& r, bool in) {
  j.number("status", r.status).number("actual", r.actual);
  if (in) j.text("data", qvusb::hexString(r.data));
}

std::string transferJson(const qvusb::TransferResult& r, bool in) {
  Json j;
  j.flag("ok", true);
  addTransfer(j, r, in);
  if (!r.packets.empty()) {
    j.number("errorCount", r.errorCount).number("startFrame", r.startFrame);
    std::string packets = "[";
    for (std::size_t i = 0; i < r.packets.size(); ++i) {
      const auto& p = r.packets[i];
      Json pj;
      pj.number("length", p.length).number("actual", p.actual).number("status", p.status);
      if (in) pj.text("data", qvusb::hexString(p.data));
      packets += (i ? "," : "") + pj.str();
    }
    j.add("packets", packets + "]");
  }
  return j.str();
}

class Session {
 public:
  explicit Session(qvusb::Connection& c) : c_(c) {}

  std::string run(const Command& cmd) {
    const std::string& verb = cmd.arg(0);
    if (verb == "bind") return bind(cmd);
    if (verb == "unbind") {
      auto notice = qvusb::unbindDevice(c_, cmd.number(1), cmd.timeoutMs);
      if (!notice) return failure(c_.closed() ? "closed" : "timed out");
      return Json().flag("ok", true).number("notice", *notice).str();
    }
    if (verb == "kick") {
      auto request = qvusb::makeRequest(MessageType::UnbindRequest, nullptr, 0);
      request->setAddress(cmd.number(1));
      if (!c_.send(*request)) return failure("closed");
      return Json().flag("ok", true).str();
    }
    if (verb == "list") return list(cmd);
    if (verb == "password") {
      if (!c_.setDevicePassword(cmd.number(1), cmd.arg(2), cmd.timeoutMs)) return failure("timed out");
      return Json().flag("ok", true).str();
    }
    if (verb == "control") {
      qvusb::ControlSetup setup{uint8_t(cmd.number(2, 0xff)), uint8_t(cmd.number(3, 0xff)),
                                uint16_t(cmd.number(4, 0xffff)), uint16_t(cmd.number(5, 0xffff)),
                                uint16_t(cmd.number(6, 0xffff))};
      const Bytes out = cmd.args.size() > 7 ? cmd.hex(7) : Bytes{};
      return doTransfer(qvusb::controlRequest(cmd.number(1), setup, out), setup.in(), cmd);
    }
    if (verb == "bulk" || verb == "stream") {
      const bool stream = verb == "stream";
      const uint8_t endpoint = uint8_t(cmd.number(2, 0xff));
      const bool in = endpoint & 0x80;
      const std::size_t dataArg = stream ? 4 : 3;
      const Bytes out = in ? Bytes{} : cmd.hex(dataArg);
      const uint32_t length = in ? cmd.number(dataArg) : 0;
      auto r = stream ? qvusb::streamRequest(cmd.number(1), endpoint, cmd.number(3), out, length)
                      : qvusb::bulkRequest(cmd.number(1), endpoint, out, length,
                                           cmd.has("--interrupt") ? qvusb::kUrbInterrupt : qvusb::kUrbBulk);
      return doTransfer(r, in, cmd);
    }
    if (verb == "iso") {
      const uint8_t endpoint = uint8_t(cmd.number(2, 0xff));
      const Bytes out = cmd.args.size() > 4 ? cmd.hex(4) : Bytes{};
      return doTransfer(qvusb::isoRequest(cmd.number(1), endpoint, cmd.list(3), out, cmd.has("--packed")),
                        endpoint & 0x80, cmd);
    }
    if (verb == "scsi") return scsi(cmd);
    if (verb == "reset") return value(qvusb::resetRequest(cmd.number(1)), cmd);
    if (verb == "restore") {
      Bytes alternates;
      for (uint32_t a : cmd.list(3)) alternates.push_back(uint8_t(a));
      return value(qvusb::resetAndRestoreRequest(cmd.number(1), uint8_t(cmd.number(2, 0xff)), alternates), cmd);
    }
    static const std::map<std::string, MessageType> kEndpointOps = {{"clear-halt", MessageType::ClearHalt},
                                                                    {"reset-endpoint", MessageType::ResetEndpoint},
                                                                    {"abort", MessageType::AbortEndpoint},
                                                                    {"reset-pipe", MessageType::ResetPipe}};
    if (auto op = kEndpointOps.find(verb); op != kEndpointOps.end())
      return value(qvusb::endpointRequest(op->second, cmd.number(1), uint8_t(cmd.number(2, 0xff))), cmd);
    if (verb == "alloc-streams" || verb == "free-streams") {
      const bool alloc = verb == "alloc-streams";
      Bytes endpoints;
      for (uint32_t e : cmd.list(alloc ? 3 : 2)) endpoints.push_back(uint8_t(e));
      return value(alloc ? qvusb::allocStreamsRequest(cmd.number(1), cmd.number(2), endpoints)
                         : qvusb::freeStreamsRequest(cmd.number(1), endpoints),
                   cmd);
    }
    if (verb == "time-bound") return value(qvusb::timeBoundRequest(cmd.number(1)), cmd);
    if (verb == "time-idle") return value(qvusb::timeIdleRequest(cmd.number(1)), cmd);
    if (verb == "wait-notice") return waitNotice(cmd);
    if (verb == "flush") {
      int dropped = 0;
      while (c_.receive(0)) ++dropped;
      return Json().flag("ok", true).number("dropped", dropped).str();
    }
    throw UsageError{"unknown command " + verb};
  }

  // Reads what has arrived, so that pings are answered while the test does other things.
  void idle() { c_.receiveMatching([](const qv::Message&) { return false; }, 0); }

 private:
  std::string bind(const Command& cmd) {
    auto r = qvusb::bindDevice(c_, cmd.number(1), cmd.timeoutMs);
    if (!r) return failure(c_.closed() ? "closed" : "timed out");
    std::string endpoints = "[";
    const auto list = qvusb::endpointsOf(r->descriptors);
    // The Bulk-Only endpoints are remembered for scsi.
    if (auto pipes = qvusb::bulkOnlyEndpoints(list)) endpoints_[r->address] = *pipes;
    for (std::size_t i = 0; i < list.size(); ++i) endpoints += (i ? "," : "") + endpointJson(list[i]);
    return Json()
        .flag("ok", true)
        .number("address", r->address)
        .number("result", r->result)
        .text("resultName", qvusb::bindResultName(r->result))
        .number("speed", r->speed)
        .text("product", r->product)
        .text("serial", r->serial)
        .text("serverSerial", r->serverSerial)
        .text("descriptors", qvusb::hexString(describedPart(r->descriptors)))
        .add("endpoints", endpoints + "]")
        .str();
  }

  std::string list(const Command& cmd) {
    auto devices = c_.listDevices(cmd.timeoutMs);
    if (!devices) return failure("timed out");
    std::string out = "[";
    for (std::size_t i = 0; i < devices->size(); ++i) out += (i ? "," : "") + descriptionJson((*devices)[i]);
    return Json().flag("ok", true).add("devices", out + "]").str();
  }

  static std::string descriptionJson(const qvusb::DeviceDescription& d) {
    return Json()
        .number("address", d.address)
        .number("state", d.state)
        .text("clientName", d.clientName)
        .text("clientHost", d.clientHost)
        .text("serial", d.serial)
        .str();
  }

  std::string doTransfer(const qvusb::Request& r, bool in, const Command& cmd) {
    qvusb::NoAnswer why = qvusb::NoAnswer::TimedOut;
    auto result = qvusb::transfer(c_, r, cmd.timeoutMs, &why);
    if (!result) return failure(whyText(why));
    return transferJson(*result, in);
  }

  std::string value(const qvusb::Request& r, const Command& cmd) {
    qvusb::NoAnswer why = qvusb::NoAnswer::TimedOut;
    auto v = qvusb::requestValue(c_, r, cmd.timeoutMs, &why);
    if (!v) return failure(whyText(why));
    return Json().flag("ok", true).number("value", *v).str();
  }

  std::string scsi(const Command& cmd) {
    const uint32_t address = cmd.number(1);
    const Bytes cdb = cmd.hex(2);
    const std::string& direction = cmd.arg(3);
    uint32_t inLength = 0;
    Bytes out;
    if (direction == "in")
      inLength = cmd.number(4);
    else if (direction == "out")
      out = cmd.hex(4);
    else if (direction != "none")
      throw UsageError{"scsi: the direction is in, out or none"};
    auto pipes = endpoints_.find(address);
    if (pipes == endpoints_.end()) throw UsageError{"scsi: bind the device first (its endpoints come with the bind)"};
    qvusb::NoAnswer why = qvusb::NoAnswer::TimedOut;
    auto o = qvusb::scsiCommand(c_, address, pipes->second, ++tag_, cdb, inLength, out, cmd.timeoutMs, &why);
    if (!o) return failure(whyText(why));
    Json wrapper, data, status;
    addTransfer(wrapper, o->wrapper, false);
    addTransfer(data, o->data, inLength > 0);
    addTransfer(status, o->status, true);
    Json j;
    j.flag("ok", true).flag("passed", o->passed()).add("wrapper", wrapper.str()).add("data", data.str()).add("status", status.str());
    if (o->commandStatus)
      j.add("csw", Json()
                       .number("tag", o->commandStatus->tag)
                       .number("residue", o->commandStatus->residue)
                       .number("status", o->commandStatus->status)
                       .flag("tagMatches", o->commandStatus->tag == tag_)
                       .str());
    return j.str();
  }

  std::string waitNotice(const Command& cmd) {
    auto wanted = [&](const qv::Message& m) {
      if (!m.is(MessageType::UnbindNotice) && !m.is(MessageType::ErrorText) && !m.is(MessageType::DeviceDescription))
        return false;
      if (cmd.has("--type") && m.type() != qvusb::parseNumber(cmd.options.at("--type"), 0xff)) return false;
      if (cmd.has("--address") && m.address() != qvusb::parseNumber(cmd.options.at("--address"), 0xffffffffu)) {
        auto d = qvusb::parseDeviceDescription(m);  // descriptions name their device in the payload
        if (!d || d->address != qvusb::parseNumber(cmd.options.at("--address"), 0xffffffffu)) return false;
      }
      if (cmd.has("--state")) {
        auto d = qvusb::parseDeviceDescription(m);
        if (!d || d->state != qvusb::parseNumber(cmd.options.at("--state"), 0xff)) return false;
      }
      return true;
    };
    auto m = c_.receiveMatching(wanted, cmd.timeoutMs);
    if (!m) return failure(c_.closed() ? "closed" : "timed out");
    Json j;
    j.flag("ok", true).number("type", m->type()).number("address", m->address());
    if (auto notice = qvusb::parseUnbindNotice(*m)) j.number("value", *notice);
    if (auto text = qvusb::parseNotice(*m)) j.text("text", *text);
    if (auto d = qvusb::parseDeviceDescription(*m)) j.add("description", descriptionJson(*d));
    return j.str();
  }

 private:
  qvusb::Connection& c_;
  std::map<uint32_t, qvusb::BulkOnlyEndpoints> endpoints_;  // by device address
  uint32_t tag_ = 0x5100;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: usb_session HOST:PORT [NAME]\n");
    return 1;
  }
  auto target = qvusb::parseTarget(argv[1]);
  std::string error = "cannot read " + std::string(argv[1]);
  std::unique_ptr<qvusb::Connection> c;
  if (target) c = qvusb::Connection::connect(target->host, target->port ? target->port : 7575, nullptr, &error);
  qvusb::Hello hello;
  hello.clientName = argc > 2 ? argv[2] : "usb_session";
  std::optional<qvusb::ServerInfo> info;
  if (c) {
    c->setAutoLiveness(true);
    info = c->hello(hello);
    if (!info) error = "no server information";
  }
  if (!info) {
    std::printf("%s\n", Json().flag("ready", false).text("error", error).str().c_str());
    return 2;
  }
  std::printf("%s\n", Json().flag("ready", true).text("serverSerial", info->serial).str().c_str());
  std::fflush(stdout);

  Session session(*c);
  std::string pending;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, kIdlePollMs) <= 0) {
      session.idle();
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) return 0;
    pending.append(buffer, std::size_t(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::string answer;
      try {
        Command cmd = parse(line);
        if (cmd.args.empty()) continue;
        if (cmd.args[0] == "quit") return 0;
        answer = session.run(cmd);
      } catch (const UsageError& e) {
        answer = failure(e.text);
      }
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
    }
  }
}
