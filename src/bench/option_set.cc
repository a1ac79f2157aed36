#include "bench/option_set.h"

#include <array>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vexa {
namespace {

// Options of vexa-tests that vexa-bench sets itself or cannot record.
constexpr std::array<std::string_view, 6> kRunOptions = {"--phase",     "--warmup", "--iterations",
                                                         "--dump-tile", "--help",   "--version"};

}  // namespace

std::expected<Arguments, std::string> parse_option_set(const std::string& options) {
  std::vector<std::string> words;
  std::istringstream split(options);
  for (std::string word; split >> word;) words.push_back(word);
  for (const std::string& word : words) {
    const std::string_view name = std::string_view(word).substr(0, word.find('='));
    for (std::string_view taken : kRunOptions)
      if (name == taken)
        return std::unexpected(
            fmt::format("option set \"{}\": {} is not allowed in an option set", options, name));
  }
  // A stand-in snapshot path first: the options left take no value.
  std::vector<const char*> argv = {"vexa-tests", "SNAPSHOT"};
  for (const std::string& word : words) argv.push_back(word.c_str());
  std::ostringstream out, err;
  std::expected<Arguments, int> parsed =
      parse_arguments(static_cast<int>(argv.size()), argv.data(), out, err);
  if (parsed) return *parsed;
  std::string message = err.str();
  // The parser's advice to run with --help names vexa-tests' help.
  if (const size_t advice = message.find("\nRun with --help"); advice != std::string::npos)
    message.resize(advice);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return std::unexpected(fmt::format("option set \"{}\": {}", options, message));
}

}  // namespace vexa
