// The pure pieces of the server management requests: the name and host name texts, Base58 relay
// fields, the server information messages byte for byte, the hello fields, the administration
// cipher against vectors made with OpenSSL, the remote administration switch, the built-in
// administration document and the custom event rules.

#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "net/admin_cipher.hpp"
#include "net/admin_document.hpp"
#include "net/message.hpp"
#include "net/server_info.hpp"
#include "test_support.hpp"

namespace qv {
namespace {

using qvtest::LogCapture;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- name texts ----------------------------------------------------------------------------------

TEST(ServerNameText, HandlesOnlyOneKindOfPlaceholder) {
  struct Case {
    const char* setting;
    const char* serial;
    const char* expected;
  } cases[] = {
      {"Nimbrel", "qz42", "Nimbrel"},
      // With a host name placeholder present, $SERIAL$ is left as it is.
      {"Hub $HOSTNAME$ $SERIAL$", "qz42", "Hub box $SERIAL$"},
      {"$HOSTNAME$-$HOSTNAME$", "qz42", "box-box"},
      {"Hub $SERIAL$/$SERIAL$", "qz42", "Hub qz42/qz42"},
      // An unknown serial leaves the placeholder.
      {"Hub $SERIAL$", "", "Hub $SERIAL$"},
      {"$hostname$", "qz42", "$hostname$"},
      {"", "qz42", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serverNameText(c.setting, "box", c.serial), c.expected) << c.setting;
}

TEST(ServerNameText, HostNameComesFromTheSettingUnlessItIsThePlaceholder) {
  char system[256] = {};
  ASSERT_EQ(gethostname(system, sizeof(system) - 1), 0);
  EXPECT_EQ(reportedHostName("$HOSTNAME$"), system);
  EXPECT_EQ(systemHostName(), system);
  EXPECT_EQ(reportedHostName("nimbrel-hub"), "nimbrel-hub");
  EXPECT_EQ(reportedHostName("x$HOSTNAME$"), "x$HOSTNAME$");
  EXPECT_EQ(reportedHostName(""), "");
  EXPECT_EQ(reportedHostName(std::string(300, 'h')), std::string(254, 'h'));
}

// --- Base58 --------------------------------------------------------------------------------------

Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; p[0] && p[1]; p += 2) out.push_back(std::stoi(std::string(p, 2), nullptr, 16));
  return out;
}

TEST(Base58, DecodesIntoFixedWidthFieldsOrLeavesThemZero) {
  const Bytes zero16(16, 0), zero4(4, 0);
  struct Case {
    const char* text;
    std::size_t width;
    bool ok;
    Bytes expected;
  } cases[] = {
      {"", 16, true, zero16},
      {"1111", 16, true, zero16},
      {"12drXXUifSrRnXLGbXg8E", 16, true, hex("000102030405060708090a0b0c0d0e0f")},
      {"99dn6s7bZpEGBoKc7YnPh", 16, true, hex("0123456789abcdeffedcba9876543210")},
      {"YcVfxkQb6JRzqk5kF2tNLv", 16, true, Bytes(16, 0xff)},  // 2^128 - 1
      {"YcVfxkQb6JRzqk5kF2tNLw", 16, false, zero16},          // 2^128
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzz", 16, false, zero16},
      // '0', 'O', 'I' and 'l' are not in the alphabet, wherever they stand.
      {"0", 16, false, zero16},
      {"12drXXUifSrRnXLGbXg80", 16, false, zero16},
      {"1O", 16, false, zero16},
      {"I", 16, false, zero16},
      {"l", 16, false, zero16},
      {"2drX X", 16, false, zero16},
      {"6h8cQN", 4, true, hex("deadbeef")},
      {"1116h8cQN", 4, true, hex("deadbeef")},
      {"2", 4, true, hex("00000001")},
      {"21", 4, true, hex("0000003a")},  // a '1' after the first digit is a zero digit
      {"7YXq9G", 4, true, hex("ffffffff")},
      {"7YXq9H", 4, false, zero4},
  };
  for (const auto& c : cases) {
    Bytes out(c.width, 0xaa);
    EXPECT_EQ(decodeBase58(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

TEST(Base58, RelayFieldsOfMissingOrBadSettingsAreZero) {
  EXPECT_EQ(decodeRelayId(std::nullopt), (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(decodeRelayPin(std::nullopt), (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(decodeRelayId(std::string("0")), (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(decodeRelayPin(std::string("6h8cQN")), (std::array<std::uint8_t, 4>{0xde, 0xad, 0xbe, 0xef}));
  // A PIN too large for 32 bits, though it would fit the id.
  EXPECT_EQ(decodeRelayPin(std::string("12drXXUifSrRnXLGbXg8E")), (std::array<std::uint8_t, 4>{}));
}

// --- server information messages -----------------------------------------------------------------

ServerInfoFields sampleFields() {
  ServerInfoFields f;
  f.name = "Nimbrel box";
  f.serial = "qz00000000c0ffee42";
  f.hostName = "box.local";
  f.remoteAdmin = true;
  f.relayOn = true;
  for (int i = 0; i < 16; ++i) f.relayId[i] = std::uint8_t(0x10 + i);
  f.relayPin = {0xde, 0xad, 0xbe, 0xef};
  f.relayAccepted = true;
  for (int i = 0; i < 16; ++i) f.uuid[i] = std::uint8_t(0xa0 + i);
  f.interfaceName = "lo";
  return f;
}

void put(Bytes& b, std::size_t at, std::string_view text) { std::copy(text.begin(), text.end(), b.begin() + at); }
template <typename C>
void putBytes(Bytes& b, std::size_t at, const C& c) {
  std::copy(std::begin(c), std::end(c), b.begin() + at);
}

Message requestWithTag() {
  Message request(MessageType::Hello, 0);
  for (std::size_t i = 1; i < kPayloadLengthOffset; ++i) request.data()[i] = std::uint8_t(i * 7);
  return request;
}

TEST(ServerInfoMessage, IsLaidOutByteForByte) {
  const Message request = requestWithTag();
  const MessagePtr m = serverInfoMessage(request, sampleFields());
  ASSERT_EQ(m->size(), 757u);
  EXPECT_TRUE(m->is(MessageType::ServerInfo));
  EXPECT_EQ(m->payloadLength(), 724u);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(m->data()[i], 0) << i;
  EXPECT_EQ(0, std::memcmp(m->data() + 5, request.data() + 5, 24));

  Bytes expected(724, 0);
  expected[0] = 8;
  put(expected, 1, "Nimbrel box");
  put(expected, 129, "qz00000000c0ffee42");
  putBytes(expected, 168, sampleFields().uuid);
  expected[184] = 4;
  expected[185] = 8;
  expected[186] = 4;
  expected[187] = 1;
  put(expected, 188, "box.local");
  put(expected, 444, "lo");
  expected[700] = 1;
  expected[701] = 1;
  putBytes(expected, 702, sampleFields().relayId);
  putBytes(expected, 718, sampleFields().relayPin);
  expected[722] = 1;
  EXPECT_EQ(Bytes(m->payload(), m->payload() + 724), expected);
}

TEST(ServerInfoMessage, DisabledRelayZeroesEveryRelayField) {
  ServerInfoFields f = sampleFields();
  f.relayDisabled = true;
  const MessagePtr m = serverInfoMessage(requestWithTag(), f);
  EXPECT_EQ(Bytes(m->payload() + 700, m->payload() + 724), Bytes(24, 0));
  EXPECT_EQ(m->payload()[187], 1);  // the fields before are unaffected
}

TEST(ServerInfoMessage, TextsAreCutToTheirFieldsAndAlwaysEndInNul) {
  ServerInfoFields f = sampleFields();
  f.name = std::string(200, 'n');
  f.serial = std::string(50, 's');
  f.hostName = std::string(300, 'h');
  f.interfaceName = std::string(300, 'i');
  const MessagePtr m = serverInfoMessage(requestWithTag(), f);
  const std::uint8_t* p = m->payload();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 1)), std::string(127, 'n'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 129)), std::string(36, 's'));
  EXPECT_EQ(p[166], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 188)), std::string(255, 'h'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 444)), std::string(255, 'i'));
  EXPECT_EQ(p[700], 1);
}

TEST(ServerInfoChangedMessage, IsLaidOutByteForByte) {
  ServerInfoFields f = sampleFields();
  f.relayDisabled = true;  // not consulted by the notice
  const MessagePtr m = serverInfoChangedMessage(f);
  ASSERT_EQ(m->size(), 225u);
  EXPECT_TRUE(m->is(MessageType::ServerInfoChanged));
  EXPECT_EQ(m->payloadLength(), 192u);
  EXPECT_EQ(Bytes(m->data() + 1, m->data() + 29), Bytes(28, 0));

  Bytes expected(192, 0);
  put(expected, 0, "Nimbrel box");
  put(expected, 128, "qz00000000c0ffee42");
  expected[169] = 1;
  expected[170] = 1;
  putBytes(expected, 171, f.relayId);
  putBytes(expected, 187, f.relayPin);
  expected[191] = 1;
  EXPECT_EQ(Bytes(m->payload(), m->payload() + 192), expected);

  f.name = std::string(130, 'n');
  f.relayOn = false;
  f.relayAccepted = false;
  const MessagePtr cut = serverInfoChangedMessage(f);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut->payload())), std::string(127, 'n'));
  EXPECT_EQ(cut->payload()[170], 0);
  EXPECT_EQ(cut->payload()[191], 0);
}

// --- hello fields --------------------------------------------------------------------------------

Bytes helloPayload(std::size_t length) {
  Bytes p(length, 0);
  if (length >= 64) put(p, 0, "alice");
  if (length >= 128) put(p, 64, "alice-pc");
  if (length >= 131) p[128] = 5, p[129] = 5, p[130] = 8;
  if (length >= 132) p[131] = 0x0f;
  return p;
}

Message helloOf(const Bytes& payload) {
  Message m(MessageType::Hello, std::uint32_t(payload.size()));
  std::copy(payload.begin(), payload.end(), m.payload());
  return m;
}

TEST(ClientHello, UsesOnlyTheFieldsThePayloadHolds) {
  struct Case {
    std::size_t length;
    bool name, host, version, speed;
  } cases[] = {
      {0, false, false, false, false},   {63, false, false, false, false},
      {64, true, false, false, false},   {127, true, false, false, false},
      {128, true, true, false, false},   {130, true, true, false, false},
      {131, true, true, true, false},    {132, true, true, true, true},
      {200, true, true, true, true},
  };
  for (const auto& c : cases) {
    const Bytes p = helloPayload(c.length);
    const ClientHello h = parseClientHello(helloOf(p));
    EXPECT_EQ(h.name.has_value(), c.name) << c.length;
    EXPECT_EQ(h.host.has_value(), c.host) << c.length;
    EXPECT_EQ(h.version.has_value(), c.version) << c.length;
    EXPECT_EQ(h.speedMask.has_value(), c.speed) << c.length;
    if (c.name) {
      EXPECT_EQ(*h.name, "alice");
    }
    if (c.host) {
      EXPECT_EQ(*h.host, "alice-pc");
    }
    if (c.version) {
      EXPECT_EQ(*h.version, (std::array<std::uint8_t, 3>{5, 5, 8}));
    }
    if (c.speed) {
      EXPECT_EQ(*h.speedMask, 0x0f);
    }
  }
}

TEST(ClientHello, NamesWithoutNulAreCutAt63Characters) {
  Bytes p(132, 'x');
  const ClientHello h = parseClientHello(helloOf(p));
  EXPECT_EQ(*h.name, std::string(63, 'x'));
  EXPECT_EQ(*h.host, std::string(63, 'x'));
}

// --- administration cipher -----------------------------------------------------------------------

const char kPlain[] = "The quick brown fox jumps over the lazy dog";

// Made with `openssl enc -bf-cfb -K <key> -iv 5156555342443438 -nopad` (legacy provider). OpenSSL
// pads -K to 16 bytes with zeros, so the 6-character password's 8-byte key is given twice: the
// key schedule cycles the key, which makes the two the same key.
struct KnownAnswer {
  const char* password;
  Bytes cipher;
};
const KnownAnswer kKnownAnswers[] = {
    {"secret",  // -K 73656372657400007365637265740000
     {0x3e, 0x5b, 0x28, 0x7d, 0x55, 0x99, 0xfb, 0xb4, 0x50, 0x3c, 0x62, 0xc3, 0xd5, 0xfc, 0x7e,
      0xd5, 0x35, 0x4d, 0x5d, 0x61, 0x31, 0x84, 0x12, 0x9c, 0x0d, 0x7b, 0x5b, 0x88, 0x08, 0xa5,
      0xe4, 0x97, 0x7b, 0x2c, 0x29, 0xa4, 0xc2, 0xe8, 0x23, 0x40, 0x6b, 0x68, 0x5f}},
    {"0123456789abcdef",  // -K 30313233343536373839616263646566
     {0xeb, 0x1b, 0x91, 0xfb, 0x08, 0x98, 0xd1, 0x10, 0x3e, 0x05, 0x10, 0x11, 0x44, 0x2d, 0x31,
      0x14, 0x7a, 0x06, 0x77, 0x58, 0xc6, 0x8e, 0xa5, 0x3f, 0xb1, 0x1c, 0x43, 0x8b, 0x04, 0xa0,
      0x69, 0x49, 0x29, 0x7d, 0xe9, 0xf8, 0x65, 0x3f, 0x09, 0xb9, 0xb6, 0x42, 0x23}},
};

TEST(AdminCipher, MatchesBlowfishCfb64WithTheSharedVector) {
  for (const auto& k : kKnownAnswers) {
    Bytes data = bytesOf(kPlain);
    ASSERT_TRUE(adminEncrypt(k.password, data.data(), data.size()));
    EXPECT_EQ(data, k.cipher) << k.password;
    // Every message starts from a fresh state: a second message is encrypted the same way.
    Bytes again = bytesOf(kPlain);
    adminEncrypt(k.password, again.data(), again.size());
    EXPECT_EQ(again, k.cipher) << k.password;
    ASSERT_TRUE(adminDecrypt(k.password, data.data(), data.size()));
    EXPECT_EQ(data, bytesOf(kPlain)) << k.password;
  }
}

TEST(AdminCipher, ShortPasswordsAreExtendedWithZeroBytesToEight) {
  EXPECT_EQ(adminCipherKey("abc"), std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(adminCipherKey("12345678"), "12345678");
  EXPECT_EQ(adminCipherKey(std::string(56, 'k')), std::string(56, 'k'));

  Bytes a = bytesOf(kPlain), b = bytesOf(kPlain), c = bytesOf(kPlain);
  adminEncrypt("abc", a.data(), a.size());
  adminEncrypt(std::string("abc\0\0\0\0\0", 8), b.data(), b.size());
  adminEncrypt("abcd", c.data(), c.size());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(AdminCipher, RoundTripsEveryLengthAndRefusesKeysBlowfishCannotTake) {
  for (std::size_t pwLength : {1u, 7u, 8u, 9u, 55u, 56u}) {
    const std::string pw(pwLength, 'p');
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 1000u}) {
      Bytes plain(length);
      for (std::size_t i = 0; i < length; ++i) plain[i] = std::uint8_t(i * 13 + 1);
      Bytes data = plain;
      ASSERT_TRUE(adminEncrypt(pw, data.data(), data.size()));
      if (length >= 8) {
        EXPECT_NE(data, plain);
      }
      ASSERT_TRUE(adminDecrypt(pw, data.data(), data.size()));
      EXPECT_EQ(data, plain) << pwLength << "/" << length;
    }
  }
  for (const std::string& bad : {std::string(), std::string(57, 'p')}) {
    Bytes data = bytesOf(kPlain);
    EXPECT_FALSE(adminEncrypt(bad, data.data(), data.size()));
    EXPECT_FALSE(adminDecrypt(bad, data.data(), data.size()));
    EXPECT_EQ(data, bytesOf(kPlain));
  }
}

TEST(AdminPassword, NewPasswordsMustBeUsableKeysThatSurviveConfigIni) {
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"s", true},
      {std::string(56, 'x'), true},
      {"with space and 'quote'", true},
      {"", false},
      {std::string(57, 'x'), false},
      {"line\nbreak", false},
      {"carriage\rreturn", false},
      {std::string("nul\0inside", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptableAdminPassword(c.password), c.ok) << c.password;
}

TEST(AdminPassword, RemoteAdminNeedsTheSwitchAndAUsablePassword) {
  const std::string tooLong(57, 'x');
  struct Case {
    bool remoteAdmin;
    std::optional<std::string> password;
    bool enabled;
    bool logged;
  } cases[] = {
      {true, std::string("secret"), true, false},
      {true, std::string(56, 'x'), true, false},
      {false, std::string("secret"), false, false},
      {true, std::nullopt, false, false},
      {true, std::string(), false, false},
      {true, tooLong, false, true},
      {false, tooLong, false, false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(decideRemoteAdmin(c.remoteAdmin, c.password), c.enabled);
    EXPECT_EQ(log.count("LOG_ERR RemoteAdminPassword is longer than 56 bytes, remote administration is off"),
              c.logged ? 1 : 0)
        << log.text();
    EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u) << log.text();
  }
}

// --- built-in administration document ------------------------------------------------------------

// Just enough XML to check the document: elements, attributes, character data, CDATA, comments
// and the declaration. Fails on mismatched or unclosed tags, stray '<' or '&', and unquoted
// attributes.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<std::unique_ptr<Element>> children;
  std::string text;  // character data, CDATA included

