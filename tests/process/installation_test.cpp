// What an installed system gets: the layout `make install` stages (it runs `cmake --install` on
// the build), the man pages measured against the usage texts and the README's settings, the help
// of one qvusb command, and the bash completion driven as bash drives it.

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace qvtest {
namespace {

namespace fs = std::filesystem;

std::string binaryNamed(const std::string& name) { return (fs::path(QVUSBD_BINARY).parent_path() / name).string(); }

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qv-install-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs argv to its end; its standard output and error are out_ and err_.
  ExitStatus run(const std::vector<std::string>& argv, Millis timeout = kWait) {
    const pid_t pid = spawnWithOutput(argv, dir_ + "/out", dir_ + "/err");
    if (pid < 0) return {};
    ExitStatus status = waitForPid(pid, timeout);
    out_ = readFile(dir_ + "/out");
    err_ = readFile(dir_ + "/err");
    return status;
  }

  std::string dir_, out_, err_;
};

// Every file and directory below `root`, as "relative/path" -> permission bits.
std::map<std::string, int> tree(const std::string& root) {
  std::map<std::string, int> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out[fs::relative(entry.path(), root).string()] = fileMode(entry.path().string());
  return out;
}

std::string unitLine(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

TEST_F(InstallationTest, InstallLaysOutEveryFileWithItsModeForThePrefix) {
  const std::string units = fs::path(QV_UNIT_DIR).relative_path().string();
  struct Case {
    std::string prefix, bin, sbin, etc;
  };
  const std::vector<Case> cases = {
      {"/usr", "usr/bin", "usr/sbin", "etc"},
      {"/usr/local", "usr/local/bin", "usr/local/sbin", "usr/local/etc"},
      {"/opt/qv", "opt/qv/bin", "opt/qv/sbin", "etc/opt/qv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix " + c.prefix);
    const std::string stage = dir_ + "/stage" + std::to_string(&c - cases.data());
    ASSERT_TRUE(run({"env", "DESTDIR=" + stage, CMAKE_COMMAND, "--install", QV_BUILD_DIR, "--prefix", c.prefix},
                    60000ms)
                    .exitedWith(0))
        << err_;
    const std::string share = c.prefix.substr(1) + "/share";
    const std::map<std::string, int> files = {
        {c.sbin + "/qvusbd", 0755},
        {c.bin + "/qvusb", 0755},
        {c.bin + "/qvrelay", 0755},
        {share + "/man/man8/qvusbd.8", 0644},
        {share + "/man/man1/qvusb.1", 0644},
        {share + "/man/man8/qvrelay.8", 0644},
        {share + "/bash-completion/completions/qvusb", 0644},
        {units + "/qvusbd.service", 0644},
        {units + "/qvrelay.service", 0644},
        {units + "/qvusb-attach@.service", 0644},
        {c.etc + "/default/qvrelay", 0644},
        {c.etc + "/qvusbd", 0755},  // the server's configuration goes there; the file is its own
    };
    std::map<std::string, int> installed;
    for (const auto& [path, mode] : tree(stage))
      if (!fs::is_directory(stage + "/" + path) || path == c.etc + "/qvusbd") installed[path] = mode;
    EXPECT_EQ(installed, files);

    // The units name the programs and configuration of this prefix.
    const std::string unitDir = stage + "/" + units;
    EXPECT_EQ(unitLine(readFile(unitDir + "/qvusbd.service"), "ExecStart"),
              "/" + c.sbin + "/qvusbd -c /" + c.etc + "/qvusbd/config.ini -d /run/qvusbd");
    EXPECT_EQ(unitLine(readFile(unitDir + "/qvusbd.service"), "ReadWritePaths"), "/" + c.etc + "/qvusbd");
    EXPECT_EQ(unitLine(readFile(unitDir + "/qvrelay.service"), "ExecStart"),
              "/" + c.bin + "/qvrelay --listen ${LISTEN} $OPTIONS");
    EXPECT_EQ(unitLine(readFile(unitDir + "/qvrelay.service"), "EnvironmentFile"), "-/" + c.etc + "/default/qvrelay");
    EXPECT_EQ(unitLine(readFile(unitDir + "/qvusb-attach@.service"), "EnvironmentFile"),
              "/" + c.etc + "/qvusb/attach/%i.conf");
    EXPECT_EQ(unitLine(readFile(unitDir + "/qvusb-attach@.service"), "ExecStart"),
              "/" + c.bin + "/qvusb $OPTIONS --host ${HOST} attach --persist $DEVICE");

    // The installed programs run from where they are.
    ASSERT_TRUE(run({stage + "/" + c.bin + "/qvusb", "--version"}).exitedWith(0)) << err_;
    EXPECT_EQ(out_, std::string("qvusb ") + QV_PROJECT_VERSION + "\n");
  }
}

// The command entries of qvusb's usage text: the first word of each line indented by two spaces
// in the lists between "commands:" and "exit status:", and discover from its synopsis.
std::vector<std::string> usageCommands(const std::string& usage) {
  std::vector<std::string> out;
  if (usage.find("qvusb discover") != std::string::npos) out.push_back("discover");
  std::istringstream in(usage);
  std::string line;
  bool inLists = false;
  const std::regex entry("^  ([a-z][a-z-]*)( .*)?$");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line == "commands:") inLists = true;
    if (line.rfind("exit status:", 0) == 0) break;
    if (inLists && std::regex_match(line, m, entry) &&
        std::find(out.begin(), out.end(), m[1].str()) == out.end())
      out.push_back(m[1]);
  }
  return out;
}

