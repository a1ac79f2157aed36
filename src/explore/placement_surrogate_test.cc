#include "explore/placement_surrogate.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explore/order_search.h"
#include "explore/schedule_construction.h"
#include "explore/transfer_timing.h"
#include "generator/snapshot_generator.h"
#include "testing/scheduling_fixtures.h"

namespace vexa {
namespace {

using testing_support::given;

// A generated phase, its greedy schedule and the surrogate model read back from it.
struct Fixture {
  explicit Fixture(PhasePattern pattern, uint64_t seed = 1)
      : snapshot(generate(pattern, seed)),
        phase(given(snapshot.tile_count, snapshot.phases.front())),
        greedy(testing_support::greedy(phase).value()),
        timings(transfer_timings(greedy, phase.transfers).value()),
        model(surrogate_model(phase.problem, phase.transfers, timings)) {}

  static ExchangeScheduleSnapshot generate(PhasePattern pattern, uint64_t seed) {
    GeneratorOptions options;
    options.seed = seed;
    options.tile_count = 24;
    options.phase_count = 1;
    options.transfers = 40;
    options.patterns = {pattern};
    options.max_words = 600;
    return generate_snapshot(options).value();
  }

  // The offsets the builder chose for `order`, and its horizon.
  uint32_t real_offsets(std::span<const size_t> order, std::vector<uint32_t>& offsets) const {
    std::vector<std::optional<TransferPlacement>> placements;
    const uint32_t horizon =
        evaluate_order(phase, order, std::numeric_limits<uint32_t>::max(), &placements).value();
    offsets.assign(placements.size(), 0);
    for (size_t t = 0; t < placements.size(); ++t)
      offsets[t] = placements[t]->start - timings[t].send_start;
    return horizon;
  }

