#include "explore/schedule_construction.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explore/transfer_timing.h"
#include "generator/snapshot_generator.h"
#include "testing/scheduling_fixtures.h"

namespace vexa {
namespace {

using testing_support::given;

ExchangeScheduleSnapshot generated(PhasePattern pattern) {
  GeneratorOptions options;
  options.tile_count = 24;
  options.phase_count = 1;
  options.transfers = 48;
  options.patterns = {pattern};
  options.max_words = 600;
  return generate_snapshot(options).value();
}

// A generated phase's surrogate model and its mirror.
struct Fixture {
  explicit Fixture(PhasePattern pattern)
      : snapshot(generated(pattern)),
        phase(given(snapshot.tile_count, snapshot.phases.front())),
        greedy(testing_support::greedy(phase).value()),
        model(surrogate_model(phase.problem, phase.transfers,
                              transfer_timings(greedy, phase.transfers).value())),
        mirror(mirrored_model(model)) {}
  ExchangeScheduleSnapshot snapshot;
  PreparedPhase phase;
  MaterializedSchedule greedy;
  SurrogateModel model;
  SurrogateModel mirror;
};

constexpr PhasePattern kPatterns[] = {PhasePattern::Multicast, PhasePattern::Hazards,
                                      PhasePattern::Mixed};

// True when every transfer of `order` comes after its predecessors, once each.
bool topological(const SurrogateModel& model, std::span<const size_t> order) {
  std::vector<size_t> position(model.transfer_count(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] >= position.size() || position[order[i]] != order.size()) return false;
    position[order[i]] = i;
  }
  for (size_t t = 0; t < model.transfer_count(); ++t)
    for (const SurrogateEdge& e : model.predecessors[t])
      if (position[e.other] >= position[t]) return false;
  return order.size() == model.transfer_count();
}

// Keys rank the transfers as far as the dependencies allow: the order is
// topological, and a transfer without dependencies comes before every one
// with a smaller key that it could precede.
TEST(ScheduleConstruction, KeyedOrdersAreTopologicalAndLargestFirst) {
  for (const PhasePattern pattern : kPatterns) {
    SCOPED_TRACE(std::string(phase_pattern_name(pattern)));
    const Fixture f(pattern);
    for (const StartRule rule : kStartRules) {
      const std::vector<double> keys = start_keys(f.model, rule, 0.2, 3);
      const std::vector<size_t> order = keyed_order(f.model, keys);
      EXPECT_TRUE(topological(f.model, order));
      std::vector<bool> placed(f.model.transfer_count(), false);
      for (size_t i = 0; i < order.size(); ++i) {
        placed[order[i]] = true;
        // Every transfer ready at step i has a key no larger than the one chosen.
        for (size_t t = 0; t < f.model.transfer_count(); ++t) {
          if (placed[t]) continue;
          const bool ready = std::ranges::all_of(
              f.model.predecessors[t], [&](const SurrogateEdge& e) { return placed[e.other]; });
          if (ready && i + 1 < order.size() && !placed[order[i + 1]]) {
            EXPECT_LE(keys[t], keys[order[i + 1]]);
          }
        }
      }
    }
  }
}

// Justifying never lengthens a plan, and the plan's order placed as the
// builder places it is no longer than the plan; a rebuilt neighbourhood
// replaces the plan only within its limit, and keeps both properties.
TEST(ScheduleConstruction, PlansAreNeverLongerThanTheirOrdersPlacedAsTheBuilderPlaces) {
  for (const PhasePattern pattern : kPatterns) {
    SCOPED_TRACE(std::string(phase_pattern_name(pattern)));
    const Fixture f(pattern);
    Constructor c(f.model, f.mirror);
    for (const StartRule rule : kStartRules) {
      SurrogatePlan plan = c.build(keyed_order(f.model, start_keys(f.model, rule, 0, 1)));
      const uint32_t built = plan.horizon;
      c.justify(plan, 10);
      EXPECT_LE(plan.horizon, built);
      EXPECT_TRUE(topological(f.model, plan.order));
      EXPECT_LE(c.as_builder(plan.order), plan.horizon);

      std::vector<size_t> freed;
      for (size_t t = 0; t < f.model.transfer_count(); t += 3) freed.push_back(t);
      const uint32_t before = plan.horizon;
      const std::vector<double> keys = start_keys(f.model, StartRule::Random, 1, 7);
      SurrogatePlan kept = plan;
      EXPECT_FALSE(c.rebuild(kept, freed, keys, 0));
      EXPECT_EQ(kept.horizon, before);
      EXPECT_EQ(kept.order, plan.order);
      EXPECT_TRUE(c.rebuild(plan, freed, keys, 0xFFFFFFFFu));
      EXPECT_TRUE(topological(f.model, plan.order));
      EXPECT_LE(c.as_builder(plan.order), plan.horizon);
    }
  }
}

// The start rules rank by what they say.
TEST(ScheduleConstruction, StartRulesRankByTheirKey) {
  const Fixture f(PhasePattern::Multicast);
  const std::vector<double> longest = start_keys(f.model, StartRule::LongestFirst, 0, 1);
  const std::vector<double> destinations = start_keys(f.model, StartRule::MostDestinations, 0, 1);
  for (size_t a = 0; a < f.model.transfer_count(); ++a)
    for (size_t b = 0; b < f.model.transfer_count(); ++b) {
      size_t receives_a = 0, receives_b = 0;
      uint32_t length_a = 0, length_b = 0;
      for (const SurrogateUse& u : f.model.uses_of(a)) {
        length_a = std::max(length_a, u.end - u.start);
        receives_a += f.model.resource_kind[u.resource] == SurrogateResourceKind::Receive;
      }
      for (const SurrogateUse& u : f.model.uses_of(b)) {
        length_b = std::max(length_b, u.end - u.start);
        receives_b += f.model.resource_kind[u.resource] == SurrogateResourceKind::Receive;
      }
      if (length_a > length_b) {
        EXPECT_GT(longest[a], longest[b]);
      }
      if (receives_a > receives_b) {
        EXPECT_GT(destinations[a], destinations[b]);
      }
    }
  EXPECT_EQ(start_rule_name(StartRule::LongestFirst), "restart-longest-first");
}

}  // namespace
}  // namespace vexa
