#pragma once
// The command-line rule shared by the executables: a flag takes no value.

#include <algorithm>
#include <string>

#include <CLI/CLI.hpp>

namespace vexa {

// The parser reads `--FLAG=VALUE` as the flag set to VALUE, so `=0` or
// `=false` quietly switched a flag off; its own per-flag setting against that
// still takes `=true` and `=`. The arguments are therefore looked over first
// with the parser's own splitting, in its order: an argument that it would
// take as the value of an option is left to that option.

/// Arguments that `option`, given without an inline value, takes whatever
/// they look like.
[[nodiscard]] inline int values_taken(const CLI::Option& option) {
  return std::max(0, std::min(option.get_type_size_min(), option.get_items_expected_min()));
}

/// Parses `argv` with `app` as `app.parse` does, except that an argument
/// `--FLAG=VALUE` naming any flag of `app` (help and version included), with
/// any VALUE or none after the `=`, is a usage error: the parser's
/// ArgumentMismatch "--FLAG was given a disallowed flag override".
inline void parse_refusing_flag_values(CLI::App& app, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Everything after "--" is positional.
    if (argument == "--") break;
    std::string name, rest;
    if (CLI::detail::split_long(argument, name, rest)) {
      const CLI::Option* option = app.get_option_no_throw("--" + name);
      if (option == nullptr) continue;
      if (option->get_items_expected_max() == 0) {
        if (argument.find('=') != std::string::npos)
          throw CLI::ArgumentMismatch::FlagOverride("--" + name);
        continue;
      }
      if (rest.empty()) i += values_taken(*option);
      continue;
    }
    if (!CLI::detail::split_short(argument, name, rest)) continue;
    // A cluster of short names: flags, then at most one option, whose value
    // is the rest of the cluster or the next arguments.
    for (size_t k = 1; k < argument.size(); ++k) {
      const CLI::Option* option = app.get_option_no_throw(std::string{'-', argument[k]});
      if (option == nullptr) break;
      if (option->get_items_expected_max() == 0) continue;
      if (k + 1 == argument.size()) i += values_taken(*option);
      break;
    }
  }
  app.parse(argc, argv);
}

}  // namespace vexa
