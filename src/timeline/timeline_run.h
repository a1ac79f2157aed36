#pragma once
// The run of `vexa-timeline` after the command line was accepted: load and
// check the snapshot exactly as `vexa-tests` does, select the one phase,
// schedule and validate it, write the page and print its fingerprint.

#include <cstdio>

#include "app/program_result.h"
#include "timeline/phase_timeline.h"
#include "timeline/timeline_arguments.h"

namespace vexa {

/// Loads the snapshot, applies the first-iteration-only rewrite, selects the
/// phase, schedules it, validates the result and returns the page data. The
/// failures and their texts are those of `vexa-tests` with `--phase`.
[[nodiscard]] ProgramResult<PhaseTimeline> build_timeline(const TimelineArguments& arguments);

/// The summary line (with its newline): phase, rows, bars, critical path
/// length, horizon and the file written.
[[nodiscard]] std::string timeline_summary_line(const PhaseTimeline& timeline,
                                                const std::string& output);

/// `build_timeline`, then writes the page and prints the summary line and
/// "rowFingerprint=" with the 16 hexadecimal digits on `out`.
[[nodiscard]] ProgramResult<void> run_timeline(const TimelineArguments& arguments, std::FILE* out);

/// `run_timeline`, then the exit status: 0 on success; 1 after writing
/// "Error: " and the failure's long form on `err`.
[[nodiscard]] int timeline_main(const TimelineArguments& arguments, std::FILE* out, std::FILE* err);

}  // namespace vexa
