#pragma once

namespace qv {

// The whole life of the daemon: command line, configuration, start-up in its fixed order, the
// wait for SIGTERM or SIGINT, shutdown and clean-up. Returns the process exit code.
int serverMain(int argc, char** argv);

// Keeps transfer-sized blocks (replies of up to a few MiB) in the heap for reuse instead of mapping
// and unmapping them for every message, and returns freed memory to the system only beyond 16 MiB.
// Called once, before any thread starts.
void tuneAllocator();

}  // namespace qv
