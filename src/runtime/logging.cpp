#include "runtime/logging.hpp"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace qv {
namespace {

std::timed_mutex logLock;
FILE* logFile = nullptr;
bool logFileOwned = false;
bool syslogOpened = false;
char syslogIdent[256];

constexpr const char* kLevelWords[] = {"LOG_ERR    ", "LOG_WARNING", "LOG_       ", "LOG_INFO   ",
                                       "LOG_DEBUG  "};

void openSyslogLocked() {
  char path[256];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n < 0) n = 0;
  path[n] = '\0';
  const char* slash = strrchr(path, '/');
  snprintf(syslogIdent, sizeof(syslogIdent), "%s", slash ? slash + 1 : path);
  openlog(syslogIdent, LOG_PID | LOG_CONS, LOG_USER);
  syslogOpened = true;
}

// The local time as file mode lines start with it.
void formatNow(char (&when)[64]) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (strftime(when, sizeof(when), "%c", &local) == 0) when[0] = '\0';
}

// File mode line with the lock held.
void writeFileLine(int severity, const char* message) {
  char when[64];
  formatNow(when);
  fprintf(logFile, "%s %s %s\n", when, levelWord(severity), message);
  fflush(logFile);
}

}  // namespace

const char* levelWord(int severity) {
  if (severity < kLogError || severity > kLogDebug) severity = kLogDebug;
  return kLevelWords[severity - kLogError];
}

void vlogAt(int severity, const char* format, va_list args) {
  std::lock_guard<std::timed_mutex> guard(logLock);
  if (logFile) {
    char message[512];
    vsnprintf(message, sizeof(message), format, args);
    writeFileLine(severity, message);
    return;
  }
  if (!syslogOpened) openSyslogLocked();
  vsyslog(severity, format, args);
}

void logAt(int severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogAt(severity, format, args);
  va_end(args);
}

void logError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogAt(kLogError, format, args);
  va_end(args);
}

void logWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogAt(kLogWarning, format, args);
  va_end(args);
}

void logInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogAt(kLogInfo, format, args);
  va_end(args);
}

void setLogStream(FILE* stream, bool owned) {
  std::lock_guard<std::timed_mutex> guard(logLock);
  if (logFile && logFileOwned && logFile != stream) fclose(logFile);
  logFile = stream;
  logFileOwned = owned;
}

void closeLogStream() {
  std::lock_guard<std::timed_mutex> guard(logLock);
  if (logFile && logFileOwned) fclose(logFile);
  logFile = nullptr;
  logFileOwned = false;
}

void closeLog() {
  std::lock_guard<std::timed_mutex> guard(logLock);
  if (syslogOpened) closelog();
  syslogOpened = false;
}

void logFromCrashHandler(const char* message) {
  const bool locked = logLock.try_lock_for(std::chrono::seconds(1));
  if (logFile) {
    // Straight to the descriptor: the stream's own lock may be held by the crashing thread too.
    char when[64];
    formatNow(when);
    char line[700];
    int n = snprintf(line, sizeof(line), "%s %s %.511s\n", when, levelWord(kLogError), message);
    if (n > static_cast<int>(sizeof(line)) - 1) n = sizeof(line) - 1;
    if (n > 0 && write(fileno(logFile), line, n) < 0) {
      // nothing more can be done from here
    }
  } else {
    if (!syslogOpened) openSyslogLocked();
    syslog(kLogError, "%s", message);
  }
  if (locked) logLock.unlock();
}

}  // namespace qv
