// qvusb: a small command-line client for qvusbd. The command line names one command of the
// table (commands.cpp); every command but discover opens its session with openSession, which
// introduces it with a hello first.

#include "command.hpp"

int main(int argc, char** argv) {
  qvtool::Options options;
  if (auto status = qvtool::parseArguments(argc, argv, options)) return *status;
  return qvtool::findCommand(options.command)->run(options);
}
