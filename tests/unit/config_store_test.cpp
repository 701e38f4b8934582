/*
 * Runs ConfigStore against real files in a temporary directory and checks what it returns, logs
 * and writes back. A test typically writes a config.ini, loads it, reads or edits entries through
 * the store, then calls saveNow and compares the file byte for byte. Edits live in memory and mark
 * the store dirty; saveNow writes only a dirty store, and a failed save leaves it dirty. Log lines
 * accumulate within a test, so checks on the whole log depend on what ran before them. Tests that
 * need environment variables, the working directory or the umask changed put the process-wide
 * state back afterwards.
 */
#include "config/config_store.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/logging.hpp"
#include "test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

using qvtest::LogCapture;
using qvtest::readFile;
using qvtest::TempDir;
using qvtest::writeFile;

// Sets (or unsets, with nullopt) an environment variable and restores it afterwards.
struct EnvGuard {
  EnvGuard(const char* n, std::optional<std::string> value) : name(n) {
    // The old value is copied before the change, because the pointer from getenv may stop being
    // valid once setenv or unsetenv runs.
    if (const char* old = getenv(n)) saved = old;
    if (value)
      setenv(n, value->c_str(), 1);
    else
      unsetenv(n);
  }
  ~EnvGuard() {
    // An empty optional means the variable did not exist before, so it is unset again instead of
    // being left as an empty string. Guards on the same name must end in reverse order, which
    // scoping gives.
    if (saved)
      setenv(name.c_str(), saved->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // Held as a string of its own, so the caller's buffer need not outlive the constructor.
  std::string name;
  std::optional<std::string> saved;
};

// Members are destroyed in reverse order: the store goes first, then the log capture, then the
// directory. Keep that order, so that the store never outlives the directory its file is in. Each
// test gets a fresh set.
class ConfigTest : public ::testing::Test {
 protected:
  // A store loaded from `text` written as dir/config.ini.
  void loadText(const std::string& text) {
    writeFile(dir / "config.ini", text);
    // A failed ASSERT returns from this helper only; the calling test carries on with whatever the
    // store holds.
    ASSERT_TRUE(store.load(dir / "config.ini", false));
  }
  TempDir dir;
  LogCapture log;
  ConfigStore store;
};

// --- Loading -------------------------------------------------------------------------------------

TEST_F(ConfigTest, LoadKeepsKeysAndValuesVerbatim) {
  // A line splits at its first '=' and nothing is trimmed: "Key = value" becomes the key "Key "
  // with the value " value", and "A=b=c" gives "b=c". A line without '=' yields no entry, '#'
  // starts no comment, and the '\r' of a CRLF ending stays in the value.
  loadText(
      "Key = value\n"
      "A=b=c\n"
      "no equals sign here\n"
      "\n"
      "#Comment=still a setting\n"
      "Tab\t=\tx\n"
      "Crlf=v\r\n"
      "Empty=\n"
      "Last=no newline");
  struct Case {
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"Key ", " value"},
      {"Key", std::nullopt},
      {"A", "b=c"},
      {"no equals sign here", std::nullopt},
      {"#Comment", "still a setting"},
      {"Tab\t", "\tx"},
      {"Crlf", "v\r"},
      {"Empty", ""},
      {"Last", "no newline"},
  };
  for (const auto& c : cases) EXPECT_EQ(store.getRaw(c.key), c.value) << c.key;
  EXPECT_FALSE(store.dirty());
  EXPECT_TRUE(log.lines().empty());
}

// Reading takes the first of several entries that differ only in case, here "first". Editing works
// from the last one instead; see UpdateEditsTheLastRemovedValue.
TEST_F(ConfigTest, KeysIgnoreCaseAndTheFirstDuplicateWins) {
  loadText("Dup=first\nDUP=second\nOther=x\n");
  EXPECT_EQ(store.getRaw("dup"), "first");
  EXPECT_EQ(store.getRaw("OTHER"), "x");
  EXPECT_EQ(store.getRaw("missing", "fallback"), "fallback");
  EXPECT_EQ(store.getRaw("missing"), std::nullopt);
}

// A directory opens for reading, so the failure only shows when the first line is read.
TEST_F(ConfigTest, LoadFailsWhenTheFileExistsButCannotBeRead) {
  writeFile(dir / "plain", "x=1\n");
  fs::create_directory(dir / "isdir");
  struct Case {
    std::string path;
    int err;
  } cases[] = {{dir / "isdir", EISDIR}, {dir / "plain/config.ini", ENOTDIR}};
  // Both cases must fail rather than pass as a missing file, which would give an empty store. The
  // path is part of the expected message, so the two failures are counted apart in the shared log.
  for (const auto& c : cases) {
    ConfigStore s;
    EXPECT_FALSE(s.load(c.path, true)) << c.path;
    EXPECT_EQ(log.count("LOG_ERR Error " + std::to_string(c.err) + " loading config file " +
                        c.path + ", (" + strerror(c.err) + ")"),
              1)
        << c.path;
  }
}

// Loading a path that does not exist succeeds but creates nothing. The file appears only after a
// set has made the store dirty and saveNow runs.
TEST_F(ConfigTest, MissingFileGivesAnEmptyStoreWrittenByTheFirstSave) {
  const std::string path = dir / "new.ini";
  ASSERT_TRUE(store.load(path, true));
  EXPECT_EQ(store.path(), path);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"LOG_INFO Creating default configuration " + path});
  EXPECT_FALSE(fs::exists(path));
  store.saveNow();
  EXPECT_FALSE(fs::exists(path)) << "nothing changed, nothing to write";
  store.set("TCPPort", "7000");
  store.saveNow();
  EXPECT_EQ(readFile(path), "TCPPort=7000\n");
}

