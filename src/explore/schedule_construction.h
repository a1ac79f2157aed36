#pragma once
// Schedules built on the placement surrogate instead of searched for one
// order at a time: a priority rule ranks the transfers, each is placed in
// turn at its earliest offset in a gap that keeps one sequence of them all
// (`ChannelFit::Sequenced`, which the builder reproduces), and the schedule is then
// pressed to the right and back to the left again (each pass places the
// transfers in the order the last one ended them), which closes gaps that a
// single pass leaves. A destroyed part of a schedule is rebuilt the same way.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "explore/placement_surrogate.h"

namespace vexa {

/// What ranks transfers for a constructed schedule.
enum class StartRule : uint8_t {
  /// The busiest channel among the transfer's, by its total cycles.
  TileLoad,
  /// The transfer's cycles on its channels, summed.
  Area,
  /// The longest transfer.
  LongestFirst,
  /// The most destinations.
  MostDestinations,
  /// A random order.
  Random,
};

/// Every start rule, in a fixed order.
inline constexpr StartRule kStartRules[] = {StartRule::TileLoad, StartRule::Area,
                                            StartRule::LongestFirst, StartRule::MostDestinations,
                                            StartRule::Random};

/// The rule's name as the search reports what found a schedule.
[[nodiscard]] std::string_view start_rule_name(StartRule rule);

/// Per transfer, the key of `rule` (larger first), each scaled by a factor
/// from [1, 1 + noise) drawn from `seed`.
[[nodiscard]] std::vector<double> start_keys(const SurrogateModel& model, StartRule rule,
                                             double noise, uint64_t seed);

/// The transfers by `keys`, the largest first, as far as the model's
/// dependencies allow.
[[nodiscard]] std::vector<size_t> keyed_order(const SurrogateModel& model,
                                              std::span<const double> keys);

/// A surrogate schedule: the offsets of its transfers and the order in
/// which the builder places them as here.
struct SurrogatePlan {
  std::vector<uint32_t> offsets;
  std::vector<size_t> order;
  uint32_t horizon = 0;
};

/// Schedules and scratch of one thread's constructions.
class Constructor {
 public:
  /// For `model` and its mirror (`mirrored_model(model)`), which outlive it.
  Constructor(const SurrogateModel& model, const SurrogateModel& mirror);

  /// `order` placed into any gap, then justified.
  [[nodiscard]] SurrogatePlan build(std::span<const size_t> order);

  /// Presses `plan` to the right and back to the left while that shortens it,
  /// at most `rounds` times; never longer than it was.
  void justify(SurrogatePlan& plan, size_t rounds);

  /// Frees `freed` from `plan` and places them again by `keys` (the largest
  /// first) into the gaps of the rest, then justifies the result, which
  /// replaces the plan when its horizon is at most `limit`. True when it did.
  bool rebuild(SurrogatePlan& plan, std::span<const size_t> freed, std::span<const double> keys,
               uint32_t limit);

  /// `order` placed as the phase program builder places it; its offsets
  /// and binders are then `offsets()` and `binders()`.
  [[nodiscard]] uint32_t as_builder(std::span<const size_t> order);
  /// Of the last `as_builder`.
  [[nodiscard]] std::span<const uint32_t> offsets() const { return scratch_; }
  [[nodiscard]] std::span<const uint32_t> binders() const { return binders_; }

 private:
  const SurrogateModel& model_;
  const SurrogateModel& mirror_;
  SurrogateSchedule forward_;
  SurrogateSchedule backward_;
  std::vector<uint32_t> scratch_;
  std::vector<uint32_t> binders_;
};

}  // namespace vexa
