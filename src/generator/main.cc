// vexa-snapshot-gen: writes realistic, valid exchange schedule snapshots for
// the tests and benchmarks of vexa-tests.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/decimal_option.h"
#include "app/flag_values.h"
#include "app/program_main.h"
#include "app/program_result.h"
#include "app/version.h"
#include "generator/generation_stats.h"
#include "generator/phase_pattern.h"
#include "generator/snapshot_generator.h"
#include "snapshot/snapshot_writer.h"

namespace {

// Turns the command line into one generated snapshot and writes it out. Parsing fills a
// GeneratorCommand, mostly in place; the pattern list stays text until parsing ends and is then
// converted, after which the options are checked as a whole. Only then is the snapshot generated,
// summarised on request and written. A refused command line ends with status 2, a failed
// generation or write with 1.
constexpr int kUsageStatus = 2;

// Raw string, so line breaks and spacing reach the help output as typed. The four-tile rule at its
// end restates what PhaseGenerator::run does when it swaps both paired patterns for Multicast, so
// text and code must change together.
constexpr const char* kPatternHelp =
    R"(Patterns (--pattern; a comma-separated list is cycled over the phases):
  point-to-point  a random permutation: every receiver receives once, every
                  transfer has one destination (at most one transfer per tile)
  shift           tile i sends to tile i + k modulo the tile count (at most
                  one transfer per tile)
  gather          roots receive single-destination transfers from many tiles
  scatter         a few roots send a slice of one buffer to every tile of a block
  broadcast       one source to a block of 2..64 tiles at one common address
  multicast       one source to 2..64 scattered tiles, an address per tile
  pairable        Word32 multicasts that qualify for paired sending: word counts
                  multiples of 4 of at least 128, 8-aligned sources, whole tile
                  pairs 2k, 2k+1 at one 8-aligned address per pair, the source's
                  partner present and not a destination
  paired          the same transfers with width Paired64 (such files cannot be
                  run with vexa-tests --select-widths)
  hazards         read after write, write after read, write after write and
                  forwarding chains on the same tiles
  repeat          transfers with several Repeat iterations, with hazards that
                  only a later iteration shows
  mixed           like a compiled model: mostly small transfers, a few large,
                  some multicasts, gathers, hazards and Repeat iterations
Pairable and paired phases need 4 tiles; with fewer they are made as multicast
phases. Every file is checked by the snapshot rules before it is written.)";

// What the command line sets.
struct GeneratorCommand {
  // Its `patterns` member is not bound to an option; generate fills it from the text below once
  // parsing is done.
  vexa::GeneratorOptions options;
  std::string output = "-";
  std::string patterns = "mixed";
  bool stats = false;
};

