#pragma once
// For tests of writers that must leave files whole: a limit on the size of
// the files this process (and the programs it starts) writes, so that a write
// past it fails part way with EFBIG, as on a full disk.

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

namespace vexa::testing_support {

/// The file size limit lowered to `bytes` for one scope, with SIGXFSZ
/// ignored (which programs started meanwhile inherit).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit old_{};
  void (*handler_)(int);
};

}  // namespace vexa::testing_support
