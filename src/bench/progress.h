#pragma once
// Progress of a run on standard error, only when that is a terminal:
// "[n/N] snapshot options  elapsed, ETA" rewritten in place.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include "bench/bench_arguments.h"

namespace vexa {

/// The progress line of a run of `total` items.
class Progress {
 public:
  /// Shows nothing when `display` is Quiet or `terminal` is not a terminal;
  /// notes go to `terminal` in any case.
  Progress(size_t total, ProgressDisplay display, std::FILE* terminal);

  /// One more item finished: `name` is the snapshot and option set.
  void finished(const std::string& name);

  /// Prints `line` on its own line of the stream, whether or not progress
  /// is shown; the progress line comes back with the next item.
  void note(const std::string& line);

  /// Ends the line once the run is over.
  void close();

 private:
  size_t total_;
  size_t done_ = 0;
  std::FILE* stream_;
  std::FILE* terminal_;  // null when nothing is shown
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex lock_;
};

}  // namespace vexa