// --- Finding the file ----------------------------------------------------------------------------

TEST_F(ConfigTest, DefaultFileSitsNextToTheExecutable) {
  fs::create_directory(dir / "bin");
  // Only the directory part of the executable path matters here: no file bin/qvusbd is ever
  // created.
  ASSERT_TRUE(store.load(std::nullopt, true, dir / "bin/qvusbd"));
  EXPECT_EQ(store.path(), dir / "bin/config.ini");
  // The probe created it, private to its owner.
  struct stat st;
  ASSERT_EQ(stat((dir / "bin/config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"LOG_INFO Using configuration " + dir / "bin/config.ini"});

  writeFile(dir / "bin/config.ini", "ServerName=hub\n");
  ConfigStore again;
  ASSERT_TRUE(again.load(std::nullopt, false, dir / "bin/qvusbd"));
  EXPECT_EQ(again.getRaw("ServerName"), "hub");
}

TEST_F(ConfigTest, ExplicitPathWinsOverTheExecutableDirectory) {
  fs::create_directory(dir / "bin");
  writeFile(dir / "other.ini", "A=1\n");
  ASSERT_TRUE(store.load(dir / "other.ini", false, dir / "bin/qvusbd"));
  EXPECT_EQ(store.path(), dir / "other.ini");
  EXPECT_EQ(store.getRaw("A"), "1");
  // Its absence shows that an explicit path also skips the probe that would create a file beside
  // the executable.
  EXPECT_FALSE(fs::exists(dir / "bin/config.ini"));
}

// Root may write anywhere, so the executable "directory" is a plain file here: config.ini cannot
// be created beneath it whoever we are.
TEST_F(ConfigTest, UnwritableExecutableDirectoryFallsBackToHome) {
  // With a plain file as parent, opening notadir/config.ini fails with ENOTDIR, for root as well.
  writeFile(dir / "notadir", "");
  fs::create_directory(dir / "home");
  writeFile(dir / "home/config.ini", "FromHome=yes\n");
  EnvGuard home("HOME", dir / "home");
  ASSERT_TRUE(store.load(std::nullopt, false, dir / "notadir/qvusbd"));
  EXPECT_EQ(store.path(), dir / "home/config.ini");
  EXPECT_EQ(store.getRaw("FromHome"), "yes");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigTest, WithoutHomeTheWorkingDirectoryIsUsed) {
  writeFile(dir / "notadir", "");
  fs::create_directory(dir / "cwd");
  writeFile(dir / "cwd/config.ini", "FromCwd=yes\n");
  EnvGuard home("HOME", std::nullopt);
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir / "cwd");
  // Declared after the HOME guard and local to the test body, so it moves the process out of the
  // directory before the fixture removes it, even when an ASSERT returns early.
  struct Restore {
    fs::path to;
    ~Restore() { fs::current_path(to); }
  } restore{oldCwd};

  ASSERT_TRUE(store.load(std::nullopt, false, dir / "notadir/qvusbd"));
  // Compared with current_path() and not with dir / "cwd", since the system reports the working
  // directory with symlinks resolved. The stored path must be absolute, or the save after the
  // change to "/" would land elsewhere.
  EXPECT_EQ(fs::path(store.path()), fs::current_path() / "config.ini");
  EXPECT_EQ(store.getRaw("FromCwd"), "yes");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "LOG_WARNING Warning, tried finding HOME directory but that also failed, "
                             "config.ini will be loaded from pwd"});
  // A daemon changes to "/" after loading; the save still goes where the file was read.
  fs::current_path("/");
  store.set("Saved", "here");
  store.saveNow();
  EXPECT_EQ(readFile(dir / "cwd/config.ini"), "FromCwd=yes\nSaved=here\n");
}