// Declares every option of the program on `app`, writing into `command`:
// one declaration per option, as long as the list of them.
void add_generator_options(CLI::App& app, GeneratorCommand& command) {
  // CLI11 reports a version request by throwing a ParseError, so it ends in the same catch block
  // of generate as help and errors.
  app.set_version_flag("--version", vexa::version_text("vexa-snapshot-gen"));
  app.footer(kPatternHelp);
  // capture_default_str reads the bound variable at this moment, so the help shows the initial
  // values of GeneratorCommand and no default is repeated here.
  app.add_option("-o,--output", command.output,
                 "Snapshot file to write; '-' writes to standard output")
      ->type_name("PATH")
      ->capture_default_str();
  // Every integer is plain decimal digits that fit its type (decimal); where
  // a range applies it is checked first, so that a plain number outside it
  // gets the range's text.
  app.add_option("--seed", command.options.seed,
                 "Seed of the pseudo-random draws; the same options give the same bytes")
      ->type_name("SEED")
      ->check(vexa::decimal<uint64_t>())
      ->capture_default_str();
  // The lower bound matches the assertion in generate_phase: a transfer never targets its own
  // source, so one tile could not exchange anything.
  app.add_option("--tiles", command.options.tile_count, "Logical tile count of the snapshot")
      ->type_name("TILES")
      ->check(CLI::Range(2, 1472))
      ->check(vexa::decimal<uint16_t>())
      ->capture_default_str();
  app.add_option("--phases", command.options.phase_count, "Number of phases")
      ->type_name("PHASES")
      ->check(vexa::decimal<uint32_t>())
      ->capture_default_str();
  // The cap for the two patterns comes from phase_transfer_count: 1000 transfers on 64 tiles give
  // a shift phase 64.
  app.add_option("--transfers", command.options.transfers,
                 "Transfers per phase (point-to-point and shift phases: at most one per tile)")
      ->type_name("TRANSFERS")
      ->check(vexa::decimal<uint32_t>())
      ->capture_default_str();
  app.add_option("--pattern", command.patterns,
                 "Pattern of every phase, or a comma-separated list cycled over the phases")
      ->type_name("PATTERNS")
      ->check(CLI::Validator(
          [](std::string& value) {
            // An empty string accepts the value and any other string becomes the error shown. The
            // parsed list is dropped here, and generate parses the same text again.
            auto parsed = vexa::parse_phase_patterns(value);
            return parsed ? std::string() : parsed.error();
          },
          ""))
      ->capture_default_str();
  // Each bound is checked alone, so a minimum of 500 with a maximum of 100 passes this stage,
  // although generate_phase asserts that the minimum is not above the maximum.
  app.add_option("--min-words", command.options.min_words, "Smallest word count of a transfer")
      ->type_name("WORDS")
      ->check(CLI::Range(1, 4148))
      ->check(vexa::decimal<uint32_t>())
      ->capture_default_str();
  // A ceiling rather than a promise: size_words halves it, 4148 to 2074 to 1037 and so on, while a
  // tile's expected buffers exceed half its memory.
  app.add_option("--max-words", command.options.max_words,
                 "Largest word count of a transfer (sizes are log-uniform between the two)")
      ->type_name("WORDS")
      ->check(CLI::Range(1, 4148))
      ->check(vexa::decimal<uint32_t>())
      ->capture_default_str();
  // Starts at 2 because iteration_count never draws fewer. A high value also shrinks payloads in
  // repeat phases, since size_words then expects more source spans per transfer: 129 for 256.
  app.add_option("--max-iterations", command.options.max_iterations,
                 "Most Repeat iterations (source addresses) of one transfer")
      ->type_name("ITERATIONS")
      ->check(CLI::Range(2, 256))
      ->check(vexa::decimal<uint32_t>())
      ->capture_default_str();
  // 1471 is the largest tile count less the source. On smaller snapshots destination_cap lowers it
  // further, to 15 for 16 tiles.
  app.add_option("--max-destinations", command.options.max_destinations,
                 "Most destinations of one multicast or broadcast")
      ->type_name("DESTINATIONS")
      ->check(CLI::Range(2, 1471))
      ->check(vexa::decimal<uint32_t>())
      ->capture_default_str();
  app.add_option("--first-phase-id", command.options.first_phase_id,
                 "Identifier of the first phase")
      ->type_name("ID")
      ->check(vexa::decimal<vexa::ExchangePhaseId>())
      ->capture_default_str();
  // Zero is refused because it would give consecutive phases the same identifier.
  app.add_option("--phase-id-step", command.options.phase_id_step,
                 "Difference between consecutive phase identifiers")
      ->type_name("STEP")
      ->check(CLI::Range(uint32_t{1}, std::numeric_limits<uint32_t>::max()))
      ->check(vexa::decimal<uint32_t>())
      ->capture_default_str();
  // Standard error keeps the summary apart from a snapshot written to standard output.
  app.add_flag("--stats", command.stats, "Print one summary line per phase on standard error");
}

// The whole run; its exit status.
int generate(int argc, char** argv) {
  // Declared before the parser, which keeps references to its fields and writes through them.
  GeneratorCommand command;
  vexa::GeneratorOptions& options = command.options;
  CLI::App app{"Write realistic, valid exchange schedule snapshots for vexa-tests",
               "vexa-snapshot-gen"};
  add_generator_options(app, command);

  try {
    vexa::parse_refusing_flag_values(app, argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser prints its own message; help and version end with status 0
    // once written to standard output.
    std::ostringstream shown;
    // Help and version text is collected in `shown` while errors go to standard error. The
    // parser's various nonzero codes all become 2.
    if (app.exit(e, shown, std::cerr) != 0) return kUsageStatus;
    return vexa::show_parser_output(shown);
  }

  // The dereference relies on the --pattern check having accepted this text. That check does not
  // run when the option is absent, so the default must stay a name the parser knows.
  options.patterns = *vexa::parse_phase_patterns(command.patterns);
  if (auto checked = vexa::check_generator_options(options); !checked) {
    fmt::print(stderr, "{}\nRun with --help for more information.\n", checked.error());
    return kUsageStatus;
  }

  auto snapshot = vexa::generate_snapshot(options);
  if (!snapshot) {
    vexa::report_failure(snapshot.error(), stderr);
    return 1;
  }
  // Printed before the write, so the lines appear even if writing fails. The modulo repeats the
  // pattern cycle: with two patterns, phase 3 is labelled with the second.
  if (command.stats)
    for (size_t i = 0; i < snapshot->phases.size(); ++i)
      fmt::print(stderr, "{}\n",
                 vexa::phase_stats_line(snapshot->phases[i],
                                        options.patterns[i % options.patterns.size()]));
  if (auto written = vexa::write_snapshot_file(*snapshot, command.output); !written) {
    // A broken pipe on standard output ends the run without a word.
    vexa::report_failure(written.error(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vexa::run_program([&] { return generate(argc, argv); });
}
