// `qvusb attach --persist DEVICE...`: one process keeps several devices attached. Each device
// has a keeper thread with its own session, so a device that is pulled, kicked or refused leaves
// the others alone; what a keeper does next comes from its PersistentDevice (persistent_attach.hpp),
// and this file only performs the steps: open a session, list, bind (after an unbind with
// --take), attach to a vhci port, hold, and let go.
//
// Every end of an attachment detaches its vhci port first, so the kernel fails the URBs still
// pending at once (the readers see EIO or ENODEV, never data of another attachment) and no
// process waits on a device that is not coming back; the next attachment is a new port.
//
// The main thread only waits: SIGINT, SIGTERM and SIGHUP stop every keeper (each detaches and
// unbinds what it holds), SIGUSR1 makes it look for the detach requests of `qvusb detach`. It
// ends with 0, or with 8 as soon as a keeper finds that this machine cannot attach.

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "attach_notes.hpp"
#include "attachment.hpp"
#include "cli_text.hpp"
#include "command.hpp"
#include "device_text.hpp"
#include "device_use.hpp"
#include "persistent_attach.hpp"
#include "selector.hpp"
#include "transfer_text.hpp"
#include "vhci_host.hpp"

namespace qvtool {
namespace {

using namespace std::chrono_literals;
using qvusb::PersistState;
using qvusb::PersistStep;
using qvusb::Transition;

volatile sig_atomic_t stopSignal = 0, detachAsked = 0;
void onStop(int signal) { stopSignal = signal; }
void onDetach(int) { detachAsked = 1; }

// The transition lines of every keeper, whole lines at a time.
class Reporter {
 public:
  explicit Reporter(bool json) : json_(json) {}
  void line(const std::string& text, const std::string& event, const std::string& fields) {
    std::lock_guard<std::mutex> hold(lock_);
    if (json_)
      std::printf("{\"event\":%s,\"time\":%s%s}\n", qvusb::jsonString(event).c_str(),
                  qvusb::jsonString(qvusb::noteTime(std::time(nullptr))).c_str(), fields.c_str());
    else
      std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex lock_;
  bool json_;
};

struct Shared {
  const Options& o;
  qvusb::VhciHost host;
  qvusb::AttachNotes notes;
  Reporter out;
  std::atomic<bool> stop{false};
  std::atomic<int> fatal{0};  // kLocalSetup once this machine cannot attach
};

class Keeper {
 public:
  Keeper(Shared& shared, int index, qvusb::DeviceSelector selector)
      : shared_(shared), selector_(std::move(selector)), device_(policy(shared.o)) {
    note_.pid = long(::getpid());
    note_.index = index;
    note_.selector = selector_.text;
  }
  ~Keeper() { join(); }

  void start() { thread_ = std::thread([this] { run(); }); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void requestDetach() { detach_ = true; }
  bool done() const { return done_; }
  bool givenUp() const { return device_.state() == PersistState::GivenUp; }
  const qvusb::AttachNote& note() const { return note_; }

 private:
  static qvusb::PersistPolicy policy(const Options& o) {
    qvusb::PersistPolicy p;
    p.take = o.take;
    p.retryRefused = o.retryRefused;
    if (o.retryMaxMs) p.retryMax = std::chrono::milliseconds(o.retryMaxMs);
    return p;
  }

  bool stopping() const { return shared_.stop || detach_ || shared_.fatal; }

  // False when the keeper is to stop meanwhile.
  bool pause(std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!stopping()) {
      if (std::chrono::steady_clock::now() >= until) return true;
      ::usleep(50 * 1000);
    }
    return false;
  }

  void run() {
    pthread_setname_np(pthread_self(), ("keep" + std::to_string(note_.index)).c_str());
    // A --server name is looked up again by every openSession, so it is what the note keeps
    // until a session says where it went.
    target_ = shared_.o.serverName.empty() ? shared_.o.host + ":" + std::to_string(shared_.o.port)
                                           : shared_.o.serverName;
    note_.server = target_;
    note_.state = "waiting";
    note_.since = std::time(nullptr);
    shared_.notes.write(note_);
    Transition t = device_.start();
    while (!stopping()) {
      if (t.report) report(t);
      if (t.next == PersistStep::Stop || !pause(t.delay)) break;
      switch (t.next) {
        case PersistStep::Connect: t = connect(); break;
        case PersistStep::Look: t = look(); break;
        case PersistStep::Bind: t = bind(false); break;
        case PersistStep::Take: t = bind(true); break;
        case PersistStep::Hold: t = hold(); break;
        case PersistStep::Stop: break;
      }
    }
    if (link_) {
      letGo(true);
    } else if (detach_) {
      shared_.out.line("detached " + selector_.text + ": it was not attached", "detached",
                       ",\"selector\":" + qvusb::jsonString(selector_.text));
    }
    session_ = Session{};
    shared_.notes.remove(note_);
    done_ = true;
  }