// Every long option (and -o, -i) a usage text names.
std::set<std::string> usageOptions(const std::string& usage) {
  std::set<std::string> out;
  const std::regex option("(^|[\\s\\[|(])(--[a-z][a-z-]*|-[oih])\\b");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it)
    out.insert((*it)[2]);
  return out;
}

// The names in backquotes in the first column of the README's tables headed "key" or "setting".
std::vector<std::string> readmeSettings(const std::string& readme) {
  std::vector<std::string> out;
  std::istringstream in(readme);
  std::string line, header;
  const std::regex quoted("`([^`]+)`");
  while (std::getline(in, line)) {
    if (line.rfind("|", 0) != 0) {
      header.clear();
      continue;
    }
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    if (header.empty()) {
      header = std::regex_replace(first, std::regex("^\\s+|\\s+$"), "");
      continue;
    }
    if (header != "key" && header != "setting") continue;
    for (auto it = std::sregex_iterator(first.begin(), first.end(), quoted); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
  }
  return out;
}

bool hasLineStartingWith(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line == start || line.rfind(start + " ", 0) == 0 || line.rfind(start + ",", 0) == 0) return true;
  return false;
}

TEST_F(InstallationTest, ManualsDescribeEveryCommandOptionAndSetting) {
  const std::string qvusbPage = readFile(QV_SOURCE_DIR "/man/qvusb.1.scd");
  const std::string serverPage = readFile(QV_SOURCE_DIR "/man/qvusbd.8.scd");
  const std::string relayPage = readFile(QV_SOURCE_DIR "/man/qvrelay.8.scd");
  ASSERT_FALSE(qvusbPage.empty() || serverPage.empty() || relayPage.empty());

  ASSERT_TRUE(run({binaryNamed("qvusb"), "--help"}).exitedWith(0));
  const std::string usage = out_;
  const auto commands = usageCommands(usage);
  ASSERT_GE(commands.size(), 20u) << usage;  // the parse above still finds the lists
  for (const auto& command : commands)
    EXPECT_TRUE(hasLineStartingWith(qvusbPage, "*" + command + "*")) << "qvusb(1) has no entry for " << command;
  for (const auto& option : usageOptions(usage))
    EXPECT_NE(qvusbPage.find("*" + option + "*"), std::string::npos) << "qvusb(1) lacks " << option;

  ASSERT_TRUE(run({binaryNamed("qvrelay"), "--help"}).exitedWith(0));
  for (const auto& option : usageOptions(out_))
    EXPECT_NE(relayPage.find("*" + option + "*"), std::string::npos) << "qvrelay(8) lacks " << option;

  const auto settings = readmeSettings(readFile(QV_SOURCE_DIR "/README.md"));
  ASSERT_GE(settings.size(), 50u);
  for (const auto& key : settings)
    EXPECT_NE(serverPage.find("*" + key + "*"), std::string::npos) << "qvusbd(8) lacks the setting " << key;
  for (const char* option : {"-b", "-c", "-d", "-h", "-i", "-l", "-r", "-u", "-o", "-s"})
    EXPECT_NE(serverPage.find(std::string("*") + option + "*"), std::string::npos) << "qvusbd(8) lacks " << option;
}

