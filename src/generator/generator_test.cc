/*
 * Checks the snapshot generator from its random numbers and options up to the JSON text and the
 * statistics line. Most tests build options with options_for, turn them into a snapshot with
 * generated() and then inspect the transfers of its phases. What must hold for every pattern runs
 * as the parameterized suite EveryPattern, while the promises of single patterns have tests of
 * their own. Claims about ordering go through dependency_edges, which asks the scheduling model
 * itself, and claims about paired sending are also put to Topology. Equal options give equal
 * snapshots, so the statistical bounds here do not vary from run to run.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exchange/topology.h"
#include "generator/generation_stats.h"
#include "generator/patterns.h"
#include "generator/phase_pattern.h"
#include "generator/prng.h"
#include "generator/snapshot_generator.h"
#include "generator/tile_memory.h"
#include "scheduling/pending_transfer.h"
#include "scheduling/problem.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"

namespace vexa {
namespace {

// 2 and 1472 are the smallest and largest counts the options accept. 3 is odd, so its last tile
// has no partner, and both 2 and 3 are below the four tiles that paired traffic needs.
constexpr uint16_t kTileCounts[] = {2, 3, 16, 64, 1472};

// A single listed pattern serves both phases. Options not set here keep their defaults, among them
// the word range, and the default of 48 transfers is the count that EveryPattern expects to find.
GeneratorOptions options_for(PhasePattern pattern, uint16_t tiles, uint64_t seed,
                             uint32_t transfers = 48) {
  GeneratorOptions o;
  o.seed = seed;
  o.tile_count = tiles;
  o.phase_count = 2;
  o.transfers = transfers;
  o.patterns = {pattern};
  return o;
}

ExchangeScheduleSnapshot generated(const GeneratorOptions& options) {
  auto snapshot = generate_snapshot(options);
  if (!snapshot) {
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // here and an empty snapshot goes back. Loops over its phases then run zero times, but the
    // test still counts as failed.
    ADD_FAILURE() << snapshot.error().long_form();
    return {};
  }
  return std::move(*snapshot);
}

std::string describe(PhasePattern pattern, uint16_t tiles, uint64_t seed) {
  return std::string(phase_pattern_name(pattern)) + " tiles=" + std::to_string(tiles) +
         " seed=" + std::to_string(seed);
}

/// Every phase's dependency edges, as (earlier, later) pairs.
std::set<std::pair<size_t, size_t>> dependency_edges(const ExchangeScheduleProblem& problem,
                                                     uint16_t tiles,
                                                     bool first_iteration_only = false) {
  // Works on a copy because the trimming below changes the transfers. Keeping one address of each
  // turns a source list {128, 256} into {128}, which is the phase as its first iteration alone
  // would show it.
  ExchangeScheduleProblem copy = problem;
  if (first_iteration_only)
    for (ExchangeScheduleTransfer& t : copy.transfers) t.source_addresses.resize(1);
  auto pending = pending_from_problem(copy, tiles);
  EXPECT_TRUE(pending.has_value());
  if (!pending) return {};
  const SchedulingProblem model(*pending, tiles);
  std::set<std::pair<size_t, size_t>> edges;
  // predecessors[b] holds the transfers that b has to wait for. If predecessors[3] is {1, 2}, the
  // edges (1, 3) and (2, 3) are added.
  for (size_t b = 0; b < model.predecessors.size(); ++b)
    for (size_t a : model.predecessors[b]) edges.insert({a, b});
  return edges;
}

// The sender's half of the conditions for paired sending; pair_destinations checks the receivers.
// 130 words from address 8768 qualify, since 8768 is 8 * 1096. 129 words do not, nor does any
// transfer with a source address such as 132, which is only a multiple of 4.
bool eligible_source(const ExchangeScheduleTransfer& t) {
  return t.words >= 128 && t.words % 2 == 0 &&
         std::all_of(t.source_addresses.begin(), t.source_addresses.end(),
                     [](uint32_t a) { return a % 8 == 0; });
}

/// The destinations form whole pairs 2k, 2k + 1, adjacent in the list, each
/// pair at one address that is a multiple of 8, and neither the source nor
/// its partner is among them.
[[nodiscard]] ::testing::AssertionResult pair_destinations(const ExchangeScheduleTransfer& t) {
  // This has to come before the loop, which reads entries i and i + 1 together. Refusing an empty
  // list also keeps a transfer without destinations from passing because there was nothing to
  // check.
  if (t.destinations.empty() || t.destinations.size() % 2 != 0)
    return ::testing::AssertionFailure() << t.destinations.size() << " destinations";
  for (size_t i = 0; i < t.destinations.size(); i += 2) {
    const ExchangeScheduleDestination& a = t.destinations[i];
    const ExchangeScheduleDestination& b = t.destinations[i + 1];
    // Flipping the lowest bit gives the partner: 6 for 7 and 7 for 6. Either order within a pair
    // is therefore accepted.
    if ((a.tile ^ 1) != b.tile) return ::testing::AssertionFailure() << a.tile << " and " << b.tile;
    if (a.address != b.address || a.address % 8 != 0)
      return ::testing::AssertionFailure() << "pair addresses " << a.address << ", " << b.address;
    // Dropping the lowest bit gives the pair's number, 3 for both tile 6 and tile 7. Testing `a`
    // alone is enough, because `b` is known to be its partner by now.
    if (a.tile >> 1 == t.source >> 1)
      return ::testing::AssertionFailure() << "source pair " << t.source << " receives";
  }
  return ::testing::AssertionSuccess();
}

// Cuts the C600 table to its first `tiles` entries, so a small snapshot keeps the physical places
// those tiles have on the full device. `tiles` must not exceed the table's length, as resize would
// then append zeros.
Topology c600_prefix(uint16_t tiles) {
  std::vector<uint16_t> physical = Topology::c600();
  physical.resize(tiles);
  return *Topology::create(std::move(physical));
}

// --- pseudo-random numbers ------------------------------------------------

TEST(Prng, MatchesReferenceXoshiroSequence) {
  // xoshiro256** over splitmix64-expanded seeds, worked out independently.
  Prng zero(0);
  // Seed 0 is a telling case: an all-zero xoshiro state would give zeros forever, and the
  // splitmix64 expansion is what prevents it. A change to these values means that existing seeds
  // no longer reproduce their snapshots.
  EXPECT_EQ(zero.next(), 0x99ec5f36cb75f2b4ull);
  EXPECT_EQ(zero.next(), 0xbf6e1f784956452aull);
  EXPECT_EQ(zero.next(), 0x1a5f849d4933e6e0ull);
  Prng other(12345);
  EXPECT_EQ(other.next(), 0xbe6a36374160d49bull);
}

TEST(Prng, RangesStayInsideAndReachBothEnds) {
  Prng rng(7);
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // Both bounds are inclusive, so 3..9 has the seven values that `seen` must hold after the
    // loop.
    const uint64_t v = rng.range(3, 9);
    ASSERT_GE(v, 3u);
    ASSERT_LE(v, 9u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  uint64_t small = 0, large = 0;
  for (int i = 0; i < 4000; ++i) {
    const uint64_t v = rng.log_uniform(1, 4148);
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, 4148u);
    small += v < 64;
    large += v >= 2048;
  }
  // Twelve bands of equal weight: half the draws below 64, one in twelve at 2048 and above.
  EXPECT_GT(small, 1600u);
  EXPECT_GT(large, 200u);
}

TEST(Prng, StreamsOfOneSeedDiffer) {
  // The second argument selects one of several sequences that belong to the same seed. Only the
  // first draw of each is compared.
  Prng a = Prng::stream(5, 0);
  Prng b = Prng::stream(5, 1);
  EXPECT_NE(a.next(), b.next());
}

// --- pattern names ----------------------------------------------------------

TEST(PhasePatternNames, ParseListsAndRejectUnknownNames) {
  for (PhasePattern p : kAllPhasePatterns)
    EXPECT_EQ(phase_pattern_from_name(phase_pattern_name(p)), p);
  // The list keeps its order and its duplicates, so naming a pattern twice gives it two places.
  auto list = parse_phase_patterns("shift,paired,shift");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector{PhasePattern::Shift, PhasePattern::Paired, PhasePattern::Shift}));
  // An empty item between two commas is an error and is not skipped. The comparison below takes
  // just the first 20 characters, up to the opening bracket, so the text after it can change with
  // the set of patterns.
  auto bad = parse_phase_patterns("shift,,gather");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().substr(0, 20), "unknown pattern \"\" (");
  EXPECT_NE(parse_phase_patterns("broadcasts").error().find("point-to-point, shift"),
            std::string::npos);
}

// --- options ------------------------------------------------------------------

TEST(GeneratorOptions, RefusesWhatCannotBeGenerated) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because none of the lambdas captures anything. Each one
    // starts from default options, which are valid, so the change it makes is the cause of the
    // refusal.
    void (*change)(GeneratorOptions&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one tile", [](GeneratorOptions& o) { o.tile_count = 1; }, "--tiles 1 is outside 2..1472"},
      {"too many tiles", [](GeneratorOptions& o) { o.tile_count = 1473; },
       "--tiles 1473 is outside 2..1472"},
      {"no words", [](GeneratorOptions& o) { o.min_words = 0; },
       "--min-words 0 is outside 1..4148"},
      {"inverted words", [](GeneratorOptions& o) { o.min_words = 10, o.max_words = 9; },
       "--max-words 9 is outside 10..4148"},
      {"too many words", [](GeneratorOptions& o) { o.max_words = 4149; },
       "--max-words 4149 is outside 1..4148"},
      {"one iteration", [](GeneratorOptions& o) { o.max_iterations = 1; },
       "--max-iterations 1 is below 2"},
      {"one destination", [](GeneratorOptions& o) { o.max_destinations = 1; },
       "--max-destinations 1 is below 2"},
      {"no pattern", [](GeneratorOptions& o) { o.patterns.clear(); }, "--pattern names no pattern"},
      {"phase ids overflow",
       [](GeneratorOptions& o) {
         // The last identifier would be 0xFFFFFFF0 + 4 * 4 = 2^32, exactly one too many. The
         // accepted case at the end of this test uses step 3 and stops at 0xFFFFFFFC.
         o.first_phase_id = 0xFFFFFFF0u, o.phase_count = 5, o.phase_id_step = 4;
       },
       "phase identifiers do not fit 32 bits"},
      {"paired below 128 words",
       [](GeneratorOptions& o) {
         // One paired pattern anywhere in the list is enough to require 128 words, even though the
         // mixed phases could do with fewer.
         o.patterns = {PhasePattern::Mixed, PhasePattern::Paired}, o.max_words = 127;
       },
       "pairable and paired phases need a multiple of 4 of at least 128 words within --min-words 1 "
       "and --max-words 127"},
      {"pairable without a multiple of 4",
       [](GeneratorOptions& o) {
         // The range is above 128 and still has no usable size: the nearest multiples of 4 are 128
         // and 132, both just outside it.
         o.patterns = {PhasePattern::Pairable}, o.min_words = 129, o.max_words = 131;
       },
       "pairable and paired phases need a multiple of 4 of at least 128 words within --min-words "
       "129 "
       "and --max-words 131"},
  };
  for (const Case& c : cases) {
    GeneratorOptions o;
    c.change(o);
    auto checked = check_generator_options(o);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), c.message) << c.name;
    // generate_snapshot has to refuse with the same text, so a caller that never ran
    // check_generator_options still gets the precise reason.
    auto snapshot = generate_snapshot(o);
    ASSERT_FALSE(snapshot.has_value()) << c.name;
    EXPECT_EQ(snapshot.error().message(), c.message) << c.name;
  }
  GeneratorOptions last_id;
  last_id.first_phase_id = 0xFFFFFFF0u;
  last_id.phase_count = 5;
  last_id.phase_id_step = 3;  // the last phase is 0xFFFFFFFC
  EXPECT_TRUE(check_generator_options(last_id).has_value());
}

// --- memory -----------------------------------------------------------------------

TEST(SnapshotGenerator, PointToPointAndShiftPhasesReserveOnlyTheirTransfers) {
  // One transfer per tile at most, however many are wanted: the phase
  // reserves those, not the wanted count.
  GeneratorOptions o;
  o.phase_count = 2;
  o.transfers = UINT32_MAX;
  o.patterns = {PhasePattern::PointToPoint, PhasePattern::Shift};
  // With the default 16 tiles each phase can hold 16 transfers. Sizing it by the wanted 4294967295
  // would make the generator refuse the request as too large.
  const ExchangeScheduleSnapshot s = generated(o);
  ASSERT_EQ(s.phases.size(), 2u);
  for (const ExchangeScheduleProblem& p : s.phases) EXPECT_EQ(p.transfers.size(), 16u);
}

TEST(SnapshotGenerator, RecordsNoProcessCanAddressAreRefusedAtOnce) {
  /// The counts and patterns of a snapshot too large to hold.
  struct Case {
    uint32_t phases;
    uint32_t transfers;
    std::vector<PhasePattern> patterns;
  };
  const Case cases[] = {
      {UINT32_MAX, UINT32_MAX, {PhasePattern::Mixed}},
      // 2^57 transfer records of 64 bytes or more: past 2^63 bytes.
      {1u << 31, 1u << 26, {PhasePattern::Gather}},
      // The point-to-point phases hold 16 each; the gather phases alone are too many.
      {UINT32_MAX, UINT32_MAX, {PhasePattern::PointToPoint, PhasePattern::Gather}},
  };
  for (const Case& c : cases) {
    GeneratorOptions o;
    o.phase_count = c.phases;
    o.transfers = c.transfers;
    o.patterns = c.patterns;
    // The options must be valid by themselves. Otherwise the refusal below could come from a range
    // check and would say nothing about size.
    ASSERT_TRUE(check_generator_options(o)) << c.phases << " " << c.transfers;
    const auto snapshot = generate_snapshot(o);
    ASSERT_FALSE(snapshot) << c.phases << " " << c.transfers;
    EXPECT_EQ(snapshot.error().long_form(),
              fmt::format("cannot hold a snapshot of --phases {} --transfers {}\n\nCaused "
                          "by:\n    Cannot allocate memory (os error 12)",
                          c.phases, c.transfers));
  }
}

// --- determinism ----------------------------------------------------------------

TEST(SnapshotGenerator, SameSeedGivesSameBytes) {
  GeneratorOptions o;
  o.tile_count = 64;
  // The phase count has to be at least the number of patterns, or those at the end of the list get
  // no phase and go unchecked.
  o.phase_count = 11;
  o.transfers = 80;
  o.patterns.assign(std::begin(kAllPhasePatterns), std::end(kAllPhasePatterns));
  const std::string first = snapshot_json(generated(o));
  EXPECT_EQ(snapshot_json(generated(o)), first);
  o.seed = 2;
  EXPECT_NE(snapshot_json(generated(o)), first);
}

TEST(SnapshotGenerator, PhaseDependsOnlyOnSeedIndexAndPattern) {
  GeneratorOptions o;
  o.phase_count = 2;
  o.patterns = {PhasePattern::Mixed, PhasePattern::Hazards};
  const ExchangeScheduleSnapshot two = generated(o);
  // The longer run appends a pattern and three phases, which leaves phases 0 and 1 with the same
  // index and the same pattern. They must compare equal as a whole, identifiers included.
  o.phase_count = 5;
  o.patterns = {PhasePattern::Mixed, PhasePattern::Hazards, PhasePattern::Gather};
  const ExchangeScheduleSnapshot five = generated(o);
  ASSERT_EQ(five.phases.size(), 5u);
  EXPECT_EQ(five.phases[0], two.phases[0]);
  EXPECT_EQ(five.phases[1], two.phases[1]);
}

TEST(SnapshotGenerator, NumbersPhasesFromTheFirstIdentifierByTheStep) {
  GeneratorOptions o;
  o.phase_count = 3;
  o.first_phase_id = 40;
  o.phase_id_step = 7;
  const ExchangeScheduleSnapshot s = generated(o);
  ASSERT_EQ(s.phases.size(), 3u);
  EXPECT_EQ(s.phases[0].phase, 40u);
  EXPECT_EQ(s.phases[1].phase, 47u);
  EXPECT_EQ(s.phases[2].phase, 54u);
  EXPECT_EQ(s.schema_version, 3u);
  // 16 is the default tile count, which the tests that leave tile_count unset rely on.
  EXPECT_EQ(s.tile_count, 16);
}

// --- every pattern is valid and realistic ----------------------------------------

class EveryPattern : public ::testing::TestWithParam<PhasePattern> {};

TEST_P(EveryPattern, IsValidAlignedAndEncodableForEveryTileCount) {
  const PhasePattern pattern = GetParam();
  for (uint16_t tiles : kTileCounts) {
    for (uint64_t seed = 1; seed <= (tiles == 1472 ? 3u : 12u); ++seed) {
      const GeneratorOptions o = options_for(pattern, tiles, seed);
      const std::string where = describe(pattern, tiles, seed);
      const ExchangeScheduleSnapshot s = generated(o);
      ASSERT_TRUE(s.validate().has_value()) << where;
      ASSERT_EQ(s.phases.size(), 2u) << where;
      for (const ExchangeScheduleProblem& problem : s.phases) {
        // These two patterns use each tile as a receiver at most once, so 16 tiles give 16
        // transfers and 64 tiles give the full 48. The other patterns must deliver 48 on any
        // number of tiles.
        const bool one_per_tile =
            pattern == PhasePattern::PointToPoint || pattern == PhasePattern::Shift;
        EXPECT_EQ(problem.transfers.size(), one_per_tile ? std::min<size_t>(48, tiles) : 48u)
            << where;
        for (const ExchangeScheduleTransfer& t : problem.transfers) {
          const uint32_t align = t.width == ExchangeItemWidth::Paired64 ? 8 : 4;
          EXPECT_GE(t.words, 1u) << where;
          EXPECT_LE(t.words, 4148u) << where;
          for (uint32_t a : t.source_addresses) {
            EXPECT_EQ(a % align, 0u) << where;
            // Widening the address first keeps the sum from wrapping at 2^32. The end is
            // exclusive, so a buffer may finish exactly at kGeneratedMemoryEnd; the largest
            // payload, 4148 words, takes 16592 bytes.
            EXPECT_LE(uint64_t{a} + 4 * t.words, kGeneratedMemoryEnd) << where;
          }
          for (const ExchangeScheduleDestination& d : t.destinations) {
            EXPECT_NE(d.tile, t.source) << where << ": no destination on the source tile";
            EXPECT_EQ(d.address % align, 0u) << where;
            EXPECT_LE(uint64_t{d.address} + 4 * t.words, kGeneratedMemoryEnd) << where;
          }
        }
      }
    }
  }
}

TEST_P(EveryPattern, OddTileCountLeavesTheUnpartneredTileUnpairable) {
  // Width selection refuses a whole phase when an otherwise pairable
  // transfer comes from a tile without a partner.
  for (uint16_t tiles : {uint16_t{3}, uint16_t{17}, uint16_t{1471}}) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      GeneratorOptions o = options_for(GetParam(), tiles, seed, 200);
      // With every payload at 128 words or more, size can no longer be what disqualifies a
      // transfer. An odd word count or an address that is not a multiple of 8 has to do it.
      o.min_words = 128;
      for (const ExchangeScheduleProblem& problem : generated(o).phases) {
        for (const ExchangeScheduleTransfer& t : problem.transfers) {
          // In an odd count the last tile has an even number and its partner does not exist: with
          // 3 tiles, tile 2 would need tile 3. Transfers that are already Paired64 are outside
          // this rule.
          if (t.source == tiles - 1 && t.width == ExchangeItemWidth::Word32) {
            EXPECT_FALSE(eligible_source(t)) << describe(GetParam(), tiles, seed);
          }
        }
      }
    }
  }
}

TEST_P(EveryPattern, HonoursTheWordRange) {
  // The second case asks for more bytes than the tiles hold: payloads still
  // keep to the range, and buffers are reused instead.
  struct Case {
    uint32_t transfers, min_words, max_words;
  };
  // In the second case 600 transfers of at least 1000 words make 2,400,000 bytes or more of source
  // data, an average of 150,000 for each of the 16 tiles. The patterns limited to one transfer per
  // tile stay far below that.
  for (const Case& c : {Case{100, 200, 300}, Case{600, 1000, 4148}}) {
    GeneratorOptions o = options_for(GetParam(), 16, 3, c.transfers);
    o.min_words = c.min_words;
    o.max_words = c.max_words;
    for (const ExchangeScheduleProblem& problem : generated(o).phases) {
      for (const ExchangeScheduleTransfer& t : problem.transfers) {
        EXPECT_GE(t.words, c.min_words);
        EXPECT_LE(t.words, c.max_words);
      }
    }
  }
}

TEST_P(EveryPattern, ReadsBackEqualThroughTheSnapshotReader) {
  const ExchangeScheduleSnapshot s = generated(options_for(GetParam(), 64, 9));
  const std::string text = snapshot_json(s);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fwrite(text.data(), 1, text.size(), file);
  // The position is at the end of the text after writing. C also requires a reposition between
  // writing and reading the same stream. The file has no name to clean up, as tmpfile removes it
  // on fclose.
  std::rewind(file);
  SnapshotReadResult read = read_snapshot(file);
  std::fclose(file);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, s);
}

INSTANTIATE_TEST_SUITE_P(Generator, EveryPattern, ::testing::ValuesIn(kAllPhasePatterns),
                         [](const ::testing::TestParamInfo<PhasePattern>& instance) {
                           std::string name(phase_pattern_name(instance.param));
                           // gtest accepts only letters, digits and underscores in these names, so
                           // "point-to-point" becomes "pointtopoint". Two patterns must not become
                           // equal once their hyphens are gone.
                           std::erase(name, '-');
                           return name;
                         });

// --- traffic without deliberate hazards -----------------------------------------

TEST(SnapshotGenerator, PlainPatternsHaveNoDependencies) {
  // Each tile's buffers of a phase are disjoint: no transfer reads or writes
  // bytes that another writes.
  for (PhasePattern p : {PhasePattern::PointToPoint, PhasePattern::Shift, PhasePattern::Gather,
                         PhasePattern::Scatter, PhasePattern::Broadcast, PhasePattern::Multicast,
                         PhasePattern::Pairable, PhasePattern::Paired}) {
    for (uint16_t tiles : kTileCounts) {
      for (uint64_t seed = 1; seed <= 4; ++seed) {
        // Hazards, repeat and mixed are missing from the list above because their own tests
        // require dependencies to be present.
        const ExchangeScheduleSnapshot s = generated(options_for(p, tiles, seed, 120));
        for (const ExchangeScheduleProblem& problem : s.phases)
          EXPECT_TRUE(dependency_edges(problem, tiles).empty()) << describe(p, tiles, seed);
      }
    }
  }
}

TEST(SnapshotGenerator, ManyTransfersOnFewTilesShrinkPayloadsInsteadOfOverlapping) {
  // An average of 187.5 transfers leave each tile, and at least twice as many arrive, since a
  // multicast has two or more destinations. The word minimum stays at its default of 1, so
  // payloads can shrink. With a high minimum, as in HonoursTheWordRange, buffers are reused
  // instead.
  const ExchangeScheduleSnapshot s = generated(options_for(PhasePattern::Multicast, 16, 4, 3000));
  EXPECT_TRUE(dependency_edges(s.phases[0], 16).empty());
}

// --- pattern invariants ------------------------------------------------------------

TEST(PointToPointPattern, EveryReceiverOnceWithOneDestination) {
  for (PhasePattern p : {PhasePattern::PointToPoint, PhasePattern::Shift}) {
    for (uint16_t tiles : kTileCounts) {
      // Exactly one transfer per tile, just over half of that, and five times too many: 16, 9 and
      // 80 for 16 tiles, which must give 16, 9 and 16. The count also serves as the seed in the
      // call below.
      for (uint32_t transfers : {uint32_t{tiles}, uint32_t{tiles} / 2 + 1, 5u * tiles}) {
        const ExchangeScheduleSnapshot s = generated(options_for(p, tiles, transfers, transfers));
        for (const ExchangeScheduleProblem& problem : s.phases) {
          EXPECT_EQ(problem.transfers.size(), std::min<uint32_t>(transfers, tiles));
          std::set<uint16_t> senders, receivers;
          std::set<uint32_t> shifts;
          for (const ExchangeScheduleTransfer& t : problem.transfers) {
            ASSERT_EQ(t.destinations.size(), 1u);
            EXPECT_EQ(t.source_addresses.size(), 1u);
            EXPECT_TRUE(senders.insert(t.source).second) << "sender " << t.source << " twice";
            EXPECT_TRUE(receivers.insert(t.destinations[0].tile).second)
                << "receiver " << t.destinations[0].tile << " twice";
            // The distance from sender to receiver, going round the tile numbers. Adding `tiles`
            // first keeps it from going negative: from 14 to 1 among 16 tiles it is (1 + 16 - 14)
            // % 16 = 3.
            shifts.insert(
                static_cast<uint32_t>((t.destinations[0].tile + tiles - t.source) % tiles));
          }
          if (p == PhasePattern::Shift) {
            EXPECT_EQ(shifts.size(), 1u) << "one shift distance";
          }
        }
      }
    }
  }
}

TEST(GatherPattern, RootsReceiveSeveralSingleDestinationTransfers) {
  for (uint16_t tiles : {uint16_t{3}, uint16_t{16}, uint16_t{1472}}) {
    const ExchangeScheduleProblem problem =
        generated(options_for(PhasePattern::Gather, tiles, 2, 200)).phases[0];
    std::map<uint16_t, uint32_t> incoming;
    for (const ExchangeScheduleTransfer& t : problem.transfers) {
      ASSERT_EQ(t.destinations.size(), 1u);
      ++incoming[t.destinations[0].tile];
    }
    size_t shared = 0;  // transfers into tiles that receive more than once
    // Needs a second pass, because a tile counts as shared only once all its transfers are known.
    // Of 200 transfers more than 180 must go to such tiles.
    for (const ExchangeScheduleTransfer& t : problem.transfers)
      shared += incoming[t.destinations[0].tile] > 1;
    EXPECT_GT(shared, problem.transfers.size() * 9 / 10) << tiles;
  }
}

TEST(ScatterPattern, RootsSendSlicesToReceiversOfSeveralRoots) {
  const ExchangeScheduleProblem problem =
      generated(options_for(PhasePattern::Scatter, 64, 5, 200)).phases[0];
  std::map<uint16_t, uint32_t> outgoing, incoming;
  for (const ExchangeScheduleTransfer& t : problem.transfers) {
    ASSERT_EQ(t.destinations.size(), 1u);
    ++outgoing[t.source];
    ++incoming[t.destinations[0].tile];
  }
  // At most 50 senders for 200 transfers, so a root sends four slices or more on average.
  EXPECT_LE(outgoing.size(), 200u / 4);
  const auto several =
      std::count_if(incoming.begin(), incoming.end(), [](auto& e) { return e.second > 1; });
  EXPECT_GT(several, 0);
}

TEST(BroadcastPattern, OneAddressOnEveryDestination) {
  for (uint16_t tiles : {uint16_t{3}, uint16_t{16}, uint16_t{1472}}) {
    const ExchangeScheduleProblem problem =
        generated(options_for(PhasePattern::Broadcast, tiles, 8, 100)).phases[0];
    size_t largest = 0;
    for (const ExchangeScheduleTransfer& t : problem.transfers) {
      EXPECT_GE(t.destinations.size(), 2u);
      EXPECT_LE(t.destinations.size(), 64u);
      for (const ExchangeScheduleDestination& d : t.destinations)
        EXPECT_EQ(d.address, t.destinations[0].address);
      largest = std::max(largest, t.destinations.size());
    }
    // With 16 tiles a broadcast reaches at most 15, as the source is never a destination, so the
    // bound below can only be asked of larger counts.
    if (tiles > 16) {
      EXPECT_GT(largest, 16u);
    }
  }
}

TEST(MulticastPattern, DistinctDestinationsUpToTheLimit) {
  GeneratorOptions o = options_for(PhasePattern::Multicast, 1472, 6, 300);
  o.max_destinations = 20;
  const ExchangeScheduleSnapshot s = generated(o);
  for (const ExchangeScheduleTransfer& t : s.phases[0].transfers) {
    EXPECT_GE(t.destinations.size(), 2u);
    EXPECT_LE(t.destinations.size(), 20u);
    std::set<uint16_t> tiles;
    for (const ExchangeScheduleDestination& d : t.destinations) tiles.insert(d.tile);
    // The set drops repeated tiles, so equal sizes mean that no tile is listed twice.
    EXPECT_EQ(tiles.size(), t.destinations.size());
  }
}

TEST(PairablePattern, EveryTransferQualifiesForPairedSending) {
  for (uint16_t tiles : {uint16_t{4}, uint16_t{5}, uint16_t{16}, uint16_t{64}, uint16_t{1472}}) {
    const Topology topology = c600_prefix(tiles);
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      for (const ExchangeScheduleProblem& problem :
           generated(options_for(PhasePattern::Pairable, tiles, seed)).phases) {
        for (const ExchangeScheduleTransfer& t : problem.transfers) {
          const std::string where = describe(PhasePattern::Pairable, tiles, seed);
          // The transfers meet every condition for paired sending but are still marked Word32,
          // which leaves the choice of width to whoever reads the snapshot. The paired pattern
          // differs in exactly this mark.
          EXPECT_EQ(t.width, ExchangeItemWidth::Word32) << where;
          EXPECT_TRUE(eligible_source(t)) << where;
          EXPECT_EQ(t.words % 4, 0u) << where;
          // Matters for 5 tiles, where tile 4 would need the missing tile 5 as its partner and so
          // may not send.
          EXPECT_LT(t.source ^ 1, tiles) << where << ": the source has a partner";
          EXPECT_TRUE(pair_destinations(t)) << where;
          // The fabric accepts the paired form of the transfer.
          std::vector<uint16_t> receivers;
          for (const ExchangeScheduleDestination& d : t.destinations) receivers.push_back(d.tile);
          // A paired item is 64 bits, two words, so 128 words are passed as 64.
          auto rows = topology.paired_multicast(t.source, receivers, t.words / 2);
          // gtest evaluates the streamed text only when the check fails, so error() is read only
          // if there is an error.
          EXPECT_TRUE(rows.has_value()) << where << ": " << rows.error().to_string();
        }
      }
    }
  }
}

TEST(PairedPattern, Paired64TransfersToWholePairs) {
  for (uint16_t tiles : {uint16_t{4}, uint16_t{7}, uint16_t{64}, uint16_t{1472}}) {
    const Topology topology = c600_prefix(tiles);
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      const ExchangeScheduleSnapshot s = generated(options_for(PhasePattern::Paired, tiles, seed));
      for (const ExchangeScheduleTransfer& t : s.phases[0].transfers) {
        const std::string where = describe(PhasePattern::Paired, tiles, seed);
        EXPECT_EQ(t.width, ExchangeItemWidth::Paired64) << where;
        EXPECT_TRUE(pair_destinations(t)) << where;
        std::vector<uint16_t> receivers;
        for (const ExchangeScheduleDestination& d : t.destinations) receivers.push_back(d.tile);
        auto rows = topology.paired_multicast(t.source, receivers, t.words / 2);
        EXPECT_TRUE(rows.has_value()) << where << ": " << rows.error().to_string();
      }
    }
  }
}

TEST(PairedPattern, FewerThanFourTilesMakeOrdinaryMulticasts) {
  // With two tiles the only pair would have to send to itself. With three, tile 2 has no partner,
  // so it can neither send paired nor be part of a receiving pair.
  for (PhasePattern p : {PhasePattern::Pairable, PhasePattern::Paired}) {
    for (uint16_t tiles : {uint16_t{2}, uint16_t{3}}) {
      const ExchangeScheduleSnapshot s = generated(options_for(p, tiles, 1));
      for (const ExchangeScheduleTransfer& t : s.phases[0].transfers) {
        EXPECT_EQ(t.width, ExchangeItemWidth::Word32);
      }
    }
  }
}

/// Counts of overlapping access pairs (earlier, later) on one tile by kind.
struct HazardKinds {
  // Pairs of accesses are counted, not pairs of transfers, so two transfers that overlap in three
  // buffers add three.
  size_t read_after_write = 0;
  size_t write_after_read = 0;
  size_t write_after_write = 0;
};

HazardKinds hazard_kinds(const ExchangeScheduleProblem& problem) {
  // One buffer that a transfer reads or writes, as the half-open byte range from begin to end. 17
  // words at 8768 become 8768..8836, with 8836 outside.
  struct Access {
    size_t transfer;
    uint16_t tile;
    uint64_t begin, end;
    bool write;
  };
  std::vector<Access> accesses;
  for (size_t i = 0; i < problem.transfers.size(); ++i) {
    const ExchangeScheduleTransfer& t = problem.transfers[i];
    for (uint32_t a : t.source_addresses)
      accesses.push_back({i, t.source, a, a + 4ull * t.words, false});
    for (const ExchangeScheduleDestination& d : t.destinations)
      accesses.push_back({i, d.tile, d.address, d.address + 4ull * t.words, true});
  }
  HazardKinds kinds;
  for (const Access& p : accesses) {
    for (const Access& q : accesses) {
      // Requiring a smaller index on the left counts each pair once, in list order, and leaves out
      // overlaps within one transfer. Ranges that only touch, such as 0..64 and 64..128, do not
      // overlap. Two reads can pass this test but add to none of the three counts.
      if (p.transfer >= q.transfer || p.tile != q.tile || p.end <= q.begin || q.end <= p.begin)
        continue;
      kinds.read_after_write += p.write && !q.write;
      kinds.write_after_read += !p.write && q.write;
      kinds.write_after_write += p.write && q.write;
    }
  }
  return kinds;
}

/// True when some transfer depends on one that depends on another.
bool has_dependency_chain(const std::set<std::pair<size_t, size_t>>& edges) {
  // Holds the transfers that wait for another one. An edge that starts at one of them makes a
  // chain: (1, 3) and (3, 7) do, because 3 waits for 1, while (1, 3) and (2, 4) do not.
  std::set<size_t> later;
  for (const auto& [a, b] : edges) later.insert(b);
  return std::any_of(edges.begin(), edges.end(),
                     [&](const auto& e) { return later.contains(e.first); });
}

TEST(HazardPattern, MakesEveryKindOfHazardAndChains) {
  for (uint16_t tiles : {uint16_t{3}, uint16_t{16}, uint16_t{1472}}) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      const ExchangeScheduleProblem problem =
          generated(options_for(PhasePattern::Hazards, tiles, seed, 80)).phases[0];
      // The kinds are counted from the raw byte ranges and the chain is taken from the scheduling
      // model, so the hazards are confirmed in two separate ways.
      const HazardKinds kinds = hazard_kinds(problem);
      const std::string where = describe(PhasePattern::Hazards, tiles, seed);
      EXPECT_GT(kinds.read_after_write, 0u) << where;
      EXPECT_GT(kinds.write_after_read, 0u) << where;
      EXPECT_GT(kinds.write_after_write, 0u) << where;
      EXPECT_TRUE(has_dependency_chain(dependency_edges(problem, tiles))) << where;
    }
  }
}

TEST(RepeatPattern, LaterIterationsCarryHazardsTheFirstDoesNotShow) {
  for (uint16_t tiles : {uint16_t{2}, uint16_t{16}, uint16_t{1472}}) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      GeneratorOptions o = options_for(PhasePattern::Repeat, tiles, seed, 80);
      o.max_iterations = 6;
      const ExchangeScheduleProblem problem = generated(o).phases[0];
      const std::string where = describe(PhasePattern::Repeat, tiles, seed);
      size_t repeated = 0;
      for (const ExchangeScheduleTransfer& t : problem.transfers) {
        repeated += t.source_addresses.size() > 1;
        EXPECT_LE(t.source_addresses.size(), 6u) << where;
      }
      EXPECT_GT(repeated, problem.transfers.size() / 2) << where;
      const auto all = dependency_edges(problem, tiles);
      const auto first_only = dependency_edges(problem, tiles, true);
      // std::includes needs sorted ranges, which std::set provides. Later iterations may add edges
      // but must not remove one, and the size check after it demands at least one that the first
      // iteration alone would miss.
      EXPECT_TRUE(std::includes(all.begin(), all.end(), first_only.begin(), first_only.end()))
          << where;
      EXPECT_GT(all.size(), first_only.size()) << where;
    }
  }
}

TEST(MixedPattern, MostlySmallSomeLargeSomeOfEverything) {
  const ExchangeScheduleProblem problem =
      generated(options_for(PhasePattern::Mixed, 64, 11, 400)).phases[0];
  const PhaseStats stats = phase_stats(problem);
  std::vector<uint32_t> words;
  for (const ExchangeScheduleTransfer& t : problem.transfers) words.push_back(t.words);
  // Puts the median at its sorted place, index 200 of 400, without sorting the rest. std::ssize
  // gives the signed offset that iterator arithmetic expects.
  std::nth_element(words.begin(), words.begin() + std::ssize(words) / 2, words.end());
  EXPECT_LE(words[words.size() / 2], 256u);
  EXPECT_GE(stats.largest_words, 1024u);
  EXPECT_GT(stats.multicasts, 20u);
  EXPECT_GT(stats.repeated, 5u);
  EXPECT_EQ(stats.paired, 0u) << "mixed files stay usable for width selection";
  // A mixed phase must contain some dependencies as well, unlike the plain patterns tested above.
  EXPECT_FALSE(dependency_edges(problem, 64).empty());
}

TEST(SnapshotGenerator, WritesAFullSizeTwentyThousandTransferPhase) {
  GeneratorOptions o;
  o.tile_count = 1472;
  o.phase_count = 2;
  o.transfers = 20000;
  o.patterns = {PhasePattern::Mixed, PhasePattern::Multicast};
  const ExchangeScheduleSnapshot s = generated(o);
  const std::string text = snapshot_json(s);
  ASSERT_EQ(s.phases.size(), 2u);
  EXPECT_EQ(s.phases[0].transfers.size(), 20000u);
  // One newline ends the header and one the closing brackets, each of the two phases opens with
  // one, and each of the 40000 transfers ends with one. This also confirms the size of the second
  // phase, which is not checked directly.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 2 + 40000);
}

// --- writer -------------------------------------------------------------------------

TEST(SnapshotWriter, WritesOneTransferPerLine) {
  ExchangeScheduleSnapshot s;
  s.schema_version = 3;
  s.tile_count = 4;
  ExchangeScheduleProblem first;
  first.phase = 1;
  first.transfers.push_back({0, {8768}, {{1, 3392}}, 17, ExchangeItemWidth::Word32});
  first.transfers.push_back(
      {2, {128, 256}, {{0, 512}, {1, 512}}, 128, ExchangeItemWidth::Paired64});
  // A phase without transfers keeps its brackets on one line, whereas one with transfers breaks
  // after the opening bracket. The expected text below covers both forms and the comma between
  // phases.
  ExchangeScheduleProblem empty;
  empty.phase = 6;
  s.phases = {first, empty};
  EXPECT_EQ(
      snapshot_json(s),
      "{\"schema_version\":3,\"tile_count\":4,\"phases\":[\n"
      "{\"phase\":1,\"transfers\":[\n"
      "{\"source\":0,\"source_addresses\":[8768],\"destinations\":[{\"tile\":1,\"address\":3392}],"
      "\"words\":17,\"width\":\"Word32\"},\n"
      "{\"source\":2,\"source_addresses\":[128,256],\"destinations\":[{\"tile\":0,\"address\":512},"
      "{\"tile\":1,\"address\":512}],\"words\":128,\"width\":\"Paired64\"}]},\n"
      "{\"phase\":6,\"transfers\":[]}\n"
      "]}\n");
  // Even without phases the newline after the header stays, so the closing brackets still have a
  // line of their own.
  s.phases.clear();
  EXPECT_EQ(snapshot_json(s), "{\"schema_version\":3,\"tile_count\":4,\"phases\":[\n]}\n");
}

TEST(SnapshotWriter, FileHoldsExactlyTheText) {
  const ExchangeScheduleSnapshot s = generated(options_for(PhasePattern::Mixed, 16, 3));
  const std::string path = ::testing::TempDir() + "/vexa_generator_test.json";
  ASSERT_TRUE(write_snapshot_file(s, path).has_value());
  // Binary mode keeps the bytes as they are on disk, without any newline translation, so the
  // comparison is exact.
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), snapshot_json(s));
  std::remove(path.c_str());
}

TEST(SnapshotWriter, ReportsAFileThatCannotBeCreated) {
  // The folder is missing, so creating the file fails before any content matters and an empty
  // snapshot will do.
  auto written = write_snapshot_file(ExchangeScheduleSnapshot{}, "/nonexistent-directory/x.json");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().long_form(),
            "write /nonexistent-directory/x.json\n\nCaused by:\n"
            "    No such file or directory (os error 2)");
}

TEST(GenerationStats, CountsTheShapeOfAPhase) {
  ExchangeScheduleProblem p;
  p.phase = 9;
  p.transfers.push_back({0, {0, 64}, {{1, 0}, {2, 0}}, 10, ExchangeItemWidth::Word32});
  p.transfers.push_back({2, {0}, {{0, 0}, {1, 0}}, 128, ExchangeItemWidth::Paired64});
  p.transfers.push_back({1, {0}, {{3, 0}}, 3, ExchangeItemWidth::Word32});
  // Each destination counts the payload once: 2 * 10 + 2 * 128 + 1 * 3 = 279. The second source
  // address of the first transfer adds nothing to that sum and shows up only in `repeated`. The
  // pattern name comes from the argument, not from the transfers.
  EXPECT_EQ(phase_stats_line(p, PhasePattern::Mixed),
            "phase=9 pattern=mixed transfers=3 destinations=5 receivedWords=279 largestWords=128 "
            "multicasts=2 repeated=1 paired=1");
}

}  // namespace
}  // namespace vexa
