// The relay service against the process-wide settings store: the identity it loads, makes and
// regenerates, and the switch request (75) through the handler table, with no relay host set so
// that nothing leaves the machine.

#include "relay/relay_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "config/config_store.hpp"
#include "net/connection.hpp"
#include "net/dispatch.hpp"
#include "net/message.hpp"
#include "runtime/server_state.hpp"
#include "test_support.hpp"

namespace qv {
namespace {

using qvtest::LogCapture;

const char* const kKeys[] = {"Tethra", "TethraId", "TethraPin", "TethraHostname", "TethraPort"};

class RelayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearStore();
    startupSettings().sslCert.reset();
    createConnectionList();
  }
  void TearDown() override {
    publishNetworkServices(nullptr);
    clearHandlers();
    clearStore();
  }
  static void clearStore() {
    for (const char* key : kKeys) config().remove(key);
  }
  static std::string setting(const char* key) { return config().getString(key).value_or("<unset>"); }
};

TEST_F(RelayServiceTest, StartKeepsGoodIdentitiesAndRegeneratesTheOthers) {
  const std::string goodId = "12drXXUifSrRnXLGbXg8E";  // 000102...0f
  const std::string goodPin = "6h8cQN";                // deadbeef
  struct Case {
    const char* name;
    std::optional<std::string> id, pin;
    bool idKept, pinKept;
    int idErrors, pinErrors;  // the "could not be decoded" lines
  } cases[] = {
      {"both good", goodId, goodPin, true, true, 0, 0},
      {"both missing", std::nullopt, std::nullopt, false, false, 0, 0},
      {"id with characters outside the alphabet", std::string("12drXXUifSrRnXLGbXg80"), goodPin, false, true, 1, 0},
      {"id too large for 128 bits", std::string("YcVfxkQb6JRzqk5kF2tNLw"), goodPin, false, true, 1, 0},
      {"PIN with an l", goodId, std::string("6h8cQl"), true, false, 0, 1},
      {"PIN with a 0", goodId, std::string("06h8cQ"), true, false, 0, 1},
      {"PIN too large for 32 bits", goodId, std::string("7YXq9H"), true, false, 0, 1},
      {"empty values", std::string(""), std::string(""), false, false, 0, 0},
      {"zero PIN", goodId, std::string("1111"), true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearStore();
    if (c.id) config().set("TethraId", *c.id);
    if (c.pin) config().set("TethraPin", *c.pin);
    LogCapture log;
    auto service = createRelayService(false);
    ASSERT_TRUE(service->start(nullptr));
    EXPECT_EQ(log.count("LOG_ERR Your TethraId could not be decoded, regenerating..."), c.idErrors);
    EXPECT_EQ(log.count("LOG_ERR Your TethraPin could not be decoded, regenerating..."), c.pinErrors);
    const std::string id = setting("TethraId"), pin = setting("TethraPin");
    if (c.idKept) {
      EXPECT_EQ(id, goodId);
    } else {
      EXPECT_NE(id, c.id.value_or("<unset>"));
    }
    if (c.pinKept) {
      EXPECT_EQ(pin, goodPin);
    } else {
      EXPECT_NE(pin, c.pin.value_or("<unset>"));
    }
    // What is stored decodes to what the service holds, and is never zero.
    RelayId storedId{};
    RelayPin storedPin{};
    ASSERT_TRUE(decodeBase58(id, storedId)) << id;
    ASSERT_TRUE(decodeBase58(pin, storedPin)) << pin;
    EXPECT_LE(id.size(), 22u);
    EXPECT_EQ(storedId, service->relayId());
    EXPECT_EQ(storedPin, service->relayPin());
    EXPECT_NE(storedId, RelayId{});
    EXPECT_NE(storedPin, RelayPin{});
    // The next start finds the same identity.
    auto again = createRelayService(false);
    ASSERT_TRUE(again->start(nullptr));
    EXPECT_EQ(again->relayId(), service->relayId());
    EXPECT_EQ(again->relayPin(), service->relayPin());
    EXPECT_EQ(setting("TethraId"), id);
    service->release();
    again->release();
  }
}

TEST_F(RelayServiceTest, FreshIdentitiesDifferFromOneServerToTheNext) {
  auto first = createRelayService(false);
  ASSERT_TRUE(first->start(nullptr));
  clearStore();
  auto second = createRelayService(false);
  ASSERT_TRUE(second->start(nullptr));
  EXPECT_NE(first->relayId(), second->relayId());
}

TEST_F(RelayServiceTest, OnlyExactlyOneTurnsTheRelayOn) {
  for (const char* value : {"1 ", "true", "yes", "0", ""}) {
    config().set("Tethra", value);
    auto service = createRelayService(false);
    ASSERT_TRUE(service->start(nullptr));
    ASSERT_TRUE(service->run());
    EXPECT_FALSE(service->clientRunning()) << "'" << value << "'";
  }
  config().set("Tethra", "1");
  auto service = createRelayService(false);
  ASSERT_TRUE(service->start(nullptr));
  ASSERT_TRUE(service->run());
  EXPECT_TRUE(service->clientRunning());
  service->stop();
  EXPECT_FALSE(service->clientRunning());
  EXPECT_EQ(setting("Tethra"), "1");  // shutdown's stop keeps the setting
}

MessagePtr switchRequest(std::uint8_t on) {
  auto m = std::make_unique<Message>(MessageType::RelaySwitch, 1);
  m->payload()[0] = on;
  return m;
}

TEST_F(RelayServiceTest, TheSwitchRequestTurnsTheClientOnOnceAndOffPromptly) {
  registerHandlers();
  NetworkServiceList services;
  services.push_back(createRelayService(false));
  auto& relay = dynamic_cast<RelayService&>(*services.back());
  ASSERT_TRUE(relay.start(nullptr));
  publishNetworkServices(&services);
  const MessageHandler handler = handlerFor(wire(MessageType::RelaySwitch));
  ASSERT_NE(handler, nullptr);

  LogCapture log;
  MessagePtr on = switchRequest(1);
  EXPECT_TRUE(handler(0, on));
  EXPECT_EQ(setting("Tethra"), "1");
  EXPECT_TRUE(relay.clientRunning());
  // The client thread says so itself, a moment later.
  EXPECT_TRUE(qvtest::eventually([&] {
    return log.count("LOG_WARNING TethraHostname is not set, the Tethra client contacts no relay") == 1;
  })) << log.text();
  // The PIN never reaches the log.
  EXPECT_EQ(log.text().find(setting("TethraPin") + "\n"), std::string::npos);
  EXPECT_EQ(log.count("LOG_INFO Your Tethra Id : " + setting("TethraId")), 1);

  // A second "on" starts no second client.
  MessagePtr again = switchRequest(7);
  EXPECT_TRUE(handler(0, again));
  EXPECT_EQ(log.count("LOG_INFO Tethra client is already running"), 1);
  EXPECT_EQ(log.count("LOG_WARNING TethraHostname is not set, the Tethra client contacts no relay"), 1);

  MessagePtr off = switchRequest(0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(handler(0, off));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_FALSE(relay.clientRunning());
  EXPECT_EQ(setting("Tethra"), "0");

  MessagePtr onAgain = switchRequest(1);
  EXPECT_TRUE(handler(0, onAgain));
  EXPECT_TRUE(relay.clientRunning());
  relay.stop();
  relay.release();
}

TEST_F(RelayServiceTest, AnEmptySwitchRequestChangesNothing) {
  registerHandlers();
  config().set("Tethra", "1");
  auto m = std::make_unique<Message>(MessageType::RelaySwitch, 0);
  LogCapture log;
  EXPECT_TRUE(handlerFor(wire(MessageType::RelaySwitch))(0, m));
  EXPECT_EQ(setting("Tethra"), "1");
  EXPECT_NE(log.text().find("relay switch"), std::string::npos) << log.text();
}

TEST_F(RelayServiceTest, TheServiceIsNamedForItsMode) {
  EXPECT_STREQ(createRelayService(false)->name(), "Tethra Service");
  EXPECT_STREQ(createRelayService(true)->name(), "Tethra SSL Service");
  // The TLS flavour cannot start without its certificate.
  startupSettings().sslCert = "/nonexistent/cert.pem";
  LogCapture log;
  auto tls = createRelayService(true);
  EXPECT_FALSE(tls->start(nullptr));
  startupSettings().sslCert.reset();
  tls->release();
}

}  // namespace
}  // namespace qv
