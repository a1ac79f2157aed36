// Arbitrary bytes as a tile program: the first four bytes are a base address
// (little-endian), the remaining whole words the program. The program is
// decoded without and with the base and both listings are rendered; the two
// decodings must agree with each other and with the shape of a listing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "fabric/decoder.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_decoder: %s %s\n", what, detail.c_str());
  std::abort();
}

uint32_t load_word(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

bool known_phrase(const vexa::ExchangeError& error) {
  return error.is_schedule("truncated SENDPICP payload") ||
         error.is_schedule("diagnostic event horizon overflow") ||
         error.is_schedule("diagnostic row address overflow");
}

// The instructions cover the words one after the other without gaps in words
// or cycles, starting at word 0 and cycle 0.
void check_shape(const vexa::PlanProgramDiagnostic& d, size_t word_count) {
  if (d.word_count != word_count) fail("word count");
  uint32_t cycle = 0;
  size_t index = 0;
  for (const vexa::DecodedPlanInstruction& instruction : d.instructions) {
    if (instruction.word_index != index) fail("word index");
    if (instruction.start != cycle || instruction.end < instruction.start) fail("interval");
    cycle = instruction.end;
    const bool pair =
        std::holds_alternative<vexa::PlanOperation::Send>(instruction.operation.value) &&
        std::get<vexa::PlanOperation::Send>(instruction.operation.value).encoding ==
            vexa::SendEncoding::PicPair;
    index += pair ? 2 : 1;
  }
  if (index != word_count) fail("instructions do not cover the words");
  if (d.horizon != cycle) fail("horizon");
}

// One newline-terminated line per instruction, each starting with its location.
void check_listing(const vexa::PlanProgramDiagnostic& d, bool with_base) {
  const std::string text = d.render();
  size_t line_start = 0;
  for (const vexa::DecodedPlanInstruction& instruction : d.instructions) {
    const size_t newline = text.find('\n', line_start);
    if (newline == std::string::npos) fail("listing has too few lines");
    const std::string_view line(text.data() + line_start, newline - line_start);
    const std::string location = with_base ? fmt::format("0x{:05x}", *instruction.address)
                                           : fmt::format("word+{}", instruction.word_index);
    if (line.substr(0, location.size() + 1) != location + " ") fail("location", std::string(line));
    const std::string cycles = " cycles=" + std::to_string(instruction.start) + ".." +
                               std::to_string(instruction.end) + " ";
    if (line.find(cycles) == std::string_view::npos) fail("cycles", std::string(line));
    if (vexa::render_plan_operation(instruction.operation) !=
        line.substr(line.find(cycles) + cycles.size()))
      fail("operation", std::string(line));
    line_start = newline + 1;
  }
  if (line_start != text.size()) fail("listing has too many lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t base = load_word(data);
  std::vector<uint32_t> words((size - 4) / 4);
  for (size_t i = 0; i < words.size(); ++i) words[i] = load_word(data + 4 + 4 * i);

  const auto plain = vexa::diagnose_plan_program(words, std::nullopt);
  const auto based = vexa::diagnose_plan_program(words, base);
  if (!plain && !known_phrase(plain.error())) fail("unexpected error", plain.error().to_string());
  if (!based && !known_phrase(based.error())) fail("unexpected error", based.error().to_string());

  if (!plain) {
    // A word's address is checked after the word is decoded, so with a base
    // the walk stops at the same place or earlier, never later.
    if (based) fail("base hides a decoding failure");
    if (based.error() != plain.error() &&
        !based.error().is_schedule("diagnostic row address overflow"))
      fail("base changes the failure", based.error().to_string());
    return 0;
  }
  check_shape(*plain, words.size());
  check_listing(*plain, false);
  for (const vexa::DecodedPlanInstruction& instruction : plain->instructions)
    if (instruction.address) fail("address without a base");

  if (!based) {
    if (!based.error().is_schedule("diagnostic row address overflow"))
      fail("base changes the failure", based.error().to_string());
    if (plain->instructions.empty() ||
        uint64_t{base} + 4 * uint64_t{plain->instructions.back().word_index} <= UINT32_MAX)
      fail("address overflow without an address past the end");
    return 0;
  }
  check_shape(*based, words.size());
  check_listing(*based, true);
  if (based->instructions.size() != plain->instructions.size()) fail("instruction count");
  for (size_t i = 0; i < plain->instructions.size(); ++i) {
    const vexa::DecodedPlanInstruction& p = plain->instructions[i];
    const vexa::DecodedPlanInstruction& b = based->instructions[i];
    if (b.address != base + 4 * p.word_index) fail("address");
    if (b.operation != p.operation || b.start != p.start || b.end != p.end) fail("base changes");
  }
  return 0;
}
