#pragma once

namespace qv {

// The whole life of the daemon: command line, configuration, start-up in its fixed order, the
// wait for SIGTERM or SIGINT, shutdown and clean-up. Returns the process exit code.
int serverMain(int argc, char** argv);

}  // namespace qv