// --- Typed getters and ${NAME} -------------------------------------------------------------------

TEST_F(ConfigTest, OnlyTheTextOneIsTrue) {
  // T9 shows that references are expanded before the comparison with "1". No trimming takes place,
  // so " 1" and "1 " are both false.
  EnvGuard one("QV_TEST_ONE", "1");
  loadText("T1=1\nT2=true\nT3=yes\nT4=01\nT5= 1\nT6=1 \nT7=0\nT8=\nT9=${QV_TEST_ONE}\n");
  struct Case {
    const char* key;
    bool expected;
  } cases[] = {{"T1", true},  {"T2", false}, {"T3", false}, {"T4", false}, {"T5", false},
               {"T6", false}, {"T7", false}, {"T8", false}, {"T9", true}};
  for (const auto& c : cases) EXPECT_EQ(store.getBool(c.key), c.expected) << c.key;
  EXPECT_FALSE(store.getBool("Missing"));
  // The default is text as well and is judged by the same rule.
  EXPECT_TRUE(store.getBool("Missing", "1"));
  EXPECT_FALSE(store.getFlag("Missing"));
  EXPECT_TRUE(store.getFlag("t1"));
}

TEST_F(ConfigTest, IntegersParseLikeStrtolAndClamp) {
  EnvGuard num("QV_TEST_NUM", "17");
  // Parsing is decimal and stops at the first character that does not fit: "12abc" gives 12, "010"
  // gives 10, not octal 8, and "0x1F" gives 0 because it stops at the 'x'. That last zero is
  // silent, since a digit was read.
  loadText(
      "I1=12abc\nI2=  -7\nI3=+5\nI4=99999999999\nI5=-99999999999\nI6=${QV_TEST_NUM}\n"
      "I7=010\nI8=0x1F\n"
      "Bad1=abc\nBad2=\nBad3= -\n");
  struct Case {
    const char* key;
    int expected;
  } silent[] = {{"I1", 12}, {"I2", -7}, {"I3", 5}, {"I4", INT_MAX}, {"I5", INT_MIN}, {"I6", 17},
                  {"I7", 10}, {"I8", 0}};
  // No row expects 99, so a wrong fall back to the default would show up.
  for (const auto& c : silent) EXPECT_EQ(store.getInt(c.key, 99), c.expected) << c.key;
  EXPECT_EQ(store.getInt("Missing", 42), 42);
  EXPECT_EQ(store.getInt("Missing", -3), -3);
  EXPECT_TRUE(log.lines().empty());

  // An entry that is present but holds no digits reads as 0 with an error, not as the default; the
  // default is for absent keys.
  const std::pair<const char*, const char*> bad[] = {{"Bad1", "abc"}, {"Bad2", ""}, {"Bad3", " -"}};
  for (const auto& [key, text] : bad) {
    EXPECT_EQ(store.getInt(key, 99), 0) << key;
    EXPECT_EQ(log.count(std::string("LOG_ERR Error, property \"") + key + "\" is not a number \"" +
                        text + "\""),
              1)
        << key;
  }
}

