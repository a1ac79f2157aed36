#pragma once
// `vexa-bench compare`, `ab`, `history` and `bisect`: the comparison script
// (compare.py, installed beside the executable), run by the Python
// interpreter the build found.

#include "app/program_result.h"
#include "bench/bench_arguments.h"

namespace vexa {

/// The script's command line: the interpreter, the script, the subcommand and its
/// arguments, the stored baselines resolved to their files as the first arguments.
[[nodiscard]] ProgramResult<std::vector<std::string>> script_command(const ScriptOptions& options);

/// Replaces this process with the script's; returns only on failure.
[[nodiscard]] ProgramResult<void> exec_script(const ScriptOptions& options);

}  // namespace vexa
