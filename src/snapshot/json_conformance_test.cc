// The snapshot reader against a public JSON conformance suite: documents it
// must accept, documents it must reject, and documents it may treat either way
// but must survive.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snapshot/snapshot_reader.h"
#include "testing/json_suite.h"
#include "testing/snapshot_text.h"

namespace vexa {
namespace {

using testing_support::json_suite_documents;
using testing_support::JsonSuiteDocument;
using testing_support::read_snapshot_text;

// The document as the value of a key the snapshot does not know.
std::string embedded(const std::string& document) {
  return R"({"schema_version": 3, "tile_count": 1, "phases": [], "ignored": )" + document + "}";
}

// What an embedded document must load as: the ignored key leaves no trace in the snapshot.
const ExchangeScheduleSnapshot kEmbeddingSnapshot{3, 1, {}};

TEST(JsonConformance, SuiteIsPresent) {
  EXPECT_GT(json_suite_documents("y_").size(), 50u);
  EXPECT_GT(json_suite_documents("n_").size(), 150u);
  EXPECT_GT(json_suite_documents("i_").size(), 10u);
}

TEST(JsonConformance, AcceptedDocumentsLoadAsIgnoredValues) {
  for (const JsonSuiteDocument& document : json_suite_documents("y_")) {
    const SnapshotReadResult result = read_snapshot_text(embedded(document.bytes));
    ASSERT_TRUE(result) << document.name << ": " << result.error().message;
    EXPECT_EQ(*result, kEmbeddingSnapshot) << document.name;
  }
}

TEST(JsonConformance, RejectedDocumentsFailAsWholeInput) {
  for (const JsonSuiteDocument& document : json_suite_documents("n_")) {
    const SnapshotReadResult result = read_snapshot_text(document.bytes);
    ASSERT_FALSE(result) << document.name;
    EXPECT_THAT(result.error().message, testing::HasSubstr(" at line ")) << document.name;
  }
}

TEST(JsonConformance, RejectedDocumentsFailAsIgnoredValuesNamingThePlace) {
  for (const JsonSuiteDocument& document : json_suite_documents("n_")) {
    const SnapshotReadResult result = read_snapshot_text(embedded(document.bytes));
    ASSERT_FALSE(result) << document.name;
    EXPECT_THAT(result.error().message, testing::MatchesRegex(".* at line [0-9]+ column [0-9]+"))
        << document.name;
  }
}

TEST(JsonConformance, ImplementationDefinedDocumentsDoNotCrash) {
  for (const JsonSuiteDocument& document : json_suite_documents("i_")) {
    for (const std::string& text : {document.bytes, embedded(document.bytes)}) {
      const SnapshotReadResult result = read_snapshot_text(text);
      // Either outcome is fine; a failure still names its place.
      if (!result) {
        EXPECT_THAT(result.error().message, testing::HasSubstr(" at line ")) << document.name;
      }
    }
  }
}

}  // namespace
}  // namespace vexa
