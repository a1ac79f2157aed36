#pragma once
// The machine reference helper (vexa-bench-reference, beside this
// executable), started once per run and asked for one timed reference sample
// before each timed run. Its own process and fixed build keep the sample
// independent of the build under test.

#include <sys/types.h>

#include <expected>
#include <mutex>
#include <string>

#include "support/error_chain.h"

namespace vexa {

/// A running helper; ended (its input closed, then waited for) on destruction.
class ReferenceProcess {
 public:
  /// Starts the helper found beside this executable and reads its version.
  /// Fails with "start the machine reference helper {path}" over the cause.
  [[nodiscard]] static std::expected<ReferenceProcess, ErrorChain> start();

  ReferenceProcess(ReferenceProcess&& other) noexcept;
  ReferenceProcess& operator=(ReferenceProcess&&) = delete;
  ReferenceProcess(const ReferenceProcess&) = delete;
  ~ReferenceProcess();

  /// The version the helper said, e.g. "1 (GNU 12.2.0, -O2)".
  [[nodiscard]] const std::string& version() const { return version_; }

  /// One timed run of the reference workload (ms); one caller at a time is
  /// served, the others wait. Fails when the helper is gone or answers
  /// nonsense.
  [[nodiscard]] std::expected<double, ErrorChain> sample();

 private:
  ReferenceProcess(pid_t pid, int socket, std::string path)
      : pid_(pid), socket_(socket), path_(std::move(path)) {}

  /// One line from the helper, without its newline.
  [[nodiscard]] std::expected<std::string, ErrorChain> read_line();

  pid_t pid_ = -1;
  int socket_ = -1;
  std::string path_;
  std::string version_;
  std::mutex lock_;
};

}  // namespace vexa
