// vexa-bench-reference: times the machine reference workload for vexa-bench
// run. Built with fixed flags of its own, never with the build under test's
// flags, allocator or sanitizers, so that its timings follow the machine
// alone. It says its version first, then answers each request line on
// standard input with one timing in milliseconds, until standard input ends:
//
//   > vexa-bench-reference 1 (GNU 12.2.0, -O2)
//   < time
//   > 3.141592

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/machine_reference.h"

#ifndef VEXA_REFERENCE_BUILD
#define VEXA_REFERENCE_BUILD "unknown build"
#endif

namespace {

// Raised whenever the workload or how it is timed changes: result files of
// different versions time different work.
constexpr const char* kReferenceVersion = "1 (" VEXA_REFERENCE_BUILD ")";

[[nodiscard]] bool write_all(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

[[nodiscard]] double time_reference() {
  const auto started = std::chrono::steady_clock::now();
  const uint64_t digest = vexa::run_machine_reference();
  const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - started;
  // The digest is used, so that the work cannot be left out.
  asm volatile("" : : "r"(digest));
  return ms.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vexa-bench-reference %s\n", kReferenceVersion);
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr,
                 "vexa-bench-reference is started by vexa-bench run; it takes no arguments\n");
    return 2;
  }
  static_cast<void>(vexa::chase_cycle());
  if (!write_all(std::string("vexa-bench-reference ") + kReferenceVersion + "\n")) return 1;
  // One byte at a time: a request is one short line, and nothing may be
  // read ahead of the request being answered.
  std::string line;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line != "time") {
      std::fprintf(stderr, "vexa-bench-reference: unknown request \"%s\"\n", line.c_str());
      return 2;
    }
    line.clear();
    char answer[64];
    std::snprintf(answer, sizeof answer, "%.6f\n", time_reference());
    if (!write_all(answer)) return 1;
  }
  return 0;
}
