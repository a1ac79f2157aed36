#pragma once
// The run of `vexa-tests` after the command line was accepted: load and check
// the snapshot, select the phases, print the header, process every selected
// phase inside the timed section and print the total time.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>

#include "app/arguments.h"
#include "app/program_result.h"
#include "snapshot/snapshot.h"
#include "support/error_chain.h"

namespace vexa {

/// A value or a failure with the context it travelled through.
template <class T>
using DriverResult = ProgramResult<T>;

/// Processes one selected phase (the benchmark loop with its report lines on
/// `out`). Called once per selected problem, in snapshot order, while the
/// total-time clock runs; `tile_count` is the snapshot's.
using PhaseStep =
    std::function<DriverResult<void>(const Arguments& arguments, uint16_t tile_count,
                                     const ExchangeScheduleProblem& problem, std::FILE* out)>;

/// The header line (with its newline) for `selected` problems.
[[nodiscard]] std::string header_line(const Arguments& arguments, uint16_t tile_count,
                                      size_t selected);

/// Runs everything from the iterations check to the total-time line, flushing
/// `out` after the header and after every phase; the first failure ends the
/// run and is returned.
[[nodiscard]] DriverResult<void> run_benchmark(const Arguments& arguments, const PhaseStep& step,
                                               std::FILE* out);

/// `run_benchmark`, then the exit status: 0 on success; 1 after writing
/// "Error: " and the failure's long form on `err`.
[[nodiscard]] int run_driver(const Arguments& arguments, const PhaseStep& step, std::FILE* out,
                             std::FILE* err);

}  // namespace vexa
