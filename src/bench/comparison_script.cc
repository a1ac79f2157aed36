#include "bench/comparison_script.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "bench/baselines.h"
#include "bench/build_info.h"
#include "support/os_error.h"
#include "support/try.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

[[nodiscard]] ProgramResult<fs::path> script_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(ErrorChain(error.message()).context("find this executable"));
  const fs::path script = self.parent_path() / "compare.py";
  if (!fs::exists(script, error))
    return std::unexpected(ErrorChain(fmt::format(
        "{} is missing: the build copies it from src/bench/compare/", script.string())));
  return script;
}

}  // namespace

ProgramResult<std::vector<std::string>> script_command(const ScriptOptions& options) {
  VEXA_TRY(const fs::path script, script_path());
  std::vector<std::string> command = {build_info().python, script.string(), options.command};
  for (const std::string& name : options.baselines) {
    VEXA_TRY(const fs::path stored, baseline_path(name));
    std::error_code error;
    if (!fs::exists(stored, error))
      return std::unexpected(
          ErrorChain(fmt::format("no baseline {} (looked for {})", name, stored.string())));
    // First, so that they are BASE (then NEW) whatever order the rest is in.
    command.push_back(stored.string());
  }
  command.insert(command.end(), options.arguments.begin(), options.arguments.end());
  return command;
}

ProgramResult<void> exec_script(const ScriptOptions& options) {
  VEXA_TRY(std::vector<std::string> command, script_command(options));
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  // An argument list, never a shell; the interpreter the build found, since
  // another python3 earlier on PATH may lack the script's packages.
  execv(argv[0], argv.data());
  return std::unexpected(ErrorChain(os_error_text(errno)).context("run python3"));
}

}  // namespace vexa
