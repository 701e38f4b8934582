// The file of known servers: which lines are entries, how an entry is changed or added with the
// other lines kept, where the file lives, and how it is written.

#include "known_servers.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qvusb {
namespace {

// Both are 64 characters from the lower-case hex range, so each passes as a fingerprint, and they
// differ so that a replaced value shows in the text.
const std::string kA(64, 'a'), kB(64, 'b');

TEST(KnownServersFile, TellsEntriesFromCommentsAndMalformedLines) {
  const struct {
    std::string line;
    const char* key;  // nullptr: not an entry
    bool problem;
  } kCases[] = {
      {"192.0.2.5:7574 " + kA, "192.0.2.5:7574", false},
      {"[::1]:7574 " + kA, "[::1]:7574", false},
      {"hub.local:7574\t" + kA, "hub.local:7574", false},
      {"serial:qz00000000c0ffee42 " + kA, "serial:qz00000000c0ffee42", false},
      {"relay:3yZe7d " + kA, "relay:3yZe7d", false},
      {"  192.0.2.5:1   " + kA + "  ", "192.0.2.5:1", false},
      {"# a comment " + kA, nullptr, false},
      {"   ", nullptr, false},
      {"", nullptr, false},
      {"192.0.2.5:7574", nullptr, true},                           // no fingerprint
      {"192.0.2.5:7574 " + std::string(64, 'A'), nullptr, true},  // upper case is not what is written
      {"192.0.2.5:7574 " + kA.substr(1), nullptr, true},          // 63 digits
      {"192.0.2.5:7574 " + kA + " extra", nullptr, true},
      {"192.0.2.5 " + kA, nullptr, true},                          // no port
      {"192.0.2.5:x " + kA, nullptr, true},
      {"serial: " + kA, nullptr, true},
      {kA, nullptr, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // The added newline makes even the empty case a file of one line, so each case yields exactly
    // one element in `lines`, entry or not.
    const KnownServers known = parseKnownServers(c.line + "\n");
    ASSERT_EQ(known.lines.size(), 1u);
    EXPECT_EQ(known.lines[0].text, c.line);
    // A comment, a blank line and a malformed line all carry an empty key; only `problems` tells
    // the malformed one from the other two.
    EXPECT_EQ(known.lines[0].key, c.key ? c.key : "");
    EXPECT_EQ(known.problems.size(), c.problem ? 1u : 0u);
    if (c.key) {
      EXPECT_EQ(findKnown(known, c.key)->fingerprint, kA);
    }
  }
}

TEST(KnownServersFile, SettingChangesTheEntryOrAddsOneAndKeepsEveryOtherLine) {
  KnownServers known = parseKnownServers("# lab\nbroken line\n192.0.2.5:7574 " + kA + "\nserial:qz1 " + kA + "\n");
  ASSERT_EQ(known.problems, std::vector<std::string>{
                                "line 2: not HOST:PORT, relay:ID, serial:SERIAL or name:NAME and a SHA-256 fingerprint"});
  EXPECT_EQ(findKnown(known, "serial:qz1")->line, 4);
  EXPECT_FALSE(findKnown(known, "192.0.2.6:7574"));
  EXPECT_FALSE(findKnown(known, ""));
  setKnown(known, "192.0.2.5:7574", kB);
  setKnown(known, "192.0.2.6:7574", kB);
  EXPECT_EQ(knownServersText(known),
            "# lab\nbroken line\n192.0.2.5:7574 " + kB + "\nserial:qz1 " + kA + "\n192.0.2.6:7574 " + kB + "\n");
}

TEST(KnownServersFile, KeysForHostsAndSerials) {
  EXPECT_EQ(hostKey("192.0.2.5", 7574), "192.0.2.5:7574");
  // An IPv6 address has colons of its own, so brackets set it apart from the port. A host that
  // already has them, as in the next check, does not get a second pair.
  EXPECT_EQ(hostKey("::1", 7574), "[::1]:7574");
  EXPECT_EQ(hostKey("[::1]", 7574), "[::1]:7574");
  EXPECT_EQ(hostKey("localhost", 1), "localhost:1");
  EXPECT_EQ(serialKey("qz00000000c0ffee42"), "serial:qz00000000c0ffee42");
  EXPECT_EQ(serialKey(""), "");
  EXPECT_EQ(serialKey("two words"), "");  // it could not be read back
  // Names have spaces: written so that the key stays one word, and read back as written.
  EXPECT_EQ(nameKey("Quorvane USB Sharing (SSL)"), "name:Quorvane%20USB%20Sharing%20(SSL)");
  // The percent sign is escaped too, as %25; left alone, it could not be told from the start of an
  // escape when reading the key.
  EXPECT_EQ(nameKey("50% off\tnow"), "name:50%25%20off%09now");
  EXPECT_EQ(nameKey(""), "");
  const KnownServers known = parseKnownServers(nameKey("Lab server") + " " + kA + "\n");
  EXPECT_TRUE(known.problems.empty());
  // Lookups take the key in its escaped form, not the name with its space.
  ASSERT_TRUE(findKnown(known, "name:Lab%20server"));
  EXPECT_EQ(findKnown(known, "name:Lab%20server")->fingerprint, kA);
}

class KnownServersOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvusb-known.XXXXXX").string();
    // mkdtemp overwrites the X's in the string it is given, so it needs the writable buffer, and
    // the name is copied to `dir_` only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Gives an empty string for a file that cannot be opened, so a missing file and an empty one
  // look the same to the caller.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(KnownServersOnDisk, RememberCreatesPrivateDirectoriesAndReplacesTheFileWhole) {
  // Neither `a` nor `b` exists yet, so two levels have to be created, and the mode of each is
  // checked.
  const std::string path = dir_ + "/a/b/known_servers";
  std::string error;
  ASSERT_TRUE(rememberKnownServers(path, {{"192.0.2.5:7574", kA}, {"serial:qz1", kA}}, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the permissions must
  // match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const ino_t first = st.st_ino;

  // Another process added a line meanwhile: it stays.
  std::ofstream(path, std::ios::app) << "192.0.2.9:1 " << kB << "\n";
  // Only one key is passed, yet the other two lines must survive: the file has to be read again
  // before it is written, not rebuilt from what the first call stored.
  ASSERT_TRUE(rememberKnownServers(path, {{"192.0.2.5:7574", kB}}, &error)) << error;
  EXPECT_EQ(read(path), "192.0.2.5:7574 " + kB + "\nserial:qz1 " + kA + "\n192.0.2.9:1 " + kB + "\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // A replacement written beside the old file exists at the same time as it, so the two cannot
  // share an inode number; the same number would mean the file was rewritten in place.
  EXPECT_NE(st.st_ino, first) << "written in place rather than renamed over";
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  auto loaded = loadKnownServers(path, &error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(findKnown(*loaded, "192.0.2.9:1")->fingerprint, kB);
}

TEST_F(KnownServersOnDisk, AMissingFileIsEmptyAndAnUnwritablePlaceAnError) {
  std::string error;
  auto known = loadKnownServers(dir_ + "/none", &error);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->lines.empty());
  // A file where the directory should be.
  std::ofstream(dir_ + "/file") << "x";
  // The parent of the wanted path is a regular file, so the directory cannot be made, whichever
  // user runs the test; the error must name that path.
  EXPECT_FALSE(rememberKnownServers(dir_ + "/file/known_servers", {{"serial:qz1", kA}}, &error));
  EXPECT_NE(error.find(dir_ + "/file"), std::string::npos) << error;
}

TEST(KnownServersPath, ConfigHomeFirstThenRootsFileThenHome) {
  const char* savedConfig = getenv("XDG_CONFIG_HOME");
  const char* savedHome = getenv("HOME");
  // Copied because later setenv and unsetenv calls may invalidate what getenv returned. From here
  // on the two pointers only tell whether a variable was set.
  const std::string config = savedConfig ? savedConfig : "", home = savedHome ? savedHome : "";
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(knownServersPath(), "/tmp/cfg/qvusb/known_servers");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: not used
  setenv("HOME", "/home/alice", 1);
  // For root the fixed path wins even though HOME is set, so the expected value depends on who
  // runs the test.
  EXPECT_EQ(knownServersPath(), geteuid() == 0 ? "/var/lib/qvusb/known_servers" : "/home/alice/.config/qvusb/known_servers");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // With neither variable set, an ordinary user has no place for the file, and the path is empty.
  EXPECT_EQ(knownServersPath(), geteuid() == 0 ? "/var/lib/qvusb/known_servers" : "");
  // A variable that was unset at the start needs no restoring, as both have just been unset.
  if (savedConfig) setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (savedHome) setenv("HOME", home.c_str(), 1);
}

TEST(KnownServersFingerprint, SixtyFourLowerCaseHexDigits) {
  unsigned char digest[32];
  // Gives 1, 9, 17 up to 249, that is 01, 09, 11 up to f9: the first two bytes need a leading
  // zero, and those from 0x81 on would go wrong if treated as signed.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 8 + 1);
  EXPECT_EQ(fingerprintText(digest), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
}

}  // namespace
}  // namespace qvusb