TEST_F(ConfigTest, EnvironmentReferencesExpand) {
  EnvGuard v("QV_TEST_V", "val");
  // The value holds a reference itself, so the result of one expansion has to be scanned again:
  // "${QV_TEST_OUTER}" becomes "<${QV_TEST_V}>" and then "<val>".
  EnvGuard outer("QV_TEST_OUTER", "<${QV_TEST_V}>");
  EnvGuard home("HOME", "/home/op");
  // A "${" with no '}' after it stays as literal text, and a '}' ahead of it does not count as its
  // end. Neither case logs anything.
  loadText(
      "Plain=no refs\nHome=${HOME}/scripts\nTwice=${QV_TEST_V}-${QV_TEST_V}\n"
      "Nested=${QV_TEST_OUTER}\nNoEnd=a${QV_TEST_V\nCloseFirst=}x${\n");
  struct Case {
    const char* key;
    const char* expected;
  } cases[] = {{"Plain", "no refs"},
               {"Home", "/home/op/scripts"},
               {"Twice", "val-val"},
               {"Nested", "<val>"},
               {"NoEnd", "a${QV_TEST_V"},
               {"CloseFirst", "}x${"}};
  for (const auto& c : cases) EXPECT_EQ(store.getString(c.key), c.expected) << c.key;
  // getRaw returns the text as stored, while getString expands it, including a default given by
  // the caller.
  EXPECT_EQ(store.getRaw("Home"), "${HOME}/scripts");
  EXPECT_EQ(store.getString("Missing", "${QV_TEST_V}"), "val");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigTest, UnsetVariableReadsEmptyWithOneWarningPerRead) {
  // The guard also covers a variable of this name that happens to be set where the tests run.
  EnvGuard unset("QV_TEST_UNSET", std::nullopt);
  loadText("K=${QV_TEST_UNSET}x\n");
  const std::string warning =
      "LOG_WARNING Did not find environment variable 'QV_TEST_UNSET' for property 'K'";
  EXPECT_EQ(store.getString("K"), "x");
  EXPECT_EQ(log.count(warning), 1);
  EXPECT_EQ(store.getString("K"), "x");
  EXPECT_EQ(log.count(warning), 2);
  EXPECT_EQ(log.lines().size(), 2u);
}

// Variables whose text refers to themselves would expand forever or without bound in size.
TEST_F(ConfigTest, SelfReferencesAreBounded) {
  // SELF expands to itself and never grows, so only a limit on rounds can end it. GROW gains one
  // character per round, and TWICE doubles its references, which needs a limit on size.
  EnvGuard self("QV_TEST_SELF", "${QV_TEST_SELF}");
  EnvGuard grow("QV_TEST_GROW", "x${QV_TEST_GROW}");
  EnvGuard twice("QV_TEST_TWICE", "${QV_TEST_TWICE}${QV_TEST_TWICE}");
  loadText("Self=${QV_TEST_SELF}\nGrow=${QV_TEST_GROW}\nTwice=a${QV_TEST_TWICE}\n");

  EXPECT_EQ(store.getString("Self"), "${QV_TEST_SELF}");
  EXPECT_EQ(log.count("LOG_WARNING Too many nested environment references in property 'Self'"), 1);
  // One "x" per round: 32 rounds, then the value as it stands.
  EXPECT_EQ(store.getString("Grow"), std::string(32, 'x') + "${QV_TEST_GROW}");
  EXPECT_EQ(log.count("LOG_WARNING Too many nested environment references in property 'Grow'"), 1);

  const auto twiceValue = store.getString("Twice");
  ASSERT_TRUE(twiceValue);
  // The reference is 16 characters long, so n full doubling rounds after the "a" give 1 + 16 * 2^n
  // characters: 32769 for n = 11, and 65537 for n = 12, one above the bound.
  EXPECT_LE(twiceValue->size(), 65536u);
  EXPECT_GT(twiceValue->size(), 16384u) << "doubling should run until close to the bound";
  // 17 is the leading "a" plus one whole reference, which shows that the value is not cut off at
  // the front.
  EXPECT_EQ(twiceValue->substr(0, 17), "a${QV_TEST_TWICE}");
  EXPECT_EQ(log.count("LOG_WARNING Too many nested environment references in property 'Twice'"), 1);
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(ConfigTest, OverlongVariableNamesAreNotLookedUp) {
  // 8 characters of prefix plus 55 give 63, the longest name that is still looked up; name64 is
  // one over. Both are set in the environment, so a lookup of the long one would put "never" in
  // the result.
  const std::string name63 = "QV_TEST_" + std::string(55, 'N');
  const std::string name64 = name63 + "N";
  EnvGuard fits(name63.c_str(), "ok");
  EnvGuard tooLong(name64.c_str(), "never");
  loadText("Fits=${" + name63 + "}\nTooLong=[${QV_TEST_NOPE_X}${" + name64 + "}]\n");
  EXPECT_EQ(store.getString("Fits"), "ok");
  // The first reference expands (to nothing, with its warning); then the long one stops it.
  EXPECT_EQ(store.getString("TooLong"), "[${" + name64 + "}]");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "LOG_WARNING Did not find environment variable 'QV_TEST_NOPE_X' for property 'TooLong'",
                "LOG_WARNING Environment variable name too long in property 'TooLong'"}));
}

