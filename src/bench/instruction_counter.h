#pragma once
// Instructions of each timed run, for `vexa-bench run --counter`: counted by
// the kernel (perf_event_open: user-space instructions of the calling thread)
// or by valgrind's callgrind, which vexa-bench re-executes itself under.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/error_chain.h"

namespace vexa {

/// Where the instructions of a timed run come from.
enum class InstructionSource {
  /// Not counted.
  None,
  /// The kernel's hardware counter (`--counter instructions`).
  Perf,
  /// valgrind's callgrind, collecting only inside the timed runs (`--counter callgrind`).
  Callgrind,
};

/// The header's name of `source`: null (none), "perf" or "callgrind".
[[nodiscard]] std::optional<std::string> instruction_source_name(InstructionSource source);

/// Whether counting by `source` can work in this process: the kernel must
/// grant the hardware counter ("--counter instructions: the kernel refuses
/// ..., ... use --counter callgrind"), callgrind must run this process.
[[nodiscard]] std::expected<void, ErrorChain> check_instruction_source(InstructionSource source);

/// Whether this process runs under valgrind.
[[nodiscard]] bool running_under_valgrind();

/// Runs this program again under `valgrind --tool=callgrind` with `arguments`
/// (the command line after the program's name), dump files in a temporary
/// folder; returns its exit status once it has ended.
[[nodiscard]] std::expected<int, ErrorChain> run_under_callgrind(
    const std::vector<std::string>& arguments);

/// Starts counting the calling thread's instructions.
[[nodiscard]] std::expected<void, ErrorChain> start_counting(InstructionSource source);

/// Stops counting and returns the instructions since `start_counting`.
[[nodiscard]] std::expected<uint64_t, ErrorChain> stop_counting(InstructionSource source);

}  // namespace vexa