  std::string attr(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? "" : it->second;
  }
  const Element* child(const std::string& tag) const {
    for (const auto& c : children)
      if (c->name == tag) return c.get();
    return nullptr;
  }
  std::string childText(const std::string& tag) const {
    const Element* c = child(tag);
    return c ? c->text : "";
  }
  // Depth-first search for the object with name="name".
  const Element* findNamed(const std::string& objectName) const {
    if (attr("name") == objectName) return this;
    for (const auto& c : children)
      if (const Element* e = c->findNamed(objectName)) return e;
    return nullptr;
  }
  void collectNames(std::set<std::string>& out) const {
    if (!attr("name").empty()) out.insert(attr("name"));
    for (const auto& c : children) c->collectNames(out);
  }
};

class XmlReader {
 public:
  explicit XmlReader(std::string_view s) : s_(s) {}

  std::unique_ptr<Element> document(std::string* error) {
    skipMisc();
    if (starts("<?xml")) {
      if (!skipPast("?>")) return fail(error, "unterminated declaration");
    }
    skipMisc();
    auto root = element(error);
    if (!root) return nullptr;
    skipMisc();
    if (pos_ != s_.size()) return fail(error, "content after the root element");
    return root;
  }

 private:
  std::unique_ptr<Element> fail(std::string* error, const std::string& what) {
    if (error->empty()) *error = what + " at offset " + std::to_string(pos_);
    return nullptr;
  }
  bool starts(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  bool skipPast(std::string_view p) {
    const auto at = s_.find(p, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + p.size();
    return true;
  }
  void skipSpace() {
    while (pos_ < s_.size() && isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  void skipMisc() {
    for (;;) {
      skipSpace();
      if (starts("<!--")) {
        if (!skipPast("-->")) return;
      } else {
        return;
      }
    }
  }
  std::string name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (isalnum(static_cast<unsigned char>(s_[pos_])) || strchr(":_-.", s_[pos_]))) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  bool text(std::string& out, std::string* error) {
    while (pos_ < s_.size() && s_[pos_] != '<') {
      if (s_[pos_] == '&') {
        static const std::pair<const char*, char> entities[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (const auto& [e, c] : entities)
          if (starts(e)) {
            out.push_back(c);
            pos_ += strlen(e);
            known = true;
            break;
          }
        if (!known) return fail(error, "stray '&'"), false;
      } else {
        out.push_back(s_[pos_++]);
      }
    }
    return true;
  }
  std::unique_ptr<Element> element(std::string* error) {
    if (!starts("<")) return fail(error, "expected an element");
    ++pos_;
    auto e = std::make_unique<Element>();
    e->name = name();
    if (e->name.empty()) return fail(error, "element without a name");
    for (;;) {
      skipSpace();
      if (starts("/>")) {
        pos_ += 2;
        return e;
      }
      if (starts(">")) {
        ++pos_;
        break;
      }
      const std::string key = name();
      if (key.empty() || !starts("=\"")) return fail(error, "bad attribute in <" + e->name + ">");
      pos_ += 2;
      const auto end = s_.find('"', pos_);
      if (end == std::string_view::npos) return fail(error, "unterminated attribute");
      std::string value(s_.substr(pos_, end - pos_));
      if (value.find('<') != std::string::npos) return fail(error, "'<' in an attribute");
      e->attributes[key] = value;
      pos_ = end + 1;
    }
    for (;;) {
      if (!text(e->text, error)) return nullptr;
      if (pos_ >= s_.size()) return fail(error, "unclosed <" + e->name + ">");
      if (starts("<![CDATA[")) {
        pos_ += 9;
        const auto end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) return fail(error, "unterminated CDATA");
        e->text.append(s_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (starts("<!--")) {
        if (!skipPast("-->")) return fail(error, "unterminated comment");
      } else if (starts("</")) {
        pos_ += 2;
        const std::string closing = name();
        skipSpace();
        if (closing != e->name || !starts(">")) return fail(error, "</" + closing + "> closes <" + e->name + ">");
        ++pos_;
        return e;
      } else {
        auto c = element(error);
        if (!c) return nullptr;
        e->children.push_back(std::move(c));
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

TEST(XmlReaderSelfCheck, RejectsBrokenDocuments) {
  for (const char* bad : {"<a><b></a>", "<a>", "<a x=1/>", "<a>&</a>", "<a></a><b/>", "<a><![CDATA[x</a>"}) {
    std::string error;
    EXPECT_EQ(XmlReader(bad).document(&error), nullptr) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  std::string error;
  EXPECT_NE(XmlReader("<?xml version=\"1.0\"?>\n<a x=\"1\"><b/><![CDATA[<&>]]>&lt;</a>\n").document(&error), nullptr)
      << error;
}

class AdminDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = XmlReader(builtInAdminDocument()).document(&error_);
    ASSERT_NE(root_, nullptr) << error_;
  }
  std::string error_;
  std::unique_ptr<Element> root_;
};

TEST_F(AdminDocument, IsAnXrcResource) {
  EXPECT_EQ(builtInAdminDocument().substr(0, 5), "<?xml");
  EXPECT_EQ(root_->name, "resource");
  EXPECT_EQ(root_->attr("xmlns"), "http://www.wxwidgets.org/wxxrc");
  EXPECT_EQ(root_->attr("version"), "2.3.0.1");
  std::vector<std::string> top;
  for (const auto& c : root_->children) top.push_back(c->attr("name"));
  EXPECT_EQ(top, (std::vector<std::string>{"MainAdvancedMenu", "mainDialog", "script"}));
}

// The document is kept as a data file; what the server sends must be that file byte for byte,
// with nothing cut or added by the build step that embeds it.
TEST_F(AdminDocument, IsTheDataFileByteForByte) {
  const std::string file = qvtest::readFile(QV_ADMIN_DOCUMENT_FILE);
  ASSERT_FALSE(file.empty()) << QV_ADMIN_DOCUMENT_FILE;
  EXPECT_EQ(builtInAdminDocument(), file);
}

TEST_F(AdminDocument, MenuHoldsTheSixItemsInOrder) {
  const Element* menu = root_->findNamed("MainAdvancedMenu");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->attr("class"), "wxMenu");
  std::vector<std::string> labels;
  for (const auto& c : menu->children)
    if (c->attr("class") == "wxMenuItem") labels.push_back(c->childText("label"));
  EXPECT_EQ(labels, (std::vector<std::string>{"Update Firmware...", "Change Admin password...",
                                              "Restore defaults", "Enable/Disable SSH", "Save Server Log",
                                              "Reboot Server"}));
}

TEST_F(AdminDocument, DialogChoosesBetweenTwoPagesAndHasItsButtons) {
  const Element* dialog = root_->findNamed("mainDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->attr("class"), "wxDialog");
  EXPECT_EQ(dialog->childText("title"), "Nimbrel Configuration");
  EXPECT_EQ(dialog->childText("size"), "600,500");

  const Element* mode = dialog->findNamed("modeChoice");
  ASSERT_NE(mode, nullptr);
  ASSERT_NE(mode->child("content"), nullptr);
  std::vector<std::string> items;
  for (const auto& i : mode->child("content")->children) items.push_back(i->text);
  EXPECT_EQ(items, (std::vector<std::string>{"standalone", "part of an existing network"}));

  const Element* pages = dialog->findNamed("modePages");
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->children.size(), 2u);
  for (const char* name : {"standalonePage", "clientPage"}) {
    const Element* page = pages->findNamed(name);
    ASSERT_NE(page, nullptr) << name;
  }
  // Wireless and wired settings on both pages.
  for (const char* name : {"apSsid", "apKey", "apAddress", "staSsid", "staKey", "clientAddress"})
    EXPECT_NE(dialog->findNamed(name), nullptr) << name;

  const std::map<std::string, std::string> buttons = {
      {"advancedButton", "Advanced"}, {"applyButton", "Apply"}, {"cancelButton", "Cancel"}};
  for (const auto& [name, label] : buttons) {
    const Element* b = dialog->findNamed(name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->attr("class"), "wxButton");
    EXPECT_EQ(b->childText("label"), label);
  }
}

TEST_F(AdminDocument, ScriptDrivesTheApplianceThroughRemoteCommands) {
  const Element* script = root_->findNamed("script");
  ASSERT_NE(script, nullptr);
  const std::string& code = script->text;
  for (const char* needle : {"RemoteExec(", "uci ", "uci commit", "sysupgrade", "reboot", "logread",
                             "/proc/cpuinfo", "Raspberry Pi", "GL.iNet"})
    EXPECT_NE(code.find(needle), std::string::npos) << needle;
}

// Every identifier that directly follows `prefix` in `code`.
std::vector<std::string> identifiersAfter(const std::string& code, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto at = code.find(prefix); at != std::string::npos; at = code.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    while (end < code.size() && (isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_')) ++end;
    out.push_back(code.substr(at + prefix.size(), end - at - prefix.size()));
  }
  return out;
}

// The double-quoted strings of `text` in order, with backslash escapes kept as they are.
std::vector<std::string> quotedStrings(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::string s;
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) s.push_back(text[i++]);
      s.push_back(text[i]);
    }
    out.push_back(s);
  }
  return out;
}

// Each statement of `code` that begins with `prefix`, up to the ";\n" that ends it (commands
// hold ';' of their own).
std::vector<std::string> statements(const std::string& code, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto at = code.find(prefix); at != std::string::npos; at = code.find(prefix, at + 1))
    out.push_back(code.substr(at, code.find(";\n", at) - at));
  return out;
}

// A typo in a control or function name would leave a dead button or a lost answer in the client.
TEST_F(AdminDocument, ScriptRefersOnlyToControlsAndFunctionsThatExist) {
  const std::string& code = root_->findNamed("script")->text;
  std::set<std::string> names;
  root_->collectNames(names);
  const std::vector<std::string> defined = identifiersAfter(code, "function ");
  const std::set<std::string> functions(defined.begin(), defined.end());

  std::vector<std::string> controls = identifiersAfter(code, "control(\"");
  for (const std::string& c : identifiersAfter(code, "GetControl(\"")) controls.push_back(c);
  for (const std::string& c : controls) EXPECT_TRUE(names.count(c)) << "control " << c;
  EXPECT_GT(controls.size(), 10u);

  const std::vector<std::string> binds = statements(code, "Bind(\"");
  for (const std::string& b : binds) {
    const std::vector<std::string> args = quotedStrings(b);
    ASSERT_EQ(args.size(), 3u) << b;
    EXPECT_TRUE(names.count(args[0])) << "bound object " << args[0];
    EXPECT_TRUE(functions.count(args[2])) << "handler " << args[2];
  }
  // The dialog, the choice, the scan, the three buttons, the address radio box and six menu items.
  EXPECT_EQ(binds.size(), 13u);

  const std::vector<std::string> calls = statements(code, "RemoteExec(");
  for (const std::string& call : calls) {
    const std::vector<std::string> args = quotedStrings(call);
    ASSERT_FALSE(args.empty()) << call;
    EXPECT_TRUE(functions.count(args.back())) << "callback " << args.back() << " of " << call;
  }
  EXPECT_GT(calls.size(), 8u);
}

// --- custom events -------------------------------------------------------------------------------

class CustomEvent : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void reset() {
    store_.set("OnDeviceKick", "kick.sh");
    store_.set("onClientConnect", "hello.sh");
    store_.set("ClientAuthorization", "auth.sh");
    store_.set("AllowedDevices", "1-1");
    store_.set("SSLCert", "/etc/qv/cert.pem");
  }
  std::map<std::string, std::optional<std::string>> snapshot() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const char* k : {"OnDeviceKick", "onClientConnect", "ClientAuthorization", "AllowedDevices", "SSLCert"})
      out[k] = store_.getRaw(k);
    return out;
  }
  ConfigStore store_;
};

TEST_F(CustomEvent, RemovesOrEmptiesEventSettingsOnly) {
  struct Case {
    const char* text;
    const char* key;                     // the setting the case is about
    std::optional<std::string> after;    // its value afterwards
    const char* logLine;                 // "" for none
  } cases[] = {
      {"OnDeviceKick=REMOVE", "OnDeviceKick", std::nullopt, "LOG_INFO Removed custom event \"OnDeviceKick=REMOVE\""},
      {"OnDeviceKick=reMove", "OnDeviceKick", std::nullopt, "LOG_INFO Removed custom event \"OnDeviceKick=reMove\""},
      {"ONCLIENTCONNECT=REMOVE", "onClientConnect", std::nullopt,
       "LOG_INFO Removed custom event \"ONCLIENTCONNECT=REMOVE\""},
      {"OnDeviceKick=", "OnDeviceKick", std::string(), "LOG_INFO Set custom event \"OnDeviceKick=\""},
      {"OnDeviceKick=myscript", "OnDeviceKick", std::string("kick.sh"),
       "LOG_WARNING Not setting custom event \"OnDeviceKick=myscript\". Please edit config.ini directly instead"},
      {"OnDeviceKick=REMOVEX", "OnDeviceKick", std::string("kick.sh"),
       "LOG_WARNING Not setting custom event \"OnDeviceKick=REMOVEX\". Please edit config.ini directly instead"},
      {"OnDeviceKick=a=REMOVE", "OnDeviceKick", std::string("kick.sh"),
       "LOG_WARNING Not setting custom event \"OnDeviceKick=a=REMOVE\". Please edit config.ini directly instead"},
      {"OnDeviceKick", "OnDeviceKick", std::string("kick.sh"), ""},
      {"ClientAuthorization=REMOVE", "ClientAuthorization", std::string("auth.sh"),
       "LOG_WARNING Refusing custom event \"ClientAuthorization=REMOVE\": only event settings (on...) may be "
       "changed by clients"},
      {"ClientAuthorization=", "ClientAuthorization", std::string("auth.sh"),
       "LOG_WARNING Refusing custom event \"ClientAuthorization=\": only event settings (on...) may be changed by "
       "clients"},
      {"AllowedDevices=REMOVE", "AllowedDevices", std::string("1-1"),
       "LOG_WARNING Refusing custom event \"AllowedDevices=REMOVE\": only event settings (on...) may be changed by "
       "clients"},
      {"SSLCert=", "SSLCert", std::string("/etc/qv/cert.pem"),
       "LOG_WARNING Refusing custom event \"SSLCert=\": only event settings (on...) may be changed by clients"},
      {"o=REMOVE", "OnDeviceKick", std::string("kick.sh"),
       "LOG_WARNING Refusing custom event \"o=REMOVE\": only event settings (on...) may be changed by clients"},
      {"=REMOVE", "OnDeviceKick", std::string("kick.sh"),
       "LOG_WARNING Refusing custom event \"=REMOVE\": only event settings (on...) may be changed by clients"},
  };
  for (const auto& c : cases) {
    reset();
    auto expected = snapshot();
    expected[c.key] = c.after;
    LogCapture log;
    applyCustomEvent(store_, c.text);
    EXPECT_EQ(snapshot(), expected) << c.text;
    const std::vector<std::string> lines = log.lines();
    if (*c.logLine) {
      EXPECT_EQ(lines, std::vector<std::string>{c.logLine}) << c.text;
    } else {
      EXPECT_TRUE(lines.empty()) << c.text << ": " << log.text();
    }
  }
}

TEST_F(CustomEvent, EmptyingCreatesAMissingEventSetting) {
  applyCustomEvent(store_, "OnDeviceIgnore=");
  EXPECT_EQ(store_.getRaw("OnDeviceIgnore"), std::string());
  applyCustomEvent(store_, "OnDeviceUnignore=REMOVE");
  EXPECT_EQ(store_.getRaw("OnDeviceUnignore"), std::nullopt);
}

}  // namespace
}  // namespace qv
