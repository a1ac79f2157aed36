/*
 * Counts finished items and, on a terminal, keeps one status line that is erased and rewritten
 * with an estimate of the time left. One lock covers the count and the output, so threads can
 * report at once without mixing their text.
 */
#include "bench/progress.h"

#include <unistd.h>

#include <fmt/format.h>

namespace vexa {

Progress::Progress(size_t total, ProgressDisplay display, std::FILE* terminal)
    : total_(total),
      stream_(terminal),
      terminal_(display == ProgressDisplay::Shown && isatty(fileno(terminal)) ? terminal
                                                                              : nullptr) {}

void Progress::finished(const std::string& name) {
  const std::lock_guard<std::mutex> held(lock_);
  ++done_;
  if (terminal_ == nullptr) return;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // Mean time per finished item times the items left: 4 of 10 done after 8 s gives 8 / 4 * 6 = 12
  // s. The count, raised above, is at least 1, and must not pass total_, as the subtraction is
  // unsigned.
  const double eta = elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_);
  // Carriage return and erase-line: the line is rewritten in place.
  fmt::print(terminal_, "\r\x1b[K[{}/{}] {}  {:.1f} s elapsed, ETA {:.1f} s", done_, total_, name,
             elapsed, eta);
  std::fflush(terminal_);
}

void Progress::note(const std::string& line) {
  const std::lock_guard<std::mutex> held(lock_);
  // Over the progress line, if there is one.
  if (terminal_ != nullptr && done_ > 0) std::fputs("\r\x1b[K", terminal_);
  fmt::print(stream_, "{}\n", line);
  std::fflush(stream_);
}

void Progress::close() {
  const std::lock_guard<std::mutex> held(lock_);
  if (terminal_ != nullptr && done_ > 0) {
    std::fputc('\n', terminal_);
    std::fflush(terminal_);
  }
}

}  // namespace vexa
