#pragma once
// How a benchmark program gives up: fail() throws a Failure that carries the exit status and a
// one-line message up to main(), where runReporting() prints "PROGRAM: message" on stderr and
// returns the status.

#include <cstdio>
#include <string>
#include <utility>

namespace qvbench {

struct Failure {
  int status;
  std::string message;
};

[[noreturn]] inline void fail(int status, std::string message) { throw Failure{status, std::move(message)}; }

template <class Run>
int runReporting(const char* program, Run&& run) {
  try {
    return run();
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s: %s\n", program, f.message.c_str());
    return f.status;
  }
}

}  // namespace qvbench
