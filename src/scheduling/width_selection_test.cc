/*
 * Checks the selection from its inputs to its log. The first tests feed single transfers to the
 * alternative search; the later ones run the full selection and mostly compare it with reference
 * runs that schedule one fixed transfer set. Those runs supply the expected horizons and several
 * error texts, so few are written down. Their own events do not count: the sink is created after
 * them or read before them.
 */
#include "scheduling/width_selection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scheduling/scheduling_options.h"
#include "support/event.h"
#include "testing/capturing_event_sink.h"
#include "testing/scheduling_fixtures.h"

namespace vexa {
namespace {

// One CPU and no listener: every run on the calling thread, as a result
// never depends on them.
constexpr SchedulingOptions kOneCpu{};

using testing_support::given;
using testing_support::pending;
using testing_support::transfer;

// Has to match the target the selection logs under, or the filter would drop its events and the
// silence test would pass for the wrong reason.
constexpr std::string_view kTarget = "vexa_codegen::exchange";
constexpr auto kPaired = ExchangeItemWidth::Paired64;

// `transfers` as phase `phase` on `tiles` tiles, scheduled with their widths.
LoweringResult<ScheduledPending> scheduled(uint16_t tiles, std::vector<PendingTransfer> transfers) {
  // The set goes straight to the scheduler, with no width selection, which makes the result usable
  // as a reference.
  const PreparedPhase phase(given(tiles, 1, std::move(transfers)));
  return phase.schedule_transfers(kOneCpu, FinishedBuilder::Kept);
}

std::vector<Event> selection_events(const CapturingEventSink& sink) {
  std::vector<Event> out;
  for (const Event& e : sink.events)
    if (e.target == kTarget) out.push_back(e);
  return out;
}

// The alternatives of a single-transfer phase on `tiles` tiles.
std::optional<PendingTransfer> alternative_of(const ExchangeScheduleTransfer& t, uint16_t tiles) {
  const std::vector<PendingTransfer> transfers = pending({1, {t}}, tiles);
  LoweringResult<std::vector<std::optional<PendingTransfer>>> alternatives =
      paired_transfer_alternatives(transfers, phase_topology(tiles).value(), tiles);
  // A refusal comes back as an empty optional; an error from the search fails the test instead.
  EXPECT_TRUE(alternatives);
  EXPECT_EQ(alternatives->size(), 1u);
  return std::move(alternatives->front());
}

// The cases vary one working base, source 0 at 0x1000 sending 128 words to the pair (2, 3) at
// 0x2000, except the last, which sends from tile 2. For example, 126 is even but too short, and
// 0x2000 and 0x2008 are both aligned but differ.
TEST(WidthSelection, TransfersWithoutAPairedAlternative) {
  // On eight tiles logical tiles 2k and 2k + 1 are pair partners; the source
  // 0 has partner 1.
  ExchangeScheduleTransfer unaligned_repeat = transfer(0, 0x1000, {{2, 0x2000}, {3, 0x2000}}, 128);
  // The first address, 0x1000, is aligned, so the refusal has to come from this second one, which
  // leaves remainder 4.
  unaligned_repeat.source_addresses.push_back(0x3004);
  // With a third tile, the pair (2, 3) would pass alone, yet tile 4 makes the whole transfer
  // unpairable.
  const std::vector<std::pair<const char*, ExchangeScheduleTransfer>> cases = {
      {"126 words", transfer(0, 0x1000, {{2, 0x2000}, {3, 0x2000}}, 126)},
      {"127 words", transfer(0, 0x1000, {{2, 0x2000}, {3, 0x2000}}, 127)},
      {"unaligned source", transfer(0, 0x1004, {{2, 0x2000}, {3, 0x2000}}, 128)},
      {"unaligned later iteration", unaligned_repeat},
      {"point-to-point", transfer(0, 0x1000, {{2, 0x2000}}, 128)},
      {"pair at two addresses", transfer(0, 0x1000, {{2, 0x2000}, {3, 0x2008}}, 128)},
      {"pair at an unaligned address", transfer(0, 0x1000, {{2, 0x2004}, {3, 0x2004}}, 128)},
      {"tiles of two pairs", transfer(0, 0x1000, {{2, 0x2000}, {4, 0x2000}}, 128)},
      {"pair with a third tile", transfer(0, 0x1000, {{2, 0x2000}, {3, 0x2000}, {4, 0x2000}}, 128)},
      // The pair (2, 3) holds the partner of source 2 (which also receives).
      {"the source's partner receives",
       transfer(2, 0x78000, {{2, 0x1000}, {3, 0x1000}, {4, 0x1000}, {5, 0x1000}}, 128)},
  };
  for (const auto& [name, t] : cases) EXPECT_FALSE(alternative_of(t, 8)) << name;
}

TEST(WidthSelection, AnAlternativeListsItsPairsInAscendingPairKeyOrder) {
  // Pair keys grow with the logical pair on these tiles: (2, 3) before (4, 5);
  // inside a pair the listed order stays.
  const ExchangeScheduleTransfer t =
      transfer(0, 0x1000, {{5, 0x2000}, {3, 0x2000}, {4, 0x2000}, {2, 0x2000}}, 256);
  const std::optional<PendingTransfer> alternative = alternative_of(t, 8);
  ASSERT_TRUE(alternative);
  // Starting from the ordinary form and changing three fields makes the comparison also prove that
  // everything else is carried over.
  PendingTransfer expected = pending({1, {t}}, 8)[0];
  expected.width = kPaired;
  expected.partner = 1;
  // Listed as 5, 3, 4, 2, the destinations split into 3, 2 and 5, 4, and the lower key goes first.
  expected.destinations = {{3, 0x2000}, {2, 0x2000}, {5, 0x2000}, {4, 0x2000}};
  EXPECT_EQ(*alternative, expected);
}

TEST(WidthSelection, ASourceWithoutPartnerFailsTheSelection) {
  // With five tiles, tile 4's pair partner is not part of the phase.
  const ExchangeScheduleProblem problem{1, {transfer(4, 0x78000, {{2, 0x1000}, {3, 0x1000}}, 128)}};
  const PreparedPhase phase(given(5, 1, pending(problem, 5), TransferWidths::Chosen));
  const LoweringResult<PhaseSchedule> selected =
      select_transfer_widths(phase, kOneCpu, FinishedBuilder::Kept);
  ASSERT_FALSE(selected);
  // The error names the source rather than its partner 5, and it ends the selection before the
  // ordinary set is tried.
  EXPECT_EQ(selected.error(), ExchangeLoweringError(ExchangeError::tile(4)));
  EXPECT_EQ(selected.error().to_string(), "logical tile 4 is out of range");

  // A transfer that fails the word-count rule never asks for the partner.
  const ExchangeScheduleProblem short_one{1,
                                          {transfer(4, 0x78000, {{2, 0x1000}, {3, 0x1000}}, 126)}};
  const PreparedPhase short_phase(given(5, 1, pending(short_one, 5), TransferWidths::Chosen));
  EXPECT_TRUE(select_transfer_widths(short_phase, kOneCpu, FinishedBuilder::Kept));
}

TEST(WidthSelection, WithoutCandidatesTheOrdinaryRunIsReturnedSilently) {
  // The two transfers are refused for different reasons: 200 words are enough, but tile 2 is
  // listed without its partner 3; the second transfer has just 20 words.
  const ExchangeScheduleProblem problem{1,
                                        {transfer(0, 0x1000, {{2, 0x2000}}, 200),
                                         transfer(3, 0x1000, {{2, 0x3000}, {4, 0x100}}, 20)}};
  const std::vector<PendingTransfer> transfers = pending(problem, 6);
  const PreparedPhase phase(given(6, 1, transfers, TransferWidths::Chosen));
  CapturingEventSink sink;
  const LoweringResult<PhaseSchedule> selected =
      select_transfer_widths(phase, kOneCpu, FinishedBuilder::Kept);
  ASSERT_TRUE(selected);
  EXPECT_TRUE(selection_events(sink).empty());
  // Runs after the event check, so nothing it emits can disturb that check.
  const ScheduledPending ordinary = scheduled(6, transfers).value();
  // Compares addresses, not contents: the ordinary result refers to the caller's phase and owns
  // none.
  EXPECT_EQ(&selected->phase(), &phase);
  EXPECT_FALSE(selected->rebuilt);
  EXPECT_EQ(selected->scheduled.schedule.order, ordinary.schedule.order);
  EXPECT_EQ(selected->scheduled.schedule.horizon, ordinary.schedule.horizon);
}

TEST(WidthSelection, TheStrictlyShorterVariantWins) {
  struct Case {
    const char* name;
    ExchangeScheduleProblem problem;
    bool use_paired;
  };
  // In both problems exactly one transfer can pair: 0 to (2, 3) with 128 words in the first, 2 to
  // (4, 5) with 178 words, or 89 items, in the second. The others have a single destination.
  const std::vector<Case> cases = {
      {"equal horizons",
       {1,
        {transfer(3, 0x78030, {{5, 0x100}}, 168), transfer(6, 0x78ca0, {{0, 0x100}}, 34),
         transfer(7, 0x789f0, {{0, 0x188}}, 12),
         transfer(0, 0x78498, {{2, 0x100}, {3, 0x100}}, 128)}},
       false},
      {"paired shorter",
       {1,
        {transfer(2, 0x78b40, {{3, 0x100}}, 138), transfer(0, 0x78778, {{5, 0x100}}, 126),
         transfer(2, 0x78ed8, {{4, 0x2f8}, {5, 0x2f8}}, 178),
         transfer(6, 0x780e8, {{4, 0x5c0}}, 85)}},
       true},
  };
  const Topology topology = phase_topology(8).value();
  for (const Case& c : cases) {
    const std::vector<PendingTransfer> transfers = pending(c.problem, 8);
    const std::vector<std::optional<PendingTransfer>> alternatives =
        paired_transfer_alternatives(transfers, topology, 8).value();
    std::vector<PendingTransfer> paired_set;
    for (size_t i = 0; i < transfers.size(); ++i)
      paired_set.push_back(alternatives[i] ? *alternatives[i] : transfers[i]);
    const uint32_t ordinary = scheduled(8, transfers).value().schedule.horizon;
    const uint32_t paired = scheduled(8, paired_set).value().schedule.horizon;
    // Guards the test data: the first case must be an exact tie, since a longer paired schedule
    // would not exercise the tie rule, and the second must be strictly shorter.
    ASSERT_EQ(paired < ordinary, c.use_paired) << c.name;
    ASSERT_EQ(paired == ordinary, !c.use_paired) << c.name;

    // Phase 9 differs from the 1 of the reference runs, so the logged number must come from this
    // phase.
    const PreparedPhase phase(given(8, 9, transfers, TransferWidths::Chosen));
    CapturingEventSink sink;
    const LoweringResult<PhaseSchedule> selected =
        select_transfer_widths(phase, kOneCpu, FinishedBuilder::Kept);
    ASSERT_TRUE(selected) << c.name;
    EXPECT_EQ(selected->phase().transfers, c.use_paired ? paired_set : transfers) << c.name;
    EXPECT_EQ(selected->rebuilt != nullptr, c.use_paired) << c.name;
    // The paired set is prepared on the ordinary set's topology.
    EXPECT_EQ(selected->phase().shared_topology, phase.shared_topology) << c.name;
    EXPECT_EQ(selected->scheduled.schedule.horizon, std::min(ordinary, paired)) << c.name;
    const std::vector<Event> events = selection_events(sink);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, EventLevel::Info);
    EXPECT_EQ(events[0].message, "compared ordinary and paired exchange schedules");
    EXPECT_EQ(events[0].fields,
              (std::vector<EventField>{{"phase", "9"},
                                       {"candidates", "1"},
                                       {"ordinary_horizon", std::to_string(ordinary)},
                                       {"paired_horizon", std::to_string(paired)},
                                       {"use_paired", c.use_paired ? "true" : "false"}}))
        << c.name;
  }
}

// A transfer from tile 0 to the pair (2, 3) that the snapshot rules would not
// admit but the selection takes as it comes.
PendingTransfer crafted(uint32_t source_address, uint32_t destination_address, uint32_t words) {
  // The width keeps its default, which has to be Word32 for the selection to consider pairing.
  PendingTransfer t;
  t.source = 0;
  t.source_addresses = {source_address};
  t.destinations = {{2, destination_address}, {3, destination_address}};
  t.words = words;
  t.refresh_source_elements();
  return t;
}

TEST(WidthSelection, AVariantThatCannotBeEncodedIsLoggedAndTheOtherUsed) {
  // Schedules one transfer alone on four tiles and takes its error text, so the expectations
  // follow the scheduler's own wording.
  auto error_of = [&](const PendingTransfer& t) {
    const LoweringResult<ScheduledPending> run = scheduled(4, {t});
    EXPECT_FALSE(run);
    return run ? std::string() : run.error().to_string();
  };

  // An ordinary send cannot address 0x100000; a paired send counts the
  // address in 64-bit items and can.
  {
    // 0x100000 is a multiple of 8 and 128 words is the smallest accepted count, so the transfer is
    // a candidate although its ordinary form fails.
    const PendingTransfer t = crafted(0x100000, 0x2000, 128);
    const std::string ordinary_error = error_of(t);
    const PreparedPhase phase(given(4, 5, {t}, TransferWidths::Chosen));
    CapturingEventSink sink;
    const LoweringResult<PhaseSchedule> selected =
        select_transfer_widths(phase, kOneCpu, FinishedBuilder::Kept);
    ASSERT_TRUE(selected) << selected.error().to_string();
    EXPECT_EQ(selected->phase().transfers.at(0).width, kPaired);
    const std::vector<Event> events = selection_events(sink);
    // With one failed run there are no two horizons to compare, so the failure is the single
    // event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, EventLevel::Debug);
    EXPECT_EQ(events[0].message, "ordinary exchange candidate is not encodable");
    EXPECT_EQ(events[0].fields,
              (std::vector<EventField>{{"phase", "5"}, {"error", ordinary_error}}));
  }

  // Both fail: 5000 ordinary words are too many for one send, and 2500 paired
  // items cannot land beyond the receive pointer's range. The ordinary error
  // is returned, the paired one logged.
  {
    // 0x100008 is a multiple of 8 and 5000 is even, so the transfer passes the pairing rules and
    // fails later, in scheduling.
    const PendingTransfer t = crafted(0x1000, 0x100008, 5000);
    const std::string ordinary_error = error_of(t);
    // Tiles 2 and 3 already form one group in list order, so changing width and partner reproduces
    // the alternative the selection builds.
    PendingTransfer paired = t;
    paired.width = kPaired;
    paired.partner = 1;
    const std::string paired_error = error_of(paired);
    // With equal texts the checks below could not tell the returned error from the logged one.
    ASSERT_NE(ordinary_error, paired_error);
    const PreparedPhase phase(given(4, 5, {t}, TransferWidths::Chosen));
    CapturingEventSink sink;
    const LoweringResult<PhaseSchedule> selected =
        select_transfer_widths(phase, kOneCpu, FinishedBuilder::Kept);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().to_string(), ordinary_error);
    const std::vector<Event> events = selection_events(sink);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, EventLevel::Debug);
    EXPECT_EQ(events[0].message, "paired exchange candidate is not encodable");
    EXPECT_EQ(events[0].fields, (std::vector<EventField>{{"phase", "5"}, {"error", paired_error}}));
  }
}

}  // namespace
}  // namespace vexa
