// The snapshot reader against a public JSON conformance suite: documents it
// must accept, documents it must reject, and documents it may treat either way
// but must survive.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snapshot/snapshot_reader.h"
#include "testing/test_data.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

const fs::path& kSuite = testing_data::kJsonSuite;

// Picks files by their one-letter prefix: y for documents to accept, n for those to reject, i for
// those where either is allowed. An unreadable directory becomes a test failure and an empty list,
// not an exception. The result is sorted because directory iteration has no fixed order.
std::vector<fs::path> suite_files(char kind) {
  std::vector<fs::path> out;
  std::error_code error;
  fs::directory_iterator listing(kSuite, error);
  if (error) {
    ADD_FAILURE() << "cannot read " << kSuite << ": " << error.message();
    return out;
  }
  for (const fs::directory_entry& e : listing) {
    const std::string name = e.path().filename().string();
    if (name.size() > 2 && name[0] == kind && name[1] == '_' && e.path().extension() == ".json")
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Binary mode keeps the bytes as stored, which matters for documents with odd line ends or invalid
// encodings.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

[[nodiscard]] SnapshotReadResult read_text(const std::string& text) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  // Writing leaves the position at the end, so without this the reader would see no input.
  std::rewind(file);
  SnapshotReadResult result = read_snapshot(file);
  std::fclose(file);
  return result;
}

// The document as the value of a key the snapshot does not know.
std::string embedded(const std::string& document) {
  return R"({"schema_version": 3, "tile_count": 1, "phases": [], "ignored": )" + document + "}";
}

// What an embedded document must load as: the ignored key leaves no trace in the snapshot.
const ExchangeScheduleSnapshot kEmbeddingSnapshot{3, 1, {}};

// The other tests loop over the listed files and would pass on an empty list, so these lower
// bounds make a missing or partial suite fail.
TEST(JsonConformance, SuiteIsPresent) {
  EXPECT_GT(suite_files('y').size(), 50u);
  EXPECT_GT(suite_files('n').size(), 150u);
  EXPECT_GT(suite_files('i').size(), 10u);
}

TEST(JsonConformance, AcceptedDocumentsLoadAsIgnoredValues) {
  for (const fs::path& path : suite_files('y')) {
    const SnapshotReadResult result = read_text(embedded(bytes_of(path)));
    ASSERT_TRUE(result) << path.filename() << ": " << result.error().message;
    EXPECT_EQ(*result, kEmbeddingSnapshot) << path.filename();
  }
}

TEST(JsonConformance, RejectedDocumentsFailAsWholeInput) {
  for (const fs::path& path : suite_files('n')) {
    const SnapshotReadResult result = read_text(bytes_of(path));
    ASSERT_FALSE(result) << path.filename();
    EXPECT_THAT(result.error().message, testing::HasSubstr(" at line ")) << path.filename();
  }
}

// Skipping the value of an unknown key must not skip its syntax check. The pattern has to match
// the whole message, so the message must end with the line and column.
TEST(JsonConformance, RejectedDocumentsFailAsIgnoredValuesNamingThePlace) {
  for (const fs::path& path : suite_files('n')) {
    const SnapshotReadResult result = read_text(embedded(bytes_of(path)));
    ASSERT_FALSE(result) << path.filename();
    EXPECT_THAT(result.error().message, testing::MatchesRegex(".* at line [0-9]+ column [0-9]+"))
        << path.filename();
  }
}

// Each document is tried bare and as an ignored value, since the two take different ways through
// the reader.
TEST(JsonConformance, ImplementationDefinedDocumentsDoNotCrash) {
  for (const fs::path& path : suite_files('i')) {
    const std::string bytes = bytes_of(path);
    for (const std::string& text : {bytes, embedded(bytes)}) {
      const SnapshotReadResult result = read_text(text);
      // Either outcome is fine; a failure still names its place.
      if (!result) {
        EXPECT_THAT(result.error().message, testing::HasSubstr(" at line ")) << path.filename();
      }
    }
  }
}

}  // namespace
}  // namespace vexa