TEST_F(InstallationTest, HelpOfOneCommandAndTheVersions) {
  ASSERT_TRUE(run({binaryNamed("qvusb"), "--help"}).exitedWith(0));
  const std::string usage = out_;
  for (const auto& command : usageCommands(usage)) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(run({binaryNamed("qvusb"), "help", command}).exitedWith(0)) << err_;
    const std::string help = out_;
    EXPECT_TRUE(std::regex_search(help, std::regex("^usage: qvusb .*\\b" + command + "\\b"))) << help;
    EXPECT_LT(help.size(), usage.size() / 2) << "more than one command's help";
    // The same from COMMAND --help, with a server on the line or without.
    ASSERT_TRUE(run({binaryNamed("qvusb"), "127.0.0.1", command, "--help"}).exitedWith(0));
    EXPECT_EQ(out_, help);
    ASSERT_TRUE(run({binaryNamed("qvusb"), "--help", command}).exitedWith(0));
    EXPECT_EQ(out_, help);
  }
  EXPECT_TRUE(run({binaryNamed("qvusb"), "help", "nosuch"}).exitedWith(1));
  EXPECT_NE(err_.find("unknown command nosuch"), std::string::npos) << err_;
  EXPECT_TRUE(run({binaryNamed("qvusb"), "help", "read", "write"}).exitedWith(1));
  ASSERT_TRUE(run({binaryNamed("qvusb"), "help"}).exitedWith(0));
  EXPECT_EQ(out_, usage);

  for (const char* tool : {"qvusb", "qvrelay"}) {
    ASSERT_TRUE(run({binaryNamed(tool), "--version"}).exitedWith(0)) << tool;
    EXPECT_EQ(out_, std::string(tool) + " " + QV_PROJECT_VERSION + "\n");
  }
}

// Bash completion, with a stand-in for qvusb in words[0] that records how it was asked and lists
// devices 23 and 141 (and, for detach, vhci ports 0 and 9 and a device waiting without a port).
TEST_F(InstallationTest, CompletionOffersCommandsOptionsFilesAndTheServersDevices) {
  const std::string stub = dir_ + "/qvusb";
  writeFile(stub, "#!/bin/sh\necho \"$@\" >> " + dir_ + "/asked\n"
                  "echo '{\"devices\":[{\"address\":23,\"vendorId\":\"46f4\"},{\"address\":141}],"
                  "\"ports\":[{\"port\":0},{\"port\":9}],\"waiting\":[{\"port\":null}]}'\n");
  fs::permissions(stub, fs::perms::owner_all);
  writeFile(dir_ + "/data.bin", "");
  struct Case {
    std::string line;  // the words before the one completed, then that word's start
    std::string offered;
    std::string asked;  // how the server's devices were asked for, "" when they were not
  };
  const std::vector<Case> cases = {
      {"''", "discover help attach detach", ""},
      {"192.0.2.5 re", "rename reverse-add reverse-remove reverse-list release-port read", ""},
      {"--ve", "--version", ""},
      {"192.0.2.5 read ''", "23 141", "--timeout 2000 --json 192.0.2.5 list"},
      {"--tls --ca ca.pem 192.0.2.5:7000 bind 1", "141", "--timeout 2000 --json --tls --ca ca.pem 192.0.2.5:7000 list"},
      {"--host 192.0.2.5 --port 1 nickname ''", "23 141", "--timeout 2000 --json --host 192.0.2.5 --port 1 list"},
      {"attach ''", "23 141", "--timeout 2000 --json --host localhost list"},
      {"detach ''", "0 9 --all", "--json attach --list"},
      {"192.0.2.5 read 23 ''", "", ""},
      {"192.0.2.5 autoprobe ''", "on off", ""},
      {"help l", "list", ""},
      {"192.0.2.5 read 23 1 512 -o " + dir_ + "/da", dir_ + "/data.bin", ""},
      {"--timeout ''", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(dir_ + "/asked");
    const std::string script =
        "source /usr/share/bash-completion/bash_completion\n"
        "source " QV_SOURCE_DIR "/dist/bash-completion/qvusb\n"
        "COMP_WORDS=(" + stub + " " + c.line + ")\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
        "_qvusb\n"
        "echo \"${COMPREPLY[*]}\"\n";
    ASSERT_TRUE(run({"bash", "-c", script}).exitedWith(0)) << err_;
    EXPECT_EQ(out_, c.offered + "\n");
    const std::string asked = readFile(dir_ + "/asked");
    EXPECT_EQ(asked, c.asked.empty() ? "" : c.asked + "\n");
  }
}

}  // namespace
}  // namespace qvtest
