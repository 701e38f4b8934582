#pragma once

namespace qv {

// Installs the stop handlers (SIGTERM with restart, SIGINT without), the crash handler
// (SIGILL, SIGBUS, SIGSEGV, SIGABRT) and ignores SIGPIPE. On a failure reports it on standard
// error, puts back the default handlers installed so far and returns false (exit code 8).
bool installSignalHandlers();

// Blocks the calling thread until SIGTERM or SIGINT has arrived (at any time since
// installSignalHandlers). Later stop signals are absorbed, so a second Ctrl-C during shutdown does
// not interrupt it.
void waitForStopSignal();

}  // namespace qv
