#pragma once
// `vexa-bench run`: every (snapshot, option set) of the corpus, or of one
// shard of it, benchmarked phase by phase into a result file written record
// by record.

#include <cstdio>

#include "bench/bench_arguments.h"

namespace vexa {

/// Runs `options`; the exit status: 0, or 1 when a snapshot or phase failed
/// (its failure record is in the file) or the result file could not be
/// written ("Error: " and the cause on `err`). Progress goes to `err` when it
/// is a terminal.
[[nodiscard]] int run_bench(const RunOptions& options, std::FILE* err);

}  // namespace vexa
