/*
 * Turns the command line into the options of one subcommand, or into an exit status once the
 * message for it has been written. compare, ab, history and bisect branch off first, before any
 * parser sees their words. For the rest, take_option_sets pulls out the --options values, CLI11
 * fills the structs bound to its options, and checked_run_options then checks a run's options
 * against each other. An error value of 0 means help or version text was shown; a usage error
 * gives 2.
 */
#include "bench/bench_arguments.h"

#include <algorithm>
#include <ostream>
#include <string_view>
#include <thread>

#include <CLI/CLI.hpp>

#include "app/decimal_option.h"
#include "app/version.h"
#include "app/worker_limit.h"
#include "bench/option_set.h"
#include "bench/run_checks.h"

namespace vexa {
namespace {

// The one status for every wrong command line, whether the parser or a check here finds the
// mistake.
constexpr int kUsageExitStatus = 2;

// Flags of any subcommand; "--quiet=0" and the like are usage errors.
constexpr std::string_view kFlags[] = {"--quiet", "--help", "--version"};

// A message not yet written: take_option_sets has no stream, so its caller prints it through
// usage_error.
struct UsageError {
  std::string message;
};

// Takes every `--options X` and `--options=X` out of `words` (up to a "--"):
// an option set begins with "--" or is empty, which the parser would read as
// an option name or a missing value. Also rejects flags given a value.
[[nodiscard]] std::expected<std::vector<std::string>, UsageError> take_option_sets(
    std::vector<std::string>& words) {
  std::vector<std::string> sets, rest;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // The "--" itself stays in, so the parser still sees it and takes what follows as positional
      // words.
      rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (w == "--options") {
      if (i + 1 == words.size()) return std::unexpected(UsageError{"--options needs a value"});
      // The next word is taken whatever it looks like: `--options --select-widths a.json` stores
      // "--select-widths" and leaves a.json for the parser. The increment keeps the value from
      // being read again as a word of its own.
      sets.push_back(words[++i]);
      continue;
    }
    if (w.starts_with("--options=")) {
      // `--options=` with nothing after it stores the empty set, which is a valid choice: no
      // options.
      sets.push_back(w.substr(std::string_view("--options=").size()));
      continue;
    }
    // Only an '=' right after the full flag name counts, so "--quiet" alone goes on to the parser.
    for (std::string_view flag : kFlags)
      if (w.starts_with(flag) && w.size() > flag.size() && w[flag.size()] == '=')
        return std::unexpected(UsageError{std::string(flag) + " is a flag and takes no value"});
    rest.push_back(w);
  }
  words = std::move(rest);
  return sets;
}

// The help flag only, long form (CLI11 adds -h by default).
void long_help(CLI::App& app) { app.set_help_flag("--help", "Print this help message and exit"); }

}  // namespace

// Only these characters may appear, and '/' is not among them, so a name is always a single path
// component; "." and ".." are refused because they name folders. "v1.2" passes, "a/b" does not.
// The ranges are spelled out so that the locale has no say, as it would with isalnum.
bool valid_baseline_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

