// The command table of qvusb against the bash completion, which lists the commands by hand: a
// command added to the table and not to the completion (or the other way round) fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "command.hpp"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The words of a double-quoted shell value `name="..."`, which may span lines.
std::set<std::string> shellWords(const std::string& script, const std::string& name) {
  const auto start = script.find(name + "=\"");
  if (start == std::string::npos) return {};
  const auto open = start + name.size() + 2;
  std::istringstream in(script.substr(open, script.find('"', open) - open));
  std::set<std::string> words;
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

// The words of the `compgen -W "..."` offered when no server is on the line yet.
std::set<std::string> serverlessWords(const std::string& script) {
  const std::string marker = "COMPREPLY=($(compgen -W \"";
  const auto last = script.rfind(marker, script.find("case $command in"));
  if (last == std::string::npos) return {};
  const auto open = last + marker.size();
  std::istringstream in(script.substr(open, script.find('"', open) - open));
  std::set<std::string> words;
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

TEST(CommandTable, BashCompletionOffersExactlyTheTablesCommands) {
  const std::string script = readFile(QV_COMPLETION_FILE);
  ASSERT_FALSE(script.empty());

  std::set<std::string> all{"help"}, serverless{"help"};
  for (const auto& c : qvtool::commands()) {
    EXPECT_TRUE(all.insert(c.name).second) << "two rows for " << c.name;
    if (c.server != qvtool::Server::OnLine) serverless.insert(c.name);
  }
  EXPECT_EQ(shellWords(script, "_qvusb_commands"), all);
  // Without a server only these can come first; attach and discover are the ones the loop that
  // reads the line must not take for a HOST.
  EXPECT_EQ(serverlessWords(script), serverless);
  const std::string marker = "=~ ^(";
  const auto at = script.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string alternatives = script.substr(at + marker.size(), script.find(")$", at) - at - marker.size());
  std::replace(alternatives.begin(), alternatives.end(), '|', ' ');
  std::istringstream in(alternatives);
  std::set<std::string> notHosts;
  for (std::string w; in >> w;) notHosts.insert(w);
  EXPECT_EQ(notHosts, serverless);
}

TEST(CommandTable, EveryCommandHasItsHelpAndIsFoundByName) {
  const std::string& usage = qvtool::usageText();
  for (const auto& c : qvtool::commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qvtool::findCommand(c.name), &c);
    ASSERT_NE(c.usage, nullptr);
    EXPECT_NE(usage.find(c.usage), std::string::npos) << "the usage text lacks the entry";
    auto help = qvtool::commandHelp(c.name);
    ASSERT_TRUE(help);
    EXPECT_EQ(help->rfind("usage: qvusb ", 0), 0u) << *help;
    EXPECT_NE(help->find(std::string(" ") + c.name), std::string::npos) << *help;
    ASSERT_NE(c.check, nullptr);
    ASSERT_NE(c.run, nullptr);
  }
  EXPECT_EQ(qvtool::findCommand("help"), nullptr);
  EXPECT_FALSE(qvtool::commandHelp("nosuch"));
}

}  // namespace