  ExchangeScheduleSnapshot snapshot;
  PreparedPhase phase;
  MaterializedSchedule greedy;
  std::vector<TransferTiming> timings;
  SurrogateModel model;
};

constexpr PhasePattern kPatterns[] = {PhasePattern::Multicast, PhasePattern::Broadcast,
                                      PhasePattern::Hazards, PhasePattern::Scatter,
                                      PhasePattern::Mixed};

// Placed as the builder places, the surrogate puts the transfers of the
// greedy order and of orders built from random keys where the builder puts
// them, but for the few cycles the builder skips for encoding reasons: two
// cycles off on average, none more than a few cycles (or a 32nd of the
// horizon), and the horizon within 1%.
TEST(PlacementSurrogate, PlacesOrdersWhereTheBuilderPlacesThem) {
  for (const PhasePattern pattern : kPatterns) {
    SCOPED_TRACE(std::string(phase_pattern_name(pattern)));
    const Fixture f(pattern);
    SurrogateSchedule schedule(f.model);
    std::vector<std::vector<size_t>> orders = {f.greedy.order};
    for (uint64_t seed = 1; seed <= 6; ++seed)
      orders.push_back(keyed_order(f.model, start_keys(f.model, StartRule::Random, 1, seed)));
    for (const std::vector<size_t>& order : orders) {
      std::vector<uint32_t> real, surrogate;
      const uint32_t horizon = f.real_offsets(order, real);
      const uint32_t estimate =
          place_order(f.model, order, ChannelFit::AsBuilder, schedule, surrogate);
      uint64_t total = 0;
      uint32_t worst = 0;
      for (size_t t = 0; t < real.size(); ++t) {
        const uint32_t off =
            real[t] > surrogate[t] ? real[t] - surrogate[t] : surrogate[t] - real[t];
        total += off;
        worst = std::max(worst, off);
      }
      EXPECT_LE(total, 2 * real.size());
      EXPECT_LE(worst, std::max<uint32_t>(4, horizon / 32));
      EXPECT_LE(estimate, horizon + horizon / 100);
      EXPECT_GE(estimate + horizon / 100, horizon);
    }
  }
}

// A sequenced schedule's order, placed as the builder places, puts no
// transfer later than the sequenced schedule did; a schedule into any gap
// is never longer than the sequenced one of the same order.
TEST(PlacementSurrogate, TheBuilderPlacesASequenceNoLaterThanPlanned) {
  for (const PhasePattern pattern : kPatterns) {
    SCOPED_TRACE(std::string(phase_pattern_name(pattern)));
    const Fixture f(pattern);
    SurrogateSchedule schedule(f.model);
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      const std::vector<size_t> order =
          keyed_order(f.model, start_keys(f.model, StartRule::Area, 1, seed));
      std::vector<uint32_t> planned, placed, any;
      const uint32_t sequenced =
          place_order(f.model, order, ChannelFit::Sequenced, schedule, planned);
      const std::vector<size_t> sequence = schedule.sequence();
      ASSERT_EQ(sequence.size(), order.size());
      const uint32_t built =
          place_order(f.model, sequence, ChannelFit::AsBuilder, schedule, placed);
      EXPECT_LE(built, sequenced);
      for (size_t t = 0; t < planned.size(); ++t) EXPECT_LE(placed[t], planned[t]) << t;
      EXPECT_LE(place_order(f.model, order, ChannelFit::AnyGap, schedule, any), sequenced);
    }
  }
}

// A transfer waits for every channel it uses; with the builder's rule a
// receive stream takes no receive before its last one, while a gap of the
// stream is taken when any gap may be.
TEST(PlacementSurrogate, FitsIntoGapsOnlyWhereAllowed) {
  // Transfer 0 receives on tile 2 over [10, 20), transfer 1 over [0, 5) on
  // tiles 2 and 3, transfer 2 on tile 3 over [0, 100).
  SurrogateModel m;
  for (uint16_t tile = 0; tile < 4; ++tile) {
    m.resource_kind.push_back(SurrogateResourceKind::Send);
    m.resource_tile.push_back(tile);
  }
  for (uint16_t tile = 0; tile < 4; ++tile) {
    m.resource_kind.push_back(SurrogateResourceKind::Receive);
    m.resource_tile.push_back(tile);
  }
  m.resource_load.assign(8, 0);
  m.uses = {{6, 10, 20}, {6, 0, 5}, {7, 0, 5}, {7, 0, 100}};
  m.use_begin = {0, 1, 3, 4};
  m.access_begin = {0, 0, 0, 0};
  m.horizon = {20, 5, 100};
  m.source = {0, 1, 0};
  m.predecessors.resize(3);
  m.successors.resize(3);
  SurrogateSchedule s(m);
  s.place(0, 0);
  EXPECT_EQ(s.earliest(1, 0, ChannelFit::AnyGap), 0u);
  EXPECT_EQ(s.earliest(1, 0, ChannelFit::Sequenced), 0u);
  EXPECT_EQ(s.earliest(1, 0, ChannelFit::AsBuilder), 20u);
  s.place(2, 0);
  EXPECT_EQ(s.earliest(1, 0, ChannelFit::AnyGap), 100u);
  s.remove(2, 0);
  EXPECT_EQ(s.earliest(1, 0, ChannelFit::AnyGap), 0u);
}

// Mirrored twice, a model is itself again; a schedule of the mirror read
// backwards keeps every dependency of the model.
TEST(PlacementSurrogate, AMirroredScheduleReadBackwardsKeepsTheDependencies) {
  const Fixture f(PhasePattern::Hazards);
  const SurrogateModel mirror = mirrored_model(f.model);
  const SurrogateModel again = mirrored_model(mirror);
  ASSERT_EQ(again.uses.size(), f.model.uses.size());
  for (size_t k = 0; k < f.model.uses.size(); ++k) {
    EXPECT_EQ(again.uses[k].start, f.model.uses[k].start);
    EXPECT_EQ(again.uses[k].end, f.model.uses[k].end);
  }
  SurrogateSchedule schedule(mirror);
  std::vector<uint32_t> offsets;
  const std::vector<double> keys(f.model.transfer_count(), 1.0);
  const uint32_t horizon =
      place_order(mirror, keyed_order(mirror, keys), ChannelFit::Sequenced, schedule, offsets);
  size_t edges = 0;
  for (size_t b = 0; b < f.model.transfer_count(); ++b)
    for (const SurrogateEdge& e : f.model.predecessors[b]) {
      ++edges;
      const int64_t ob = int64_t{horizon} - offsets[b] - f.model.horizon[b];
      const int64_t oa = int64_t{horizon} - offsets[e.other] - f.model.horizon[e.other];
      EXPECT_GE(ob, oa + e.lag);
    }
  EXPECT_GT(edges, 0u);
}

}  // namespace
}  // namespace vexa