namespace {

// Writes a usage error as the parser does and gives its exit status.
[[nodiscard]] std::unexpected<int> usage_error(std::ostream& err, const std::string& message) {
  err << message << "\nRun with --help for more information.\n";
  return std::unexpected(kUsageExitStatus);
}

// compare's, ab's, history's and bisect's arguments, passed on untouched but for compare's
// `--baseline NAME`, checked here.
[[nodiscard]] std::expected<ScriptOptions, int> script_options(
    const std::vector<std::string>& command, std::ostream& err) {
  // Needs at least two words, which the caller checks before it calls; the loop then starts after
  // the program and subcommand names.
  ScriptOptions script{command[1], {}, {}};
  for (size_t i = 2; i < command.size(); ++i) {
    const std::string& w = command[i];
    if (script.command == "compare" && (w == "--baseline" || w.starts_with("--baseline="))) {
      // Two baselines are BASE and NEW; a third has no place.
      if (script.baselines.size() == 2) return usage_error(err, "--baseline given more than twice");
      if (w == "--baseline" && i + 1 == command.size())
        return usage_error(err, "--baseline needs a NAME");
      // Both spellings store the same name: the 11 characters cut off are "--baseline=", and the
      // separate form steps `i` over the name so that it is not passed on as an argument too.
      const std::string& name =
          script.baselines.emplace_back(w == "--baseline" ? command[++i] : w.substr(11));
      if (!valid_baseline_name(name))
        return usage_error(err, "--baseline: " + name +
                                    " is not a baseline name (letters, digits, '.', '_', '-')");
      continue;
    }
    script.arguments.push_back(w);
  }
  return script;
}

// The run subcommand's options as parsed, before they are checked together.
struct RunCommand {
  RunOptions run;
  std::string shard_text, save_name;
  // Shown in the help only: the values were taken out before parsing.
  std::vector<std::string> help_only;
  size_t rounds = 0;
  size_t shard_count = 0;
  std::string counter;
  bool quiet = false;
  CLI::App* command = nullptr;
  // The option pointers are kept for their count(): the value alone cannot tell `--rounds 0`, an
  // error, from no --rounds at all, which means the default. They belong to the CLI::App and are
  // valid only while it lives.
  CLI::Option* rounds_option = nullptr;
  CLI::Option* counter_option = nullptr;
  CLI::Option* shard_option = nullptr;
  CLI::Option* shards_option = nullptr;
  CLI::Option* save_option = nullptr;
};

// Declares the run subcommand on `app`, writing into `r`: one declaration
// per option, as long as the list of them.
void add_run_command(CLI::App& app, RunCommand& r) {
  RunOptions& run = r.run;
  CLI::App* run_command = r.command = app.add_subcommand(
      "run", "Benchmark every phase of the snapshots under each option set into a result file");
  long_help(*run_command);
  run_command->add_option("PATH", run.paths, "Snapshot files, or folders searched for *.json")
      ->required()
      ->type_name("");
  run_command->add_option("-o,--output", run.output, "The result file (JSON Lines)")
      ->required()
      ->type_name("RESULTS");
  run_command
      ->add_option("--options", r.help_only,
                   "A vexa-tests option list in one argument, e.g. \"--select-widths\"; "
                   "repeat for several sets (default: no options)")
      ->type_name("OPTS");
  // default_str sets only the text shown in the help; the value used without the option is the one
  // RunOptions starts with, so the two must be changed together. The same holds for --iterations
  // and --jobs.
  run_command->add_option("--warmup", run.warmup, "Untimed runs per phase")
      ->type_name("WARMUP")
      ->default_str("1")
      ->check(decimal<size_t>());
  run_command->add_option("--iterations", run.iterations, "Timed runs per phase")
      ->type_name("ITERATIONS")
      ->default_str("10")
      ->check(decimal<size_t>());
  r.rounds_option =
      run_command
          ->add_option("--rounds", r.rounds,
                       "Spread each phase's timed runs over R rounds through the whole corpus "
                       "(default: 5, or --iterations when fewer)")
          ->type_name("R")
          ->check(decimal<size_t>());
  r.counter_option =
      run_command
          ->add_option("--counter", r.counter,
                       "Also count each timed run's instructions: \"instructions\" (the "
                       "kernel's hardware counter) or \"callgrind\" (under valgrind, --jobs 1)")
          ->type_name("COUNTER")
          ->check(CLI::IsMember({"instructions", "callgrind"}));
  // Each --phase takes exactly one value, so a path after it is not swallowed as another ID, and
  // repeats add up: `--phase 3 --phase 5 corpus` gives phases 3 and 5 and the path corpus.
  run_command->add_option("--phase", run.phases, "Run only these phase IDs")
      ->type_name("ID")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(decimal<uint32_t>());
  run_command->add_option("--jobs", run.jobs, "Snapshots benchmarked at the same time")
      ->type_name("N")
      ->default_str("1")
      ->check(decimal<size_t>());
  r.shard_option =
      run_command
          ->add_option("--shard", r.shard_text,
                       "Run only shard K of N of the corpus (default: from VEXA_BENCH_SHARD, "
                       "a Slurm job array, or JOB_COMPLETION_INDEX with --shards)")
          ->type_name("K/N");
  r.shards_option =
      run_command
          ->add_option("--shards", r.shard_count,
                       "The shard count N when the index comes from JOB_COMPLETION_INDEX")
          ->type_name("N")
          ->check(decimal<size_t>());
  run_command->add_flag("--quiet", r.quiet, "No progress on standard error");
  r.save_option = run_command
                      ->add_option("--save-baseline", r.save_name,
                                   "Also store the result file as this named baseline")
                      ->type_name("NAME");
}

// Checks the run's options together, once parsed, and completes them with
// the option sets and the command line.
[[nodiscard]] std::expected<RunOptions, int> checked_run_options(RunCommand& r,
                                                                 std::vector<std::string> sets,
                                                                 std::vector<std::string> command,
                                                                 std::ostream& err) {
  // Stops at the first mistake, so one message is written per run. `r` is used up: its `run` is
  // completed in place and then moved out.
  RunOptions& run = r.run;
  const auto usage = [&err](const std::string& message) { return usage_error(err, message); };
  // Without --options there is still one set, the empty one, so the corpus is run once with no
  // options.
  run.option_sets = sets.empty() ? std::vector<std::string>{""} : std::move(sets);
  // Looks for each set among those before it. For "", "--a", "" the third is found at position 0,
  // which is not its own, and is refused. The comparison is by text.
  for (size_t i = 0; i < run.option_sets.size(); ++i)
    if (std::find(run.option_sets.begin(), run.option_sets.begin() + static_cast<std::ptrdiff_t>(i),
                  run.option_sets[i]) != run.option_sets.begin() + static_cast<std::ptrdiff_t>(i))
      return usage("--options \"" + run.option_sets[i] + "\" is given twice");
  // Parsed only to refuse a bad set before any benchmark starts; the result is dropped and the
  // sets stay as text.
  for (const std::string& set : run.option_sets)
    if (std::expected<Arguments, std::string> parsed = parse_option_set(set); !parsed)
      return usage(parsed.error());
  // Must come before the rounds are worked out: the default is the smaller of --iterations and
  // kDefaultRounds, and would be 0 here.
  if (run.iterations == 0) return usage("--iterations must be nonzero");
  if (run.jobs == 0) return usage("--jobs must be nonzero");
  if (r.rounds_option->count() > 0) {
    if (r.rounds == 0) return usage("--rounds must be nonzero");
    if (r.rounds > run.iterations) return usage("--rounds must not exceed --iterations");
    run.rounds = r.rounds;
  } else {
    // With --iterations 3 and a default of 5 this gives 3 rounds, so that no round is left without
    // a timed run.
    run.rounds = std::min(run.iterations, kDefaultRounds);
  }
  // The parser let through only the two known names, so whatever is not "callgrind" is
  // "instructions".
  if (r.counter_option->count() > 0)
    run.counter = r.counter == "callgrind" ? InstructionSource::Callgrind : InstructionSource::Perf;
  if (run.counter == InstructionSource::Callgrind && run.jobs > 1)
    return usage("--counter callgrind counts one run at a time: it needs --jobs 1");
  // hardware_concurrency may return 0 for an unknown count, which check_worker_count takes as 1.
  if (std::optional<std::string> refused =
          check_worker_count(run.jobs, std::thread::hardware_concurrency()))
    return usage(*refused);
  // Options that were not given are passed as nullopt, which keeps them apart from given ones, and
  // the environment goes in as an argument. Success may still hold no shard.
  std::expected<std::optional<Shard>, std::string> shard = choose_shard(
      r.shard_option->count() > 0 ? std::optional<std::string>(r.shard_text) : std::nullopt,
      r.shards_option->count() > 0 ? std::optional<size_t>(r.shard_count) : std::nullopt,
      shard_environment());
  if (!shard) return usage(shard.error());
  run.shard = *shard;
  if (r.save_option->count() > 0) {
    if (!valid_baseline_name(r.save_name))
      return usage("--save-baseline: " + r.save_name +
                   " is not a baseline name (letters, digits, '.', '_', '-')");
    if (std::optional<std::string> refused = check_baseline_name_length(r.save_name))
      return usage(*refused);
    run.save_baseline = r.save_name;
  }
  if (std::optional<std::string> refused = check_output_outside_corpus(run.output, run.paths))
    return usage(*refused);
  run.progress = r.quiet ? ProgressDisplay::Quiet : ProgressDisplay::Shown;
  run.command = std::move(command);
  // `run` is a reference, so without the move the whole struct would be copied.
  return std::move(run);
}

}  // namespace

