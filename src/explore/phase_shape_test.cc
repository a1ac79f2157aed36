/*
 * Checks the classifier in two ways: on small hand-written phases that isolate one rule each, and
 * on generated snapshots whose pattern is known in advance. Shapes and generator patterns are
 * separate enums tied together only by their names, so one test first requires both lists to hold
 * the same names in the same order. The generated test then relies on that to turn a pattern into
 * the shape it expects.
 */
#include "explore/phase_shape.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "generator/phase_pattern.h"
#include "generator/snapshot_generator.h"

namespace vexa {
namespace {

// The shape named as the generator names the pattern.
PhaseShape shape_of_pattern(PhasePattern pattern) {
  // The lookup goes by name because the two enums share no values. A pattern without a shape
  // records a test failure and returns `Mixed`, so the caller can still run on.
  for (const PhaseShape shape : kAllPhaseShapes)
    if (phase_shape_name(shape) == phase_pattern_name(pattern)) return shape;
  ADD_FAILURE() << "no shape named " << phase_pattern_name(pattern);
  return PhaseShape::Mixed;
}

TEST(PhaseShape, NamesEveryGeneratorPattern) {
  // Fatal on a mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(std::size(kAllPhaseShapes), std::size(kAllPhasePatterns));
  for (size_t i = 0; i < std::size(kAllPhaseShapes); ++i)
    EXPECT_EQ(phase_shape_name(kAllPhaseShapes[i]), phase_pattern_name(kAllPhasePatterns[i]));
}

// A Word32 transfer of `words` from `source` (one address per Repeat
// iteration) to each destination (tile, address).
ExchangeScheduleTransfer transfer(uint16_t source, std::vector<uint32_t> sources,
                                  std::vector<ExchangeScheduleDestination> destinations,
                                  uint32_t words = 16) {
  // Sixteen 32-bit words take 0x40 bytes, which is why the cases can use a + 0x40 as the place
  // just after the data at a.
  return {source, std::move(sources), std::move(destinations), words, ExchangeItemWidth::Word32};
}

// One row of the table: the label shown on failure, the transfers of the phase and the shape
// expected.
struct ShapeCase {
  const char* name;
  std::vector<ExchangeScheduleTransfer> transfers;
  PhaseShape shape;
};

// Each rule on the smallest phases that show it, on 4 tiles.
TEST(PhaseShape, ClassifiesByTheFirstRuleThatFits) {
  // Far enough apart that transfers at different addresses never overlap. Cases meant to show a
  // destination rule can thus avoid memory dependencies, which would be classified first.
  constexpr uint32_t a = 0x10000, b = 0x20000, c = 0x30000;
  // Several rows sit on either side of a threshold. One repeated transfer of two passes the test
  // for half, 1 * 2 >= 2, but one of three does not, 2 >= 3. In the forwarding chain two of three
  // transfers wait, 2 * 3 >= 3, while one waiting transfer of four gives 3 >= 4 and falls through
  // to point-to-point. The changing permutation has distances 2, 3 and 3 on 4 tiles, so it is no
  // shift.
  const std::vector<ShapeCase> cases = {
      {"no transfer", {}, PhaseShape::Mixed},
      {"one transfer", {transfer(0, {a}, {{1, b}})}, PhaseShape::PointToPoint},
      {"tile i to tile i + 1",
       {transfer(0, {a}, {{1, b}}), transfer(1, {a}, {{2, b}}), transfer(2, {a}, {{3, b}})},
       PhaseShape::Shift},
      {"a permutation of changing distance",
       {transfer(0, {a}, {{2, b}}), transfer(1, {a}, {{0, b}}), transfer(2, {a}, {{1, b}})},
       PhaseShape::PointToPoint},
      {"three senders, one receiver",
       {transfer(1, {a}, {{0, a}}), transfer(2, {a}, {{0, b}}), transfer(3, {a}, {{0, c}})},
       PhaseShape::Gather},
      {"one sender, three receivers",
       {transfer(0, {a}, {{1, b}}), transfer(0, {b}, {{2, b}}), transfer(0, {c}, {{3, b}})},
       PhaseShape::Scatter},
      {"as many senders as receivers, not a permutation",
       {transfer(0, {a}, {{1, b}}), transfer(0, {b}, {{2, b}}), transfer(1, {a}, {{2, c}})},
       PhaseShape::Mixed},
      {"neighbour runs at one address, the source stepped over",
       {transfer(0, {a}, {{1, b}, {2, b}, {3, b}}), transfer(2, {a}, {{3, c}, {0, c}, {1, c}}),
        transfer(1, {a}, {{0, a + 0x40}, {2, a + 0x40}})},
       PhaseShape::Broadcast},
      {"a run at two addresses", {transfer(0, {a}, {{1, b}, {2, c}})}, PhaseShape::Multicast},
      {"tiles apart", {transfer(0, {a}, {{1, b}, {3, b}})}, PhaseShape::Multicast},
      {"single and multiple destinations",
       {transfer(0, {a}, {{1, b}}), transfer(0, {b}, {{2, b}, {3, b}})},
       PhaseShape::Mixed},
      {"half the transfers repeated",
       {transfer(0, {a, a + 0x100}, {{1, b}}), transfer(2, {a}, {{3, b}})},
       PhaseShape::Repeat},
      {"a third of the transfers repeated",
       {transfer(0, {a, a + 0x100}, {{1, b}}), transfer(2, {a}, {{3, b}}),
        transfer(3, {a}, {{2, b}})},
       PhaseShape::PointToPoint},
      {"a forwarding chain: each reads what the last wrote",
       {transfer(0, {a}, {{1, b}}), transfer(1, {b}, {{2, c}}), transfer(2, {c}, {{3, a}})},
       PhaseShape::Hazards},
      {"one write over what another reads, of four",
       {transfer(0, {a}, {{1, b}}), transfer(1, {a}, {{0, a}}), transfer(2, {a}, {{3, b}}),
        transfer(3, {a}, {{2, b}})},
       PhaseShape::PointToPoint},
  };
  for (const ShapeCase& shaped : cases) {
    // Names the row in every failure below, since all rows share the same assertions.
    SCOPED_TRACE(shaped.name);
    const ExchangeScheduleProblem problem{1, shaped.transfers};
    const LoweringResult<PhaseShape> shape = phase_shape(4, problem);
    // Must stop the test on an error: the next line dereferences the result.
    ASSERT_TRUE(shape) << shape.error().to_string();
    // Compared by name so that a failure prints readable words instead of enum values.
    EXPECT_EQ(phase_shape_name(*shape), phase_shape_name(shaped.shape));
  }
}

// A phase the scheduler cannot convert fails as the conversion fails.
TEST(PhaseShape, FailsOnATransferTheSchedulerRefuses) {
  // Destination tile 9 does not exist on 4 tiles. The error must come back from the conversion,
  // before any rule uses the tile as an index.
  const ExchangeScheduleProblem problem{1, {transfer(0, {0x10000}, {{9, 0x20000}})}};
  EXPECT_FALSE(phase_shape(4, problem).has_value());
}

// The size of one generated run; seeds count from 1 up to and including `seeds`.
struct GeneratedShapeCase {
  uint16_t tiles;
  uint32_t transfers;
  uint32_t phases;
  uint64_t seeds;
};

// Whether some transfer of `problem` has several destinations.
bool has_multicast(const ExchangeScheduleProblem& problem) {
  // Looks at the problem as generated, before any conversion by the scheduler.
  return std::any_of(problem.transfers.begin(), problem.transfers.end(),
                     [](const ExchangeScheduleTransfer& t) { return t.destinations.size() >= 2; });
}

// Every generated phase of every pattern has the pattern's shape, from 16
// tiles on, over several seeds. (On fewer tiles a scatter's few roots and
// small groups can be the shape of a gather.)
TEST(PhaseShape, RecognizesTheGeneratorsPatterns) {
  // Each row gives tiles, transfers, phases and seeds. The first asks for 8 phases under each of 3
  // seeds, so 24 per pattern; the largest machine gets one phase and one seed, which keeps the
  // test short.
  const std::vector<GeneratedShapeCase> cases = {
      {16, 32, 8, 3}, {64, 128, 4, 3}, {1472, 600, 1, 1}};
  for (const GeneratedShapeCase& c : cases) {
    for (const PhasePattern pattern : kAllPhasePatterns) {
      GeneratorOptions options;
      options.tile_count = c.tiles;
      options.phase_count = c.phases;
      options.transfers = c.transfers;
      // A single pattern per snapshot, so every phase in it has a known expected shape.
      options.patterns = {pattern};
      for (uint64_t seed = 1; seed <= c.seeds; ++seed) {
        options.seed = seed;
        const auto snapshot = generate_snapshot(options);
        // Stops before the loop below reads the phases of a snapshot that was not made.
        ASSERT_TRUE(snapshot) << snapshot.error().long_form();
        for (const ExchangeScheduleProblem& problem : snapshot->phases) {
          // The generator options are spelled out here because a failing phase can be made again
          // from them.
          SCOPED_TRACE(std::string(phase_pattern_name(pattern)) + " on " + std::to_string(c.tiles) +
                       " tiles, seed " + std::to_string(seed) + ", phase " +
                       std::to_string(problem.phase));
          // Uses the tile count stored in the snapshot, the one its phases were written for.
          const LoweringResult<PhaseShape> shape = phase_shape(snapshot->tile_count, problem);
          ASSERT_TRUE(shape) << shape.error().to_string();
          // A mixed phase that drew no multicast is the shape of its single
          // transfers and gathers.
          if (pattern == PhasePattern::Mixed && !has_multicast(problem)) continue;
          EXPECT_EQ(phase_shape_name(*shape), phase_shape_name(shape_of_pattern(pattern)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vexa
