#pragma once
// `vexa-bench merge`: the result files of the shards of one run joined into
// the result file of the whole corpus.

#include <cstdio>

#include "app/program_result.h"
#include "bench/bench_arguments.h"

namespace vexa {

/// Joins `options.shards` into `options.output`: one header (shard null),
/// every phase and failure record in corpus order, one summary. Refuses
/// files of an unfinished or unsharded run, headers that differ in version,
/// commit, option sets, warm-up or timed runs, phases, shard count or corpus,
/// a shard given twice or missing, and a record that two shards both hold.
/// Shards run on different machines (cpu or cores) are joined with the
/// header's `machines` listing each once, so that compare judges no speed of
/// the file; a warning saying so goes to `err`.
[[nodiscard]] ProgramResult<void> merge_results(const MergeOptions& options, std::FILE* err);

}  // namespace vexa
