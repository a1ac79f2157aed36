#pragma once
// The data files the tests read, all inside the repository's tests/data/.
// Lists are fixed here rather than read from the disk, so that starting a test
// binary never touches the data: a missing file fails the test that needs it,
// with the file's name.

#include <array>
#include <filesystem>
#include <string_view>

namespace vexa::testing_data {

/// The folder of the test data (tests/data of the source tree).
inline const std::filesystem::path kRoot = VEXA_TEST_DATA_DIR;

/// The golden snapshots and their expected outputs.
inline const std::filesystem::path kGolden = kRoot / "golden";

/// The file names under golden/snapshots/, in sorted order.
inline constexpr std::array<std::string_view, 7> kGoldenSnapshots = {
    "g1-small-mixed.json",    "g2-hazards-repeat.json", "g3-paired.json",
    "g4-pairable.json",       "g5-point-to-point.json", "g6-mixed.json",
    "g7-alignment-retry.json"};

/// The path of one golden snapshot.
[[nodiscard]] inline std::filesystem::path golden_snapshot_path(std::string_view name) {
  return kGolden / "snapshots" / name;
}

/// A gather phase of 16 tiles whose greedy programs break the instruction-
/// alignment rule on a tile that is complete before the last placement:
/// `vexa-snapshot-gen --tiles 16 --phases 1 --transfers 64 --pattern gather
/// --seed 6`.
inline const std::filesystem::path kGatherAlignment = kRoot / "gather-alignment-16.json";

/// The JSON conformance suite's documents.
inline const std::filesystem::path kJsonSuite = kRoot / "json-test-suite" / "test_parsing";

/// SipHash-1-3 test vectors, one key, message and hash per line.
inline const std::filesystem::path kSipHashVectors = kRoot / "siphash13.tsv";

}  // namespace vexa::testing_data