// --- Changing entries ----------------------------------------------------------------------------

TEST_F(ConfigTest, SetReplacesEveryDuplicateAndMovesTheKeyToTheEnd) {
  // Both spellings of the key go, and the new entry takes the spelling passed to set. The other
  // entries keep their order.
  loadText("Dup=first\nA=1\ndup=second\nB=2\n");
  ASSERT_TRUE(store.set("dUp", "third"));
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(store.getRaw("DUP"), "third");
  store.saveNow();
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(readFile(dir / "config.ini"), "A=1\nB=2\ndUp=third\n");
}

TEST_F(ConfigTest, UpdateEditsTheLastRemovedValue) {
  loadText("R=a\nX=1\nr=b\n");
  // All entries for the key are taken out and the callback edits the last one removed, "b",
  // although getRaw would have returned "a" before. The result is appended under the caller's
  // spelling, "R".
  ASSERT_TRUE(store.update("R", [](std::string& v) { v += ",c"; }));
  EXPECT_EQ(store.getRaw("r"), "b,c");
  std::string seen = "unset";
  // For a key that is absent the callback starts from an empty string, and the entry is then
  // created.
  ASSERT_TRUE(store.update("New", [&](std::string& v) {
    seen = v;
    v = "n";
  }));
  EXPECT_EQ(seen, "");
  store.saveNow();
  EXPECT_EQ(readFile(dir / "config.ini"), "X=1\nR=b,c\nNew=n\n");
}

TEST_F(ConfigTest, UpdateThatAddsALineBreakIsUndone) {
  loadText("R=a\nr=b\n");
  // The callback has already changed the value when it is refused, so both old entries must come
  // back with their values and positions, and the store must stay clean.
  EXPECT_FALSE(store.update("R", [](std::string& v) { v += "\nonClientConnect=evil"; }));
  EXPECT_EQ(log.count("LOG_ERR Refusing to store setting 'R': line break or invalid character"), 1);
  EXPECT_FALSE(store.dirty());
  // An unrelated change makes the store dirty, so that the save writes out the restored entries
  // for comparison.
  store.set("Touch", "1");
  store.saveNow();
  EXPECT_EQ(readFile(dir / "config.ini"), "R=a\nr=b\nTouch=1\n");
}

TEST_F(ConfigTest, RemoveDropsEveryDuplicate) {
  loadText("Gone=1\nKeep=2\nGONE=3\n");
  // The return value says whether something was removed; removing an absent key does not make the
  // store dirty.
  EXPECT_FALSE(store.remove("Absent"));
  EXPECT_FALSE(store.dirty());
  EXPECT_TRUE(store.remove("gone"));
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(store.getRaw("Gone"), std::nullopt);
  EXPECT_FALSE(store.remove("Gone"));
  store.saveNow();
  EXPECT_EQ(readFile(dir / "config.ini"), "Keep=2\n");
}