  std::string server() const { return note_.server; }

  void report(const Transition& t) {
    const std::string sel = qvusb::jsonString(selector_.text);
    if (t.state == PersistState::Attached) {
      const char* word = t.reattached ? "re-attached" : "attached";
      shared_.out.line(std::string(word) + " " + selector_.text + ": device " + std::to_string(seen_.address) + " (" +
                           qvusb::printable(reply_.product) + ", " + qvusb::speedName(reply_.speed) + " speed) from " +
                           server() + " on vhci port " + std::to_string(note_.port),
                       word,
                       ",\"selector\":" + sel + ",\"server\":" + qvusb::jsonString(server()) + ",\"address\":" +
                           std::to_string(seen_.address) + ",\"product\":" + qvusb::jsonString(reply_.product) +
                           ",\"port\":" + std::to_string(note_.port));
    } else {
      const std::string word = qvusb::persistStateName(t.state);
      shared_.out.line(word + " " + selector_.text + ": " + t.why, word,
                       ",\"selector\":" + sel + ",\"server\":" + qvusb::jsonString(server()) +
                           ",\"why\":" + qvusb::jsonString(t.why));
    }
    if (t.state == PersistState::GivenUp) return;
    const std::string state = t.state == PersistState::Attached ? "attached"
                              : t.state == PersistState::Lost   ? "lost"
                                                                : "waiting";
    if (state != note_.state) note_.since = std::time(nullptr);
    note_.state = state;
    shared_.notes.write(note_);
  }

  Transition connect() {
    session_ = openSession(shared_.o);
    if (!session_.connection) {
      const std::string why = session_.status == kNoAnswer  ? " did not answer the hello"
                              : session_.status == kRefused ? " refused the session"
                                                            : " cannot be reached";
      return device_.connectFailed("the server " + target_ + why);
    }
    note_.server = session_.connection->describePeer();
    return device_.connected();
  }

  Transition look() {
    qvusb::Connection& c = *session_.connection;
    auto devices = c.listDevices(shared_.o.timeoutMs);
    if (!devices) {
      const std::string why = c.closed() ? server() + " closed the connection" : "no device list from " + server();
      session_ = Session{};
      return device_.lookFailed(why);
    }
    const auto found = qvusb::matchingDevices(selector_, *devices);
    qvusb::Sighting s;
    if (found.size() > 1) {
      s.kind = qvusb::Sighting::Kind::Several;
      for (const auto& d : found) s.detail += (s.detail.empty() ? "  " : "\n  ") + qvusb::printable(qvusb::candidateLine(d));
    } else if (found.size() == 1) {
      seen_ = found[0];
      s.address = seen_.address;
      s.kind = qvusb::isHeld(seen_) ? qvusb::Sighting::Kind::Held : qvusb::Sighting::Kind::Free;
      if (s.kind == qvusb::Sighting::Kind::Held) s.detail = qvusb::holderAddress(seen_);
    }
    return device_.sighted(s);
  }

  // A failure of this machine: the device goes back and the whole process ends with 8.
  Transition cannotAttach(const std::string& why) {
    std::fprintf(stderr, "qvusb: %s\n", why.c_str());
    qvusb::unbindDevice(*session_.connection, seen_.address, shared_.o.timeoutMs);
    shared_.fatal = kLocalSetup;
    Transition t;
    t.next = PersistStep::Stop;
    return t;
  }

  Transition bind(bool take) {
    qvusb::Connection& c = *session_.connection;
    const int timeout = shared_.o.timeoutMs;
    auto reply = take ? attach::bindTaking(c, seen_.address, timeout) : qvusb::bindDevice(c, seen_.address, timeout);
    if (!reply) {
      session_ = Session{};
      return device_.bindUnanswered();
    }
    if (!reply->bound()) return device_.bindRefused(reply->result, qvusb::bindResultText(reply->result));
    reply_ = std::move(*reply);
    const int speed = qvusb::kernelSpeed(reply_.speed);
    if (speed == 0)
      return cannotAttach("the server reports speed code " + std::to_string(reply_.speed) +
                          ", which vhci_hcd has no port for");
    int pair[2];
    std::string error;
    if (qvusb::vhciSocketPair(pair, &error) != 0) return cannotAttach(error);
    const int port = shared_.host.attach(pair[1], seen_.address, speed, &error);
    ::close(pair[1]);  // the kernel holds its own reference once attached
    if (port < 0) {
      ::close(pair[0]);
      return cannotAttach("cannot attach to vhci_hcd: " + error);
    }
    kernelFd_ = pair[0];
    note_.port = port;
    note_.devid = seen_.address;
    note_.address = seen_.address;
    note_.vendorId = seen_.vendorId;
    note_.productId = seen_.productId;
    note_.serial = reply_.serial.empty() ? seen_.serial : reply_.serial;
    note_.nickname = seen_.nickname;
    note_.product = reply_.product;
    link_ = startAttachment(c, seen_.address, reply_.descriptors, kernelFd_, !shared_.o.noReadahead);
    return device_.attached();
  }

