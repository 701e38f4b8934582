#include "runtime/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runtime/logging.hpp"
#include "runtime/server_state.hpp"

namespace qv {
namespace {

// The stop handlers only make the main thread's wait return: they write one byte into this pipe,
// which works whichever thread the kernel picks to run the handler.
int stopPipe[2] = {-1, -1};

constexpr const char* kSupportContact = "support@quorvane.example";

void onStopSignal(int) {
  int saved = errno;
  char byte = 1;
  if (write(stopPipe[1], &byte, 1) < 0) {
    // The pipe is full: a stop is already pending.
  }
  errno = saved;
}

void onCrashSignal(int sig) {
  char line[400];
  snprintf(line, sizeof(line),
           "%s %d.%d.%d caught signal %d (%s) and must exit. Sorry for the inconvenience, please contact %s for help",
           kProductName, kVersionMajor, kVersionMinor, kVersionPatch, sig, strsignal(sig), kSupportContact);
  logFromCrashHandler(line);
  size_t n = strlen(line);
  line[n] = '\n';
  if (write(STDERR_FILENO, line, n + 1) < 0) {
    // nothing more to do
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

bool install(int sig, void (*handler)(int), int flags) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  return sigaction(sig, &action, nullptr) == 0;
}

void restoreDefaults() {
  for (int sig : {SIGTERM, SIGINT, SIGABRT, SIGPIPE}) signal(sig, SIG_DFL);
}

bool fail(const char* name) {
  int err = errno;
  fprintf(stderr, "Error %d setting %s, %s\n", err, name, strerror(err));
  restoreDefaults();
  return false;
}

}  // namespace

bool installSignalHandlers() {
  if (stopPipe[0] < 0) {
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("SIGTERM");
  }
  if (!install(SIGTERM, onStopSignal, SA_RESTART)) return fail("SIGTERM");
  if (!install(SIGINT, onStopSignal, 0)) return fail("SIGINT");
  install(SIGILL, onCrashSignal, 0);
  install(SIGBUS, onCrashSignal, 0);
  if (!install(SIGSEGV, onCrashSignal, 0)) return fail("SIGSEGV");
  if (!install(SIGABRT, onCrashSignal, 0)) return fail("SIGABRT");
  if (!install(SIGPIPE, SIG_IGN, 0)) return fail("SIGPIPE");
  return true;
}

void waitForStopSignal() {
  struct pollfd pfd = {stopPipe[0], POLLIN, 0};
  for (;;) {
    int n = poll(&pfd, 1, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  char byte;
  while (read(stopPipe[0], &byte, 1) > 0) {
  }
}

}  // namespace qv
