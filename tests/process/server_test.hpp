#pragma once
// The fixture of tests that talk to a running daemon through the client library.

#include <memory>
#include <string>

#include "client.hpp"
#include "harness.hpp"

namespace qvtest {

class ServerTest : public DaemonTest {
 protected:
  // Starts the daemon with the isolated settings plus `extra` (config.ini lines).
  void startWith(const std::string& extra) {
    writeConfig(isolatedConfig() + extra);
    ASSERT_TRUE(startRunning());
  }
  // A plain TCP client of the daemon's listener.
  std::unique_ptr<qvusb::Connection> connectClient() {
    std::string error;
    auto c = qvusb::Connection::connect("127.0.0.1", tcpPort_, nullptr, &error);
    EXPECT_TRUE(c) << error;
    return c;
  }
};

}  // namespace qvtest