// A client-supplied name must never add a line (such as an event script) to config.ini.
TEST_F(ConfigTest, SettingsThatWouldNotSurviveAReloadAreRefused) {
  loadText("ServerName=hub\n");
  using namespace std::string_view_literals;
  // The sv suffix matters for the cases with "\0": a plain literal would end at the NUL, and "x"
  // would be a valid value. A key with '=' is refused because "a=b=v" would reload as the key "a".
  // In the logged key, control characters appear as '?', so a refused key cannot break the log
  // line either.
  struct Case {
    std::string_view key;
    std::string_view value;
    const char* shownKey;
  } cases[] = {
      {"ServerName", "x\nonClientConnect=evil", "ServerName"},
      {"ServerName", "x\0y"sv, "ServerName"},
      {"", "v", ""},
      {"a=b", "v", "a=b"},
      {"a\nonClientConnect", "evil", "a?onClientConnect"},
      {"a\rb", "v", "a?b"},
      {"a\0b"sv, "v", "a?b"},
  };
  // The log is not cleared between cases; the counter checks that each refusal adds exactly one
  // line.
  std::size_t logged = 0;
  for (const auto& c : cases) {
    EXPECT_FALSE(store.set(c.key, c.value)) << c.shownKey;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), ++logged) << c.shownKey;
    EXPECT_EQ(lines.back(), std::string("LOG_ERR Refusing to store setting '") + c.shownKey +
                                "': line break or invalid character");
  }
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(store.getRaw("ServerName"), "hub");

  // A carriage return alone is kept: CRLF files load that way and reload the same.
  ASSERT_TRUE(store.set("Crlf", "v\r"));
  store.saveNow();
  ConfigStore reloaded;
  ASSERT_TRUE(reloaded.load(dir / "config.ini", false));
  EXPECT_EQ(reloaded.getRaw("onClientConnect"), std::nullopt);
  EXPECT_EQ(reloaded.getRaw("ServerName"), "hub");
  EXPECT_EQ(reloaded.getRaw("Crlf"), "v\r");
}

// --- Saving --------------------------------------------------------------------------------------