std::expected<BenchCommand, int> parse_bench_arguments(int argc, const char* const* argv,
                                                       std::ostream& out, std::ostream& err) {
  // Kept whole, program name included, because a run records it in its options; `words` below is
  // the copy that gets cut down.
  std::vector<std::string> command(argv, argv + argc);
  const auto usage = [&err](const std::string& message) { return usage_error(err, message); };

  // compare, ab, history and bisect pass their arguments on untouched.
  if (argc >= 2 && (command[1] == "compare" || command[1] == "ab" || command[1] == "history" ||
                    command[1] == "bisect"))
    return script_options(command, err);

  // Skips the program name; with argc 0 there is none, and begin() + 1 would lie past the end.
  std::vector<std::string> words(command.begin() + (argc > 0 ? 1 : 0), command.end());
  std::expected<std::vector<std::string>, UsageError> sets = take_option_sets(words);
  if (!sets) return usage(sets.error().message);

  CLI::App app("Benchmark vexa-tests over a corpus of snapshots and record the results",
               "vexa-bench");
  long_help(app);
  app.set_version_flag("--version", version_text("vexa-bench"));
  // Exactly one subcommand: none at all is a parse error.
  app.require_subcommand(1);

  RunCommand run;
  add_run_command(app, run);
  MergeOptions merge;
  CLI::App* merge_command = app.add_subcommand("merge", "Join the result files of shards");
  long_help(*merge_command);
  merge_command->add_option("SHARD", merge.shards, "Result files of the shards")
      ->required()
      ->type_name("");
  merge_command->add_option("-o,--output", merge.output, "The joined result file")
      ->required()
      ->type_name("ALL");

  ListOptions list;
  CLI::App* list_command =
      app.add_subcommand("list", "Show every snapshot's tiles and phases, one line each");
  long_help(*list_command);
  list_command->add_option("PATH", list.paths, "Snapshot files, or folders searched for *.json")
      ->required()
      ->type_name("");

  CLI::App* baselines_command = app.add_subcommand("baselines", "List the stored baselines");
  long_help(*baselines_command);

  // These four are declared for the help text; as the first word they have already been handled by
  // script_options above.
  app.add_subcommand("compare",
                     "Compare two result files (BASE, or BASE and NEW, may be --baseline NAME)");
  app.add_subcommand("ab", "Measure two vexa-tests builds in alternation and compare them");
  app.add_subcommand("history",
                     "File result files by commit, or list a corpus's results over the commits");
  app.add_subcommand("bisect", "Find the commit that changed a corpus's outputs or speed");

  // CLI11's parse over a vector takes the words from its back, so they must be given in reverse.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive as exceptions too: exit writes them to `out` and returns 0.
    // The parser's various error codes all become 2.
    const int status = app.exit(e, out, err);
    return std::unexpected(status == 0 ? 0 : kUsageExitStatus);
  }

  // A subcommand converts to true when it was parsed, and just one can be.
  if (*merge_command) return merge;
  if (*list_command) return list;
  if (*baselines_command) return BaselinesOptions{};
  if (!sets->empty() && !*run.command) return usage("--options belongs to run");

  return checked_run_options(run, std::move(*sets), std::move(command), err);
}

}  // namespace vexa
