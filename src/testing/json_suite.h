#pragma once
// The documents of the JSON conformance suite (testing_data::kJsonSuite),
// which the snapshot readers' tests run.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_data.h"

namespace vexa::testing_support {

/// One document of the suite. Its name starts with `y_` for a document a
/// parser must accept, `n_` for one it must reject and `i_` for one it may
/// treat either way.
struct JsonSuiteDocument {
  std::string name;
  std::string bytes;
};

/// The suite's documents whose names start with `prefix` (all for an empty
/// one), in name order; a suite that cannot be listed fails the test.
[[nodiscard]] inline std::vector<JsonSuiteDocument> json_suite_documents(
    std::string_view prefix = "") {
  std::vector<JsonSuiteDocument> out;
  std::error_code error;
  for (const std::filesystem::directory_entry& e :
       std::filesystem::directory_iterator(testing_data::kJsonSuite, error)) {
    std::string name = e.path().filename().string();
    if (e.path().extension() != ".json" || !name.starts_with(prefix)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.push_back({std::move(name), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  if (error) ADD_FAILURE() << "cannot read " << testing_data::kJsonSuite << ": " << error.message();
  std::sort(out.begin(), out.end(),
            [](const JsonSuiteDocument& a, const JsonSuiteDocument& b) { return a.name < b.name; });
  return out;
}

}  // namespace vexa::testing_support