TEST_F(ConfigTest, SaveWritesOnlyWhenChangedAndPrivately) {
  // With no umask to strip permission bits, the 0600 checked below has to come from the save
  // itself.
  const mode_t oldMask = umask(0);  // as in daemon mode
  loadText("A=1\n");
  chmod((dir / "config.ini").c_str(), 0644);
  // Edits by hand survive until the store itself changes.
  writeFile(dir / "config.ini", "A=1\nByHand=1\n");
  store.saveNow();
  EXPECT_EQ(readFile(dir / "config.ini"), "A=1\nByHand=1\n");

  // Once the store is dirty, the save rewrites the file from memory, so the line added by hand is
  // lost.
  store.set("RemoteAdminPassword", "secret");
  store.saveNow();
  umask(oldMask);
  EXPECT_EQ(readFile(dir / "config.ini"), "A=1\nRemoteAdminPassword=secret\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"config.ini"}) << "no temporary file left";
}

// Saving by rename onto the link's own path would replace the link with a plain file, so the save
// has to work on the link's target. A dangling link loads as an empty store, and its target is
// created by the save.
TEST_F(ConfigTest, SaveThroughASymlinkKeepsTheLink) {
  writeFile(dir / "real.ini", "A=1\n");
  fs::create_symlink("real.ini", dir / "config.ini");
  fs::create_symlink("later.ini", dir / "dangling.ini");
  ASSERT_TRUE(store.load(dir / "config.ini", false));
  store.set("B", "2");
  store.saveNow();
  EXPECT_TRUE(fs::is_symlink(dir / "config.ini"));
  EXPECT_EQ(readFile(dir / "real.ini"), "A=1\nB=2\n");

  ConfigStore fresh;
  ASSERT_TRUE(fresh.load(dir / "dangling.ini", false));
  fresh.set("C", "3");
  fresh.saveNow();
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.ini"));
  EXPECT_EQ(readFile(dir / "later.ini"), "C=3\n");
}

TEST_F(ConfigTest, SaveAsRootKeepsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
  loadText("A=1\n");
  // A save puts a newly created file in place of the old one, and root would own it unless the
  // owner and group were carried over.
  ASSERT_EQ(chown((dir / "config.ini").c_str(), 1234, 5678), 0);
  store.set("B", "2");
  store.saveNow();
  struct stat st;
  ASSERT_EQ(stat((dir / "config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(readFile(dir / "config.ini"), "A=1\nB=2\n");
}

// Root can write anywhere, so the directory itself is taken away: the temporary file cannot be
// created. The old file must stay whole and the change must be saved once that is possible again.
TEST_F(ConfigTest, FailedSaveKeepsTheOldFileAndRetries) {
  fs::create_directory(dir / "etc");
  const std::string path = dir / "etc/config.ini";
  writeFile(path, "A=1\n");
  ASSERT_TRUE(store.load(path, false));
  store.set("B", "2");
  // With the directory renamed away, creating the temporary file fails with ENOENT, the error 2 in
  // the log line. The old file can still be read under "moved".
  fs::rename(dir / "etc", dir / "moved");
  store.saveNow();
  EXPECT_EQ(log.count("LOG_ERR Error 2 updating " + path + ", No such file or directory"), 1);
  // Staying dirty is what makes the second saveNow write the change without another set.
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(readFile(dir / "moved/config.ini"), "A=1\n");
  EXPECT_FALSE(fs::exists(dir / "etc"));

  fs::rename(dir / "moved", dir / "etc");
  store.saveNow();
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(readFile(path), "A=1\nB=2\n");
}

// Here the temporary file is written and the rename fails: it must not be left behind.
TEST_F(ConfigTest, FailedRenameRemovesTheTemporaryFile) {
  loadText("A=1\n");
  store.set("B", "2");
  fs::remove(dir / "config.ini");
  // A regular file cannot be renamed onto a directory, so the last step of the save fails with
  // EISDIR after the temporary file has been written.
  fs::create_directory(dir / "config.ini");
  writeFile(dir / "config.ini/inside", "x");
  store.saveNow();
  const std::string line =
      "LOG_ERR Error " + std::to_string(EISDIR) + " updating " + dir / "config.ini" + ", " + strerror(EISDIR);
  EXPECT_EQ(log.count(line), 1);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"config.ini"});
  EXPECT_EQ(readFile(dir / "config.ini/inside"), "x");
  EXPECT_TRUE(store.dirty());
}

// Linux lists each thread of the process under /proc/self/task, and its comm file holds the thread
// name followed by a newline. The kernel keeps at most 15 characters of a name, so a longer one
// would never match.
bool threadNamed(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = readFile(task.path() / "comm");
    if (comm == name + "\n") return true;
  }
  return false;
}

// A new thread names itself once it runs, so give it a moment.
bool threadAppears(const std::string& name) {
  // 50 tries with 20 ms between them give the thread about a second.
  for (int i = 0; i < 50; ++i) {
    if (threadNamed(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(ConfigTest, SaverWritesWithinFiveSecondsAndStopsPromptly) {
  loadText("A=1\n");
  store.startSaver();
  EXPECT_TRUE(threadAppears("configSaver"));
  const auto start = std::chrono::steady_clock::now();
  store.set("B", "2");
  // The loop gives up after 8 seconds, which leaves slack over the five seconds the saver has, so
  // that a slow machine does not fail the test.
  while (readFile(dir / "config.ini") != "A=1\nB=2\n" &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(8))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readFile(dir / "config.ini"), "A=1\nB=2\n");

  // Set just before the stop, so the saver is most likely in the middle of its wait. stopSaver
  // must cut that wait short to stay under 1.5 seconds.
  store.set("C", "3");
  const auto stopping = std::chrono::steady_clock::now();
  store.stopSaver();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(1500));
  // Checked right after stopSaver returns, with no grace period: the thread must have ended by
  // then, not merely been told to stop.
  EXPECT_FALSE(threadNamed("configSaver"));
  // The save at exit picks up what the saver had not written yet.
  store.saveNow();
  EXPECT_EQ(readFile(dir / "config.ini"), "A=1\nB=2\nC=3\n");
}

}  // namespace
}  // namespace qv
