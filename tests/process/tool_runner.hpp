#pragma once
// Running the `qvusb` tool from process tests, and a server played by the test for what the real
// daemon cannot show here (it has no USB devices in this container): a loopback listener whose
// sessions the test speaks through the client library's framing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client.hpp"
#include "harness.hpp"
#include "net/message.hpp"

namespace qvtest {

// What the `qvusb` tool did.
struct ToolRun {
  ExitStatus status;
  std::string out, err;
};

inline std::string toolPath() { return (std::filesystem::path(QVUSBD_BINARY).parent_path() / "qvusb").string(); }

// Starts `qvusb --timeout 3000 127.0.0.1:PORT args...` with its output in tool.out and tool.err of
// `dir`; a later --timeout in args overrides the first. finishTool collects it.
inline pid_t startTool(const std::string& dir, int port, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {toolPath(), "--timeout", "3000", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string out = dir + "/tool.out", err = dir + "/tool.err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  return pid;
}

inline ToolRun finishTool(const std::string& dir, pid_t pid, Millis timeout = kWait) {
  ToolRun run;
  run.status = waitForPid(pid, timeout);
  run.out = readFile(dir + "/tool.out");
  run.err = readFile(dir + "/tool.err");
  return run;
}

// A listening socket on 127.0.0.1 whose sessions the test plays.
class PlayedServer {
 public:
  PlayedServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) != 0)
      ADD_FAILURE() << "cannot listen: " << strerror(errno);
    port_ = ntohs(in.sin_port);
  }
  ~PlayedServer() {
    if (fd_ >= 0) close(fd_);
  }
  PlayedServer(const PlayedServer&) = delete;
  PlayedServer& operator=(const PlayedServer&) = delete;

  int port() const { return port_; }
  // The next client, after its hello has been answered; nullptr when none came.
  std::unique_ptr<qvusb::Connection> acceptIntroduced(std::vector<std::uint8_t>* helloPayload = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(kWait.count())) != 1) return nullptr;
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    std::string error;
    auto c = qvusb::Connection::adopt(fd, nullptr, &error);
    if (!c) return nullptr;
    auto hello = c->receiveType(qv::MessageType::Hello, int(kWait.count()));
    if (!hello) return nullptr;
    if (helloPayload) helloPayload->assign(hello->payload(), hello->payload() + hello->payloadLength());
    c->send(*qv::Message::replyTo(*hello, qv::MessageType::ServerInfo, 724));
    return c;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qvtest