  // Detaches the port (which fails the kernel's pending URBs), stops the traffic thread and,
  // when asked, gives the device back to the server.
  void letGo(bool unbind) {
    if (link_->end() == AttachEnd::None) link_->finish(AttachEnd::Signal);
    const int port = note_.port;
    const int detached = shared_.host.detach(port);
    link_->stop();
    ::close(kernelFd_);
    kernelFd_ = -1;
    note_.port = -1;
    note_.devid = 0;
    if (detached < 0 && detached != -EINVAL)
      std::fprintf(stderr, "qvusb: detaching vhci port %d: %s\n", port, std::strerror(-detached));
    const bool ours = link_->end() == AttachEnd::Signal;
    link_.reset();
    if (!unbind) return;
    auto notice = qvusb::unbindDevice(*session_.connection, seen_.address, shared_.o.timeoutMs);
    if (ours)
      shared_.out.line("detached " + selector_.text + ": vhci port " + std::to_string(port) +
                           (notice && *notice == qv::kUnbindNoticeUnbound ? " and unbound the device" : ""),
                       "detached", ",\"selector\":" + qvusb::jsonString(selector_.text) + ",\"port\":" + std::to_string(port));
  }

  Transition hold() {
    while (!stopping() && link_->end() == AttachEnd::None) {
      link_->watch();
      ::usleep(50 * 1000);
    }
    if (link_->end() == AttachEnd::None) {
      Transition t;  // stopped: run() lets go
      t.next = PersistStep::Stop;
      t.state = PersistState::Attached;
      return t;
    }
    const AttachEnd end = link_->end();
    const std::string why = link_->endText();
    // A broken kernel stream leaves the binding with us: give it back before binding anew.
    letGo(end == AttachEnd::KernelClosed || end == AttachEnd::KernelBroken);
    session_ = Session{};
    switch (end) {
      case AttachEnd::Unbound: return device_.ended(qvusb::Loss::Unplugged, why);
      case AttachEnd::Kicked: return device_.ended(qvusb::Loss::Kicked, why);
      case AttachEnd::KernelClosed:
      case AttachEnd::KernelBroken: return device_.ended(qvusb::Loss::KernelEnded, why);
      default: return device_.ended(qvusb::Loss::ConnectionLost, why);
    }
  }

  Shared& shared_;
  qvusb::DeviceSelector selector_;
  qvusb::PersistentDevice device_;
  qvusb::AttachNote note_;
  std::string target_;  // the server as the command line names it
  Session session_;
  qvusb::DeviceDescription seen_;
  qvusb::BindReply reply_;
  std::unique_ptr<LiveAttachment> link_;
  int kernelFd_ = -1;
  std::atomic<bool> detach_{false}, done_{false};
  std::thread thread_;
};

}  // namespace

namespace attach {

int runPersistent(const Options& o) {
  Shared shared{o, qvusb::VhciHost(), qvusb::AttachNotes(), Reporter(o.json)};
  if (auto status = cannotAttachHere(shared.host)) return *status;

  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = onStop;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  action.sa_handler = onDetach;
  sigaction(SIGUSR1, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Signals are the main thread's: the keepers and their traffic threads inherit the blocked mask.
  sigset_t handled, previous;
  sigemptyset(&handled);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&handled, s);
  pthread_sigmask(SIG_BLOCK, &handled, &previous);
  std::vector<std::unique_ptr<Keeper>> keepers;
  for (std::size_t i = 0; i < o.args.size(); ++i) {
    keepers.push_back(std::make_unique<Keeper>(shared, int(i), *qvusb::parseSelector(o.args[i], nullptr)));
    keepers.back()->start();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  auto allDone = [&] {
    for (const auto& k : keepers)
      if (!k->done()) return false;
    return true;
  };
  // Detach requests are looked for on SIGUSR1 and once a second besides, for a signal lost in
  // a race with the request's file.
  int ticks = 0;
  while (!stopSignal && !shared.fatal && !allDone()) {
    ::usleep(50 * 1000);
    if (detachAsked || ++ticks % 20 == 0) {
      detachAsked = 0;
      for (const auto& k : keepers)
        if (shared.notes.detachRequested(k->note())) k->requestDetach();
    }
  }
  shared.stop = true;
  for (const auto& k : keepers) k->join();
  if (shared.fatal) return shared.fatal;
  // Every device given up (none detached on request): say so by the exit status.
  bool allGivenUp = !stopSignal;
  for (const auto& k : keepers) allGivenUp = allGivenUp && k->givenUp();
  return allGivenUp ? kBindRefused : kOk;
}

}  // namespace attach
}  // namespace qvtool
