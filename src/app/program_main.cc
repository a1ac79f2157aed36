#include "app/program_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "app/program_result.h"
#include "support/os_error.h"
#include "support/output_stream.h"

namespace vexa {
namespace {

// Written without building a string: there may be no memory for one.
void report_out_of_memory() {
  char buffer[128];
  const char* text = strerror_r(ENOMEM, buffer, sizeof buffer);
  std::fprintf(stderr, "Error: %s (os error %d)\n", text, ENOMEM);
  std::fflush(stderr);
}

void report_exception(const char* what) {
  std::fprintf(stderr, "Error: %s\n", what);
  std::fflush(stderr);
}

// The status of a run that threw: a failed write to standard output (fmt
// throws std::system_error when the stream's buffer cannot be written) is
// reported as one, anything else with its own text.
int exception_status() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    report_out_of_memory();
  } catch (const std::system_error& e) {
    // The system's errors (a thread that cannot start) as every other
    // system error is shown; the library's own only by their text.
    const bool from_system = e.code().category() == std::generic_category() ||
                             e.code().category() == std::system_category();
    if (!std::ferror(stdout)) {
      try {
        report_exception(from_system ? os_error_text(e.code().value()).c_str() : e.what());
      } catch (...) {
        report_out_of_memory();
      }
      return 1;
    }
    try {
      report_failure(output_error("standard output", e.code().value()), stderr);
    } catch (...) {
      report_out_of_memory();
    }
  } catch (const std::exception& e) {
    report_exception(e.what());
  } catch (...) {
    report_exception("unexpected exception");
  }
  return 1;
}

}  // namespace

int show_parser_output(const std::ostringstream& shown) {
  const std::string text = shown.str();
  ProgramResult<void> written = write_output(stdout, text);
  if (written) written = flush_output(stdout);
  if (written) return 0;
  report_failure(written.error(), stderr);
  return 1;
}

int run_program(const std::function<int()>& body) noexcept {
  reserve_standard_streams();
  int status = 0;
  try {
    status = body();
  } catch (...) {
    status = exception_status();
  }
  try {
    ProgramResult<void> flushed = flush_output(stdout);
    if (flushed || status != 0) return status;
    report_failure(flushed.error(), stderr);
  } catch (...) {
    report_out_of_memory();
  }
  return 1;
}

}  // namespace vexa
