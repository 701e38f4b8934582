#pragma once
// The one logging facility. Every line goes either to the system log (facility user, identifier
// the executable's file name, the process id added) or, after setLogStream, to a stream as
// "<local time> <level word> <message>" with the message cut at 511 characters. One lock
// (the innermost of the server) is held while a line is formatted and written, so lines from
// different threads never interleave. There is no threshold: every call is written.

#include <cstdarg>
#include <cstdio>

namespace qv {

enum Severity : int { kLogError = 3, kLogWarning = 4, kLogInfo = 6, kLogDebug = 7 };

void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logAt(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vlogAt(int severity, const char* format, va_list args);

// The eleven-character level word of file mode ("LOG_ERR    " ...), for severities 3 to 7.
const char* levelWord(int severity);

// File mode: from now on lines go to `stream` (a file opened by -r, stdout or stderr).
// `owned` streams are closed by closeLogStream.
void setLogStream(FILE* stream, bool owned);
// Back to system log mode; closes the stream if it is owned.
void closeLogStream();
// Closes the system log connection if a message ever opened it.
void closeLog();

// For the crash handler: writes one error line like logError, but waits for the log lock at most
// about a second, since the crashing thread may hold it; then writes without it.
void logFromCrashHandler(const char* message);

}  // namespace qv
