/*
 * Checks the phase pipeline from the tile count check to the finished per-tile programs, on small
 * hand-written phases and on golden snapshots. Most tests reach one result by two routes, such as
 * one CPU against two, a kept builder against a released one, or the whole pipeline against its
 * steps called by hand, and require equal outcomes. The retry is also driven alone, with a fake
 * attempt that returns chosen errors, so that its order of calls and its stopping can be observed.
 * Log events are read through a sink that has to be alive while the code under test runs.
 */
#include "scheduling/pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fabric/c600.h"
#include "fabric/decoder.h"
#include "fabric/instruction.h"
#include "result/schedule_validation.h"
#include "scheduling/alignment_retry.h"
#include "scheduling/prepared_phase.h"
#include "scheduling/scheduling_options.h"
#include "support/event.h"
#include "testing/capturing_event_sink.h"
#include "testing/scheduling_fixtures.h"

namespace vexa {
namespace {

// One CPU and no listener: every run on the calling thread, as a result
// never depends on them.
constexpr SchedulingOptions kOneCpu{};
// Two CPUs, with a sink listening: the retry is still run after the deferred
// run, so that the events come in order.
constexpr SchedulingOptions kListened{.cpus = 2, .events = EventListener::Present};

using testing_support::given;
using testing_support::golden_snapshot;
using testing_support::transfer;

// Events of other targets may reach the same sink, so counts and order are only asserted on events
// that carry this target.
constexpr std::string_view kTarget = "vexa_codegen::exchange";

// Copies the matching events in the order the sink recorded them, which lets a test tell the start
// event from the finish event by index.
std::vector<Event> pipeline_events(const CapturingEventSink& sink) {
  std::vector<Event> out;
  for (const Event& e : sink.events)
    if (e.target == kTarget) out.push_back(e);
  return out;
}

// Gives the names in field order without the values, for events where a value such as an elapsed
// time differs from run to run.
std::vector<std::string> field_names(const Event& e) {
  std::vector<std::string> names;
  for (const EventField& f : e.fields) names.push_back(f.name);
  return names;
}

// Schedules the phase and checks the result as the driver does: the
// independent validation, every program decoding, and the record's shape.
void expect_valid_result(uint16_t tiles, const ExchangeScheduleProblem& problem, const char* name) {
  // One CPU keeps the whole run on the calling thread. The two-CPU path is compared with this one
  // in a test of its own.
  const LoweringResult<PhysicalExchangePhase> result =
      schedule_exchange_problem(tiles, problem, kOneCpu);
  // A fatal assertion returns from this helper only, so the calling test goes on with its next
  // case. The name in each message is what tells the cases apart.
  ASSERT_TRUE(result) << name << ": " << result.error().to_string();
  // The validation gets the problem again and not the prepared phase, so it judges the result
  // against the input and not against what the scheduler derived from it.
  const LoweringResult<void> valid = validate_exchange_schedule(tiles, problem, *result);
  EXPECT_TRUE(valid) << name << ": " << valid.error().to_string();
  EXPECT_EQ(result->phase, problem.phase) << name;
  EXPECT_FALSE(result->reused) << name;
  // These lists are indexed by tile and must cover idle tiles too. A list sized by the tiles in
  // use would make the indexing below read past its end.
  for (const size_t size :
       {result->active.size(), result->programs.size(), result->incoming_bases.size(),
        result->tile_horizons.size(), result->activities.size(), result->repeat_patches.size()})
    EXPECT_EQ(size, tiles) << name;
  for (size_t tile = 0; tile < tiles; ++tile) {
    // Decoding goes from the encoded words back to a horizon, so the comparison below ties the
    // words themselves to the horizon the result reports for that tile.
    const ExchangeResult<PlanProgramDiagnostic> decoded =
        diagnose_plan_program(result->programs[tile], std::nullopt);
    ASSERT_TRUE(decoded) << name << " tile " << tile << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded->horizon, result->tile_horizons[tile]) << name << " tile " << tile;
    EXPECT_TRUE(result->repeat_patches[tile].empty()) << name;
    // An idle tile still has a program to run: the lone return word that `PreparedPhase::finish`
    // puts in when the builder gave none.
    if (!result->active[tile]) {
      EXPECT_EQ(result->programs[tile], std::vector<uint32_t>{kReturnWord}) << name;
      EXPECT_TRUE(result->activities[tile].empty()) << name;
    }
  }
  // The phase lasts as long as its slowest tile. Dereferencing the maximum needs at least one
  // tile, which holds because a count of 0 has already failed the first assertion.
  EXPECT_EQ(result->horizon,
            *std::max_element(result->tile_horizons.begin(), result->tile_horizons.end()))
      << name;
}

// The bounds are tested from both sides: 0 and 1473 are refused, 1472 is scheduled. The phase has
// no transfers, so nothing but the tile count can be at fault.
TEST(Pipeline, TileCountMustLieInTheC600Layout) {
  const ExchangeScheduleProblem empty{1, {}};
  for (const uint16_t tiles : {uint16_t{0}, uint16_t{1473}}) {
    const LoweringResult<PhysicalExchangePhase> result =
        schedule_exchange_problem(tiles, empty, kOneCpu);
    // The message is compared in full, so rewording it in `phase_topology` has to be matched here.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              ExchangeLoweringError::invalid_snapshot("tile count " + std::to_string(tiles) +
                                                      " is outside the C600 topology"));
  }
  // The whole layout, with one transfer between its first and last tile.
  expect_valid_result(1472, {1, {transfer(0, 0x100, {{1471, 0x200}}, 16)}}, "1472 tiles");
}

// Looks at tile 4 in three phases. Alone, it receives once, from a transfer with one destination,
// and its base is that address, 0x1000. With a second transfer also arriving, or with only a
// multicast arriving, no single address stands out and the base is 0.
TEST(Pipeline, IncomingBasesFollowTheOnlyPointToPointReceive) {
  struct Case {
    const char* name;
    ExchangeScheduleProblem problem;
    uint32_t base;
  };
  const std::vector<Case> cases = {
      {"alone", {1, {transfer(0, 0x100, {{4, 0x1000}}, 8)}}, 0x1000},
      {"shared",
       {1,
        {transfer(0, 0x100, {{4, 0x1000}}, 8), transfer(1, 0x100, {{4, 0x2000}, {5, 0x100}}, 8)}},
       0},
      {"multicast only", {1, {transfer(0, 0x100, {{4, 0x1000}, {5, 0x1000}}, 8)}}, 0},
  };
  for (const Case& c : cases) {
    // Six tiles are enough for the highest one used, tile 5, and leave tiles 2 and 3 idle.
    const LoweringResult<PhysicalExchangePhase> result =
        schedule_exchange_problem(6, c.problem, kOneCpu);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->incoming_bases[4], c.base) << c.name;
    // Computes the configuration straight from the transfers as well. `finish` copies the bases
    // into the result unchanged, so the two must agree for every tile and not just for tile 4.
    const ReceiveConfiguration receive =
        receive_configuration(testing_support::pending(c.problem, 6), 6).value();
    EXPECT_EQ(receive.incoming_bases, result->incoming_bases) << c.name;
  }
}

// A multicast counts once at each of its destinations. Tile 1 is reached by the first and second
// transfers and tile 3 by the second and third, so both count 2. Tile 2 is reached once, by the
// last.
TEST(Pipeline, ReceiveConfigurationCountsDestinationsPerTile) {
  const std::vector<PendingTransfer> transfers = testing_support::pending(
      {1,
       {transfer(0, 0x100, {{1, 0x1000}}, 8), transfer(2, 0x100, {{1, 0x2000}, {3, 0x40}}, 8),
        transfer(1, 0x100, {{3, 0x80}}, 8), transfer(0, 0x200, {{2, 0x300}}, 4)}},
      5);
  const ReceiveConfiguration receive = receive_configuration(transfers, 5).value();
  EXPECT_EQ(receive.incoming_counts, (std::vector<uint64_t>{0, 2, 1, 2, 0}));
  // Tile 2 alone has a base, 0x300, as its only receive is point-to-point. Tiles 1 and 3 receive
  // twice and stay at 0, just as the tiles that receive nothing do.
  EXPECT_EQ(receive.incoming_bases, (std::vector<uint32_t>{0, 0, 0x300, 0, 0}));

  // A destination beyond the tile count is refused.
  std::vector<PendingTransfer> beyond = transfers;
  // With five tiles the valid indexes are 0 to 4, so 5 is the nearest one out of range. The
  // refusal comes back as an error here, whereas `prepare_phase` checks its transfers first and
  // treats a refusal at this point as a broken invariant.
  beyond[2].destinations[0].tile = 5;
  EXPECT_EQ(receive_configuration(beyond, 5).error(), ExchangeLoweringError::invalid_destination());
}

// Replaces the real scheduling with a fake attempt that records how it was called. A deferred
// failure other than instruction alignment has to be returned as it is, without a second attempt,
// and the event setting changes only what is logged, never how many attempts are made.
TEST(Pipeline, OnlyTheAlignmentFailureIsRetriedAndOnlyOnce) {
  struct Case {
    const char* name;
    std::optional<ExchangeLoweringError> deferred_error;  // none: the first attempt succeeds
    AlignmentRetryEvents events;
    std::vector<bool> calls;  // the `incremental` argument of each attempt
    size_t event_count;
  };
  // Built from the fabric error, as an attempt would pass it on. The retry has to recognise the
  // alignment failure inside the lowering error.
  const ExchangeLoweringError alignment(ExchangeError::instruction_alignment());
  const std::vector<Case> cases = {
      {"encodes", std::nullopt, AlignmentRetryEvents::Reported, {false}, 0},
      {"another encoding failure",
       ExchangeError::schedule("sender payload overflow"),
       AlignmentRetryEvents::Reported,
       {false},
       0},
      {"a scheduling failure",
       ExchangeLoweringError::overflow(),
       AlignmentRetryEvents::Reported,
       {false},
       0},
      {"alignment, reported", alignment, AlignmentRetryEvents::Reported, {false, true}, 2},
      {"alignment, quiet", alignment, AlignmentRetryEvents::Quiet, {false, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is not handed to any call: it records because it exists during the run. A new one
    // for each case starts the event count from zero.
    CapturingEventSink sink;
    std::vector<bool> calls;
    // The sequential start lets the fake attempt write to a plain vector, since both attempts then
    // run one after the other.
    const LoweringResult<TrialSchedule> result = materialize_with_alignment_retry(
        [&](EncodingValidation validation,
            const std::stop_token&) -> std::optional<LoweringResult<TrialSchedule>> {
          calls.push_back(validation == EncodingValidation::Incremental);
          // A retry always succeeds here, so every failure seen is the first.
          if (validation == EncodingValidation::Deferred && c.deferred_error)
            return std::unexpected(*c.deferred_error);
          // An empty schedule over two tiles, without finished programs, is enough: the test asks
          // only whether an outcome exists.
          return TrialSchedule{MaterializedSchedule(2, {}), std::nullopt};
        },
        7, c.events, RetryStart::Sequential);
    // Compares order as well as number: {false, true} means deferred first, then incremental.
    EXPECT_EQ(calls, c.calls);
    const bool retried = c.calls.size() == 2;
    // With no deferred error the first attempt is the result. With one, success can only come from
    // the second attempt, so it depends on whether the case expects two calls.
    EXPECT_EQ(result.has_value(), !c.deferred_error || retried);
    if (!result) {
      EXPECT_EQ(result.error(), *c.deferred_error);
    }
    EXPECT_EQ(pipeline_events(sink).size(), c.event_count);
  }
}

// Runs each case twice, with the retry after the deferred run and with it started ahead on another
// core. The outcome must be the same both ways. What differs is that a retry started ahead runs
// even when it turns out not to be wanted, and must then be told to stop.
TEST(Pipeline, ARetryStartedAheadGivesTheSameResultAndIsStoppedWhenNotWanted) {
  struct Case {
    const char* name;
    std::optional<ExchangeLoweringError> deferred_error;     // none: it encodes
    std::optional<ExchangeLoweringError> incremental_error;  // none: it encodes
    bool retried;  // the incremental run's outcome is the result
  };
  const ExchangeLoweringError alignment(ExchangeError::instruction_alignment());
  // The last case shows which error wins when both runs fail. The alignment failure only triggers
  // the retry, so the error of the retry is the one returned.
  const std::vector<Case> cases = {
      {"encodes", std::nullopt, std::nullopt, false},
      {"a scheduling failure", ExchangeLoweringError::overflow(), std::nullopt, false},
      {"alignment, the retry encodes", alignment, std::nullopt, true},
      {"alignment, the retry fails", alignment,
       ExchangeLoweringError(ExchangeError::validation_budget_exceeded()), true},
  };
  // The deferred schedule has two tiles and the incremental one three, so
  // the result tells which run it came from.
  constexpr size_t kDeferredTiles = 2, kIncrementalTiles = 3;
  // Four cases and two ways to start make eight runs, each with fresh counters and a fresh sink.
  for (const Case& c : cases) {
    for (const RetryStart start : {RetryStart::Sequential, RetryStart::SecondCore}) {
      SCOPED_TRACE(std::string(c.name) + (start == RetryStart::SecondCore ? ", ahead" : ", after"));
      CapturingEventSink sink;
      // Atomic because a retry started ahead runs the attempt on another thread while the deferred
      // attempt runs.
      std::atomic<int> incremental_runs = 0;
      std::atomic<bool> stopped = false;
      // Tiles of each schedule handed to the work beside the encoding.
      std::vector<size_t> beside_tiles;
      const LoweringResult<TrialSchedule> result = materialize_with_alignment_retry(
          [&](EncodingValidation validation,
              const std::stop_token& stop) -> std::optional<LoweringResult<TrialSchedule>> {
            if (validation == EncodingValidation::Deferred) {
              // The deferred attempt never looks at the stop token. Only the incremental one can
              // become unwanted while it is running.
              if (c.deferred_error) return std::unexpected(*c.deferred_error);
              return TrialSchedule{MaterializedSchedule(kDeferredTiles, {}), std::nullopt};
            }
            // Counted before the wait below, so a run that is stopped later still counts as
            // started.
            ++incremental_runs;
            // Ten thousand waits of one millisecond give a missing stop at least ten seconds to
            // show. After that the attempt returns a schedule, `stopped` stays false and the check
            // on it fails.
            if (!c.retried) {
              // Not wanted: it runs until it is stopped (bounded, so that a
              // missing stop fails the test instead of hanging it).
              for (int i = 0; i < 10000 && !stop.stop_requested(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              if (stop.stop_requested()) {
                stopped = true;
                // An empty optional means that the attempt was stopped and has no outcome, which
                // is different from an attempt that ended in an error.
                return std::nullopt;
              }
            }
            if (c.incremental_error) return std::unexpected(*c.incremental_error);
            return TrialSchedule{MaterializedSchedule(kIncrementalTiles, {}), std::nullopt};
          },
          7, AlignmentRetryEvents::Reported, start,
          BesideEncoding{[&](const MaterializedSchedule& retried) {
            // Records the size of the schedule that was passed in, 3 for the incremental run,
            // which is enough to recognise a deferred schedule handed over by mistake.
            beside_tiles.push_back(retried.tile_ready.size());
          }});

      // For the scheduling failure this is the deferred overflow, even though the incremental run
      // of that case would have succeeded.
      const std::optional<ExchangeLoweringError>& expected_error =
          c.retried ? c.incremental_error : c.deferred_error;
      // Stops here on a mismatch, as the branches below read either the value or the error and
      // each needs the right one to be present.
      ASSERT_EQ(result.has_value(), !expected_error);
      if (result) {
        EXPECT_EQ(result->schedule.builder.tiles().size(),
                  c.retried ? kIncrementalTiles : kDeferredTiles);
      } else {
        EXPECT_EQ(result.error(), *expected_error);
      }
      const bool ahead = start == RetryStart::SecondCore;
      // Started ahead, the incremental run happens in every case. Started after, it happens only
      // when the deferred run failed on alignment, so "encodes" counts 0 and "alignment, the retry
      // fails" counts 1.
      EXPECT_EQ(incremental_runs, ahead || c.retried ? 1 : 0);
      // Reading the flag here relies on the call not returning before the second run has ended.
      // The lambda's captured locals need the same, as they go away at the end of the loop body.
      EXPECT_EQ(stopped, ahead && !c.retried);
      // A retry that fails logs two events as well, while a retry that was started ahead and then
      // dropped logs none.
      EXPECT_EQ(pipeline_events(sink).size(), c.retried ? 2u : 0u);
      // Only a retried schedule from the run started ahead, once at most,
      // and only while its programs may still be encoding.
      if (!ahead || !c.retried || c.incremental_error) {
        EXPECT_TRUE(beside_tiles.empty());
      } else {
        // No call at all is also correct: whether the work beside the encoding gets its turn
        // depends on timing, so a minimum of one would make the test flaky.
        EXPECT_LE(beside_tiles.size(), 1u);
        for (const size_t tiles : beside_tiles) EXPECT_EQ(tiles, kIncrementalTiles);
      }
    }
  }
}

// Schedules one large phase with one CPU and with two. The second CPU may change which thread does
// the work and when, but not the dependency model, the rows or the finished result.
TEST(Pipeline, APhaseWithinTheRetryLimitsGetsOneResultWhateverItIsGranted) {
  // Three rounds over every tile: each sends to a tile one, two or three
  // further on, from and to an address of its round.
  ExchangeScheduleProblem problem{1, {}};
  // When k equals the tile count, the round is 1, the source is 0 and the destination is 2, with
  // addresses 0x1100 and 0x8100. The address step for each round keeps the transfers of one tile
  // apart.
  for (uint32_t k = 0; k < kRetryAheadMinTransfers; ++k) {
    const uint32_t round = k / kC600TileCount;
    const auto source = static_cast<uint16_t>(k % kC600TileCount);
    // The remainder wraps the last tiles round to the first ones, so the last tile sends to tile 0
    // in round 0 and every destination stays within the layout.
    const auto destination = static_cast<uint16_t>((source + 1 + round) % kC600TileCount);
    problem.transfers.push_back(
        transfer(source, 0x1000 + round * 0x100, {{destination, 0x8000 + round * 0x100}}, 8));
  }
  const std::vector<PendingTransfer> transfers = testing_support::pending(problem, kC600TileCount);
  constexpr SchedulingOptions kTwoCpus{.cpus = 2};
  // Both starts are asserted because the comparisons below prove something only if the two option
  // sets really take different paths.
  ASSERT_EQ(retry_start(transfers, kTwoCpus), RetryStart::SecondCore);
  ASSERT_EQ(retry_start(transfers, kOneCpu), RetryStart::Sequential);

  // Prepared with two CPUs, the rows are routed on the second core while the
  // dependency model is derived: the same model and rows.
  const LoweringResult<PreparedPhase> one =
      prepare_phase(kC600TileCount, problem, TransferWidths::AsGiven, kOneCpu);
  const LoweringResult<PreparedPhase> two =
      prepare_phase(kC600TileCount, problem, TransferWidths::AsGiven, kTwoCpus);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(two->problem.predecessors, one->problem.predecessors);
  EXPECT_EQ(two->problem.successors, one->problem.successors);
  // The model was derived from the vector before it moved into the phase. Equal data pointers show
  // that the move kept the buffer and that the view is still of the phase's own transfers.
  EXPECT_EQ(two->problem.transfers.data(), two->transfers.data());
  for (size_t t = 0; t < transfers.size(); ++t) {
    const std::optional<TableRows> a = one->rows.find(t);
    const std::optional<TableRows> b = two->rows.find(t);
    // Both lookups must succeed before the rows are read, since dereferencing an empty optional is
    // undefined.
    ASSERT_TRUE(a && b) << t;
    EXPECT_EQ(b->rows.sender_row, a->rows.sender_row) << t;
    EXPECT_TRUE(std::ranges::equal(b->rows.receiver_rows, a->rows.receiver_rows)) << t;
    EXPECT_EQ(b->partner, a->partner) << t;
  }

  // Schedules from the problem again, so these two runs do not share the phases prepared above.
  const LoweringResult<PhysicalExchangePhase> after =
      schedule_exchange_problem(kC600TileCount, problem, kOneCpu);
  const LoweringResult<PhysicalExchangePhase> ahead =
      schedule_exchange_problem(kC600TileCount, problem, kTwoCpus);
  ASSERT_TRUE(after) << after.error().to_string();
  ASSERT_TRUE(ahead) << ahead.error().to_string();
  // Compares the whole result record, programs included. Agreement alone could still mean that
  // both are wrong, hence the validation after it.
  EXPECT_EQ(*ahead, *after);
  EXPECT_TRUE(validate_exchange_schedule(kC600TileCount, problem, *ahead));
}

// Uses the real greedy scheduling on a phase whose deferred schedule fails on alignment. A retry
// started ahead comes back with its programs already encoded, while a sequential one leaves that
// to the caller, and both have to end in the same words.
TEST(Pipeline, ARetryStartedAheadFinishesItsOwnPrograms) {
  const ExchangeScheduleSnapshot snapshot = golden_snapshot("g7-alignment-retry.json");
  const PreparedPhase phase(given(snapshot.tile_count, snapshot.phases.at(0)));
  // The retry calls this from two threads when it starts ahead. Both attempts read the one phase,
  // which is complete before either of them starts.
  const auto trial = [&](EncodingValidation validation, const std::stop_token& stop) {
    return greedy_trial_schedule(phase.inputs(), validation, stop);
  };
  // The deferred schedule of this phase breaks the alignment rule.
  const std::optional<LoweringResult<TrialSchedule>> deferred =
      trial(EncodingValidation::Deferred, std::stop_token());
  // Two layers are checked: the outer optional is filled because nothing asked this run to stop,
  // and the result inside it is an error.
  ASSERT_TRUE(deferred.has_value());
  ASSERT_FALSE(*deferred);
  EXPECT_TRUE(deferred->error().is_instruction_alignment());

  // What the work beside the encoding saw of the schedule, when it ran.
  std::vector<std::vector<size_t>> seen;
  // Copies the order, because the schedule passed in is only a reference for the length of the
  // call.
  const BesideEncoding beside{
      [&](const MaterializedSchedule& retried) { seen.push_back(retried.order); },
      FinishedBuilder::Released};
  // The 31 is the number of transfers, which the retry puts into its events. In quiet mode it does
  // not show.
  LoweringResult<TrialSchedule> ahead = materialize_with_alignment_retry(
      trial, 31, AlignmentRetryEvents::Quiet, RetryStart::SecondCore, beside);
  LoweringResult<TrialSchedule> after = materialize_with_alignment_retry(
      trial, 31, AlignmentRetryEvents::Quiet, RetryStart::Sequential, beside);
  ASSERT_TRUE(ahead && after);
  EXPECT_EQ(ahead->schedule.order, after->schedule.order);
  // The work beside the encoding may not run at all, so the list may be empty. If it did run, it
  // must have seen the order that the sequential retry arrives at.
  ASSERT_LE(seen.size(), 1u);
  for (const std::vector<size_t>& order : seen) EXPECT_EQ(order, after->schedule.order);
  // Released by the second core once encoded.
  EXPECT_TRUE(ahead->schedule.builder.tiles().empty());
  // Nothing has encoded the sequential schedule yet, so its builder is still whole although a
  // release was asked for, and the programs to compare with can be finished from it here.
  EXPECT_FALSE(after->finished);
  ASSERT_TRUE(ahead->finished);
  const ExchangeResult<FinishedPhase> finished = after->schedule.builder.finish();
  ASSERT_TRUE(finished);
  EXPECT_EQ(ahead->finished->programs, finished->programs);
  EXPECT_EQ(ahead->finished->tile_horizons, finished->tile_horizons);
}

// Calls `check(phase, problem)` for every phase of the golden snapshots whose
// greedy schedules keep a trial encoding, keep none, or need the alignment
// retry (which leaves none), under a trace naming the snapshot and phase.
template <class Check>
void for_each_trial_kind_phase(Check&& check) {
  // Each name stands for a snapshot that contributes phases to the mix. A test that counts kinds
  // of phase, such as the one for kept schedules, fails if this list no longer covers them.
  for (const char* name :
       {"g1-small-mixed.json", "g5-point-to-point.json", "g7-alignment-retry.json"}) {
    const ExchangeScheduleSnapshot snapshot = golden_snapshot(name);
    for (const ExchangeScheduleProblem& problem : snapshot.phases) {
      SCOPED_TRACE(std::string(name) + " phase " + std::to_string(problem.phase));
      // The phase is a temporary that ends with this call, so the check must not hold on to it. A
      // fatal assertion within the check leaves that call only, and the loop goes on to the next
      // phase.
      check(PreparedPhase(given(snapshot.tile_count, problem)), problem);
    }
  }
}

// Finished programs may be attached to a result only if they belong to the schedule that is
// returned. If the search replaced the greedy schedule, or the greedy one did not encode, the
// programs must be absent.
TEST(Pipeline, AKeptGreedyScheduleIsFinishedOnlyByItsTrial) {
  size_t kept = 0, not_kept = 0;
  for_each_trial_kind_phase([&](const PreparedPhase& phase, const ExchangeScheduleProblem&) {
    LoweringResult<ScheduledPending> scheduled =
        phase.schedule_transfers(kOneCpu, FinishedBuilder::Kept);
    ASSERT_TRUE(scheduled) << scheduled.error().to_string();
    // The trial is of the deferred greedy schedule: kept only when that
    // schedule encoded and the search kept it.
    const LoweringResult<MaterializedSchedule> deferred =
        testing_support::greedy(phase, EncodingValidation::Deferred);
    ASSERT_TRUE(deferred);
    // Encodes the deferred schedule on its own to learn whether the trial inside
    // `schedule_transfers` could have succeeded.
    const bool greedy_encodes = deferred->builder.finish().has_value();
    EXPECT_EQ(scheduled->finished.has_value(),
              greedy_encodes && scheduled->strategy == ScheduleStrategy::FullDuplex);
    ++(scheduled->finished ? kept : not_kept);
    if (!scheduled->finished) return;
    // The builder was kept, so it can be finished once more, and the second encoding has to match
    // the programs the trial left behind.
    const ExchangeResult<FinishedPhase> again = scheduled->schedule.builder.finish();
    ASSERT_TRUE(again);
    EXPECT_EQ(scheduled->finished->programs, again->programs);
    EXPECT_EQ(scheduled->finished->tile_horizons, again->tile_horizons);
    EXPECT_EQ(scheduled->finished->horizon, again->horizon);
  });
  // Both kinds of phase are among the examples.
  EXPECT_GT(kept, 0u);
  // With only one kind of phase, the equality above could pass with a constant on both sides.
  EXPECT_GT(not_kept, 0u);
}

// Releasing gives up the builder once the programs are encoded, so it may change what is left to
// encode with, but nothing else about the schedule.
TEST(Pipeline, AReleasedBuilderLeavesTheSameScheduleAndPrograms) {
  for_each_trial_kind_phase([](const PreparedPhase& phase, const ExchangeScheduleProblem&) {
    LoweringResult<ScheduledPending> kept =
        phase.schedule_transfers(kOneCpu, FinishedBuilder::Kept);
    LoweringResult<ScheduledPending> released =
        phase.schedule_transfers(kOneCpu, FinishedBuilder::Released);
    ASSERT_TRUE(kept && released);
    EXPECT_TRUE(released->schedule.builder.tiles().empty());
    // A released schedule must arrive finished: with an empty builder nothing could be encoded
    // later. The kept one may still be unfinished, in which case `finish` encodes it.
    ASSERT_TRUE(released->finished);
    EXPECT_EQ(released->schedule.order, kept->schedule.order);
    EXPECT_EQ(released->schedule.placements, kept->schedule.placements);
    // Activities are worked out from the schedule and the transfers, and have to come out the same
    // after the builder has been emptied.
    EXPECT_EQ(released->schedule.activities(phase.transfers),
              kept->schedule.activities(phase.transfers));
    EXPECT_EQ(released->schedule.horizon, kept->schedule.horizon);
    EXPECT_EQ(released->strategy, kept->strategy);
    // `finish` takes its argument apart, so every comparison of the two schedules has to come
    // before this line.
    const LoweringResult<ScheduledPhase> from_kept = phase.finish(std::move(*kept));
    const LoweringResult<ScheduledPhase> from_released = phase.finish(std::move(*released));
    ASSERT_TRUE(from_kept && from_released);
    EXPECT_EQ(from_released->result, from_kept->result);
  });
}

// Two tiles and one transfer are enough for a trial that encodes. The test then plants a program
// that no encoding would give, to see which one is reported.
TEST(Pipeline, FinishingReportsTheKeptPrograms) {
  const PreparedPhase phase(given(2, {7, {transfer(0, 0x1000, {{1, 0x2000}}, 10)}}));
  LoweringResult<ScheduledPending> scheduled =
      phase.schedule_transfers(kOneCpu, FinishedBuilder::Kept);
  ASSERT_TRUE(scheduled);
  ASSERT_TRUE(scheduled->finished);
  // Kept programs are not finished again: a changed copy is what is reported.
  scheduled->finished->programs[1] = std::vector<uint32_t>{kReturnWord, kReturnWord};
  // Only the words of tile 1 were changed. The finished horizon still matches the schedule, so the
  // horizon check in `finish` lets the phase through.
  const LoweringResult<ScheduledPhase> finished = phase.finish(std::move(*scheduled));
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->result.programs[1], (std::vector<uint32_t>{kReturnWord, kReturnWord}));
}

// Follows the retry through the whole pipeline, first showing by hand that the phase needs it,
// then checking the two events and that the result is built on the incremental schedule.
TEST(Pipeline, TheAlignmentRetryIsLoggedOnceAndItsScheduleKept) {
  const ExchangeScheduleSnapshot snapshot = golden_snapshot("g7-alignment-retry.json");
  // Exactly one phase, so the two events counted below can only be from one retry.
  ASSERT_EQ(snapshot.phases.size(), 1u);
  const ExchangeScheduleProblem& problem = snapshot.phases[0];
  const PreparedPhase phase(given(snapshot.tile_count, problem));

  // The deferred greedy schedule breaks the alignment rule; the incremental
  // one encodes.
  LoweringResult<MaterializedSchedule> deferred =
      testing_support::greedy(phase, EncodingValidation::Deferred);
  ASSERT_TRUE(deferred);
  const auto trial = deferred->builder.finish();
  // Scheduling succeeds and only the encoding fails: a deferred run finds the broken rule when the
  // programs are built.
  ASSERT_FALSE(trial);
  EXPECT_EQ(trial.error(), ExchangeError::instruction_alignment());
  LoweringResult<MaterializedSchedule> incremental =
      testing_support::greedy(phase, EncodingValidation::Incremental);
  ASSERT_TRUE(incremental);
  ASSERT_TRUE(incremental->builder.finish());

  CapturingEventSink sink;
  // Listening with two CPUs is the setting in which the order of events could go wrong, so it is
  // the one tested.
  const LoweringResult<PhysicalExchangePhase> result =
      schedule_exchange_problem(snapshot.tile_count, problem, kListened);
  ASSERT_TRUE(result) << result.error().to_string();
  const std::vector<Event> events = pipeline_events(sink);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, EventLevel::Info);
  EXPECT_EQ(events[0].message,
            "retrying exchange schedule with incremental instruction-alignment validation");
  // Values are stored as text, so the count is compared with "31" and not with a number.
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{{"transfers", "31"}}));
  EXPECT_EQ(events[1].level, EventLevel::Info);
  EXPECT_EQ(events[1].message, "finished incremental instruction-alignment validation");
  // Only names are compared, since the elapsed time cannot be predicted. The values are looked at
  // one by one below.
  EXPECT_EQ(field_names(events[1]),
            (std::vector<std::string>{"transfers", "elapsed_ms", "success"}));
  EXPECT_EQ(*events[1].field("transfers"), "31");
  const std::string& elapsed = *events[1].field("elapsed_ms");
  // Needed beside the digit check, because `std::all_of` is true for an empty string.
  EXPECT_FALSE(elapsed.empty());
  EXPECT_TRUE(std::all_of(elapsed.begin(), elapsed.end(), [](char c) {
    return c >= '0' && c <= '9';
  })) << elapsed;
  EXPECT_EQ(*events[1].field("success"), "true");

  // The run went on with the retried schedule, which no proposal shortened.
  EXPECT_EQ(result->initial_horizon, 5985u);
  // Equal initial and final horizons, together with zero improvements, mean that the search
  // changed nothing. The bound of 4600 lies 1385 below, so the search did not stop for having
  // reached it.
  EXPECT_EQ(result->horizon, 5985u);
  EXPECT_EQ(result->endpoint_lower_bound, 4600u);
  EXPECT_EQ(result->neighborhood_improvements, 0u);
  // Matches the activities with those of the incremental schedule made above, which ties the
  // result to the retry and not to the deferred schedule that failed.
  EXPECT_EQ(result->activities, incremental->activities(phase.transfers));
  EXPECT_TRUE(validate_exchange_schedule(snapshot.tile_count, problem, *result));
}

// The options are the same as in the logging test, so the silence comes from the phases and not
// from a missing listener. One sink covers all the phases, and a single event from any of them
// fails the test.
TEST(Pipeline, APhaseThatEncodesCleanlyLogsNothing) {
  const ExchangeScheduleSnapshot snapshot = golden_snapshot("g1-small-mixed.json");
  ASSERT_FALSE(snapshot.phases.empty());
  CapturingEventSink sink;
  for (const ExchangeScheduleProblem& problem : snapshot.phases)
    ASSERT_TRUE(schedule_exchange_problem(snapshot.tile_count, problem, kListened));
  EXPECT_TRUE(pipeline_events(sink).empty());
}

// Covers point-to-point, multicast, paired and repeated transfers, each through the full set of
// checks in `expect_valid_result`.
TEST(Pipeline, EveryTransferFormGivesAValidResult) {
  // Two source addresses make two iterations of one transfer. Tile 1 sends from 0x2000 first and
  // from 0x1000 second, and 0x1000 on tile 1 is where the transfer before it writes.
  ExchangeScheduleTransfer repeated = transfer(1, 0x2000, {{2, 0x100}}, 16);
  repeated.source_addresses.push_back(0x1000);  // the second iteration reads what 0 writes
  struct Case {
    const char* name;
    uint16_t tiles;
    ExchangeScheduleProblem problem;
  };
  // Each case has more tiles than its transfers use, such as tiles 4 and 5 in the first, so the
  // idle-tile checks have something to look at as well.
  const std::vector<Case> cases = {
      {"point-to-point",
       6,
       {1, {transfer(0, 0x1000, {{1, 0x2000}}, 10), transfer(2, 0x100, {{3, 0x800}}, 70)}}},
      {"multicast",
       6,
       {2,
        {transfer(0, 0x100, {{1, 0x1000}, {2, 0x1000}, {3, 0x1000}}, 40),
         transfer(1, 0x4000, {{0, 0x4000}, {2, 0x2000}}, 12)}}},
      {"paired",
       8,
       {3,
        {transfer(0, 0x1000, {{4, 0x2000}, {5, 0x2000}}, 128, ExchangeItemWidth::Paired64),
         transfer(2, 0x100, {{6, 0x100}}, 20)}}},
      {"hazards with Repeat iterations",
       6,
       {4,
        {transfer(0, 0x100, {{1, 0x1000}}, 16), repeated,
         transfer(3, 0x100, {{1, 0x1000}, {2, 0x300}}, 8)}}},
  };
  // The hazards really are there: 1 reads (second iteration) what 0 writes,
  // 2 overwrites what both touch.
  const PreparedPhase hazards(given(cases[3].tiles, cases[3].problem));
  // Indexes are positions in the transfer list. `cases[3]` is found by position too, so a case
  // inserted before it would have to shift the index above.
  EXPECT_EQ(hazards.problem.predecessors[1], DependencyList{0});
  EXPECT_EQ(hazards.problem.predecessors[2], (DependencyList{0, 1}));
  for (const Case& c : cases) expect_valid_result(c.tiles, c.problem, c.name);
  for (const char* name : {"g2-hazards-repeat.json", "g3-paired.json", "g5-point-to-point.json"}) {
    const ExchangeScheduleSnapshot snapshot = golden_snapshot(name);
    ASSERT_FALSE(snapshot.phases.empty()) << name;
    for (const ExchangeScheduleProblem& problem : snapshot.phases)
      expect_valid_result(snapshot.tile_count, problem, name);
  }
}

// Schedules each phase as a whole and again step by step, then compares placements, strategy and
// result, so that nothing is lost between the search and the finished phase.
TEST(Pipeline, APhaseKeepsItsBestSchedulesPlacementsAndStrategy) {
  std::vector<ScheduleStrategy> strategies;
  for (const char* name : {"g1-small-mixed.json", "g5-point-to-point.json", "g6-mixed.json"}) {
    const ExchangeScheduleSnapshot snapshot = golden_snapshot(name);
    for (const ExchangeScheduleProblem& problem : snapshot.phases) {
      SCOPED_TRACE(std::string(name) + " phase " + std::to_string(problem.phase));
      const LoweringResult<ScheduledPhase> scheduled =
          schedule_exchange_phase(snapshot.tile_count, problem, kOneCpu);
      ASSERT_TRUE(scheduled) << scheduled.error().to_string();
      const PreparedPhase phase(given(snapshot.tile_count, problem));
      // Only the schedule is compared here, so keeping the builder makes no difference to the
      // outcome.
      const LoweringResult<ScheduledPending> best =
          phase.schedule_transfers(kOneCpu, FinishedBuilder::Kept);
      ASSERT_TRUE(best);
      EXPECT_EQ(scheduled->placements, best->schedule.placements);
      EXPECT_EQ(scheduled->strategy, best->strategy);
      EXPECT_EQ(scheduled->result,
                schedule_exchange_problem(snapshot.tile_count, problem, kOneCpu));
      // Gathered over all snapshots for the last check: if one strategy had won everywhere, a
      // hard-coded value could pass the comparison above.
      strategies.push_back(scheduled->strategy);
    }
  }
  // The examples are not all of one strategy.
  EXPECT_NE(std::ranges::count(strategies, ScheduleStrategy::FullDuplex), strategies.size());
}

// The horizon is known twice, from the schedule and from the encoded rows. Shifting one of them by
// a single step must make `finish` fail instead of reporting either.
TEST(Pipeline, FinishRefusesAScheduleHorizonOtherThanTheRows) {
  const PreparedPhase phase(given(2, {7, {transfer(0, 0x1000, {{1, 0x2000}}, 10)}}));
  LoweringResult<ScheduledPending> scheduled =
      phase.schedule_transfers(kOneCpu, FinishedBuilder::Kept);
  ASSERT_TRUE(scheduled);
  // Pins the true horizon first, because the expected message below spells out both 180 and 181.
  ASSERT_EQ(scheduled->schedule.horizon, 180u);
  scheduled->schedule.horizon = 181;
  const LoweringResult<ScheduledPhase> finished = phase.finish(std::move(*scheduled));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), ExchangeLoweringError::invariant(
                                  "phase 7 row horizon 180 differs from scheduled horizon 181"));
}

// A prepared phase must view its own members and not the problem or the temporaries it was made
// from, since those may be gone by the time it is scheduled. Several checks therefore compare
// addresses and not values.
TEST(Pipeline, APreparedPhaseDerivesEverythingFromItsOwnTransfers) {
  const ExchangeScheduleProblem problem{
      1, {transfer(0, 0x100, {{1, 0x1000}}, 8), transfer(2, 0x100, {{1, 0x2000}, {3, 0x40}}, 8)}};
  const std::vector<PendingTransfer> transfers = testing_support::pending(problem, 4);
  const LoweringResult<PreparedPhase> prepared = prepare_phase(4, problem, TransferWidths::AsGiven);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->transfers, transfers);
  EXPECT_EQ(prepared->receive, receive_configuration(transfers, 4).value());
  // An equal copy would pass a comparison by value, but only the same buffer shows that the view
  // survived the move into the phase.
  EXPECT_EQ(prepared->problem.transfers.data(), prepared->transfers.data());
  EXPECT_EQ(&prepared->topology, prepared->shared_topology.get());
  EXPECT_EQ(prepared->topology.physical_tiles(), phase_topology(4).value().physical_tiles());
  EXPECT_TRUE(prepared->rows.find(0) && prepared->rows.find(1));
  // The widths as given: the phase's own transfers are the ones scheduled.
  LoweringResult<PhaseSchedule> scheduled =
      prepared->schedule_phase(kOneCpu, FinishedBuilder::Kept);
  ASSERT_TRUE(scheduled);
  // The schedule refers back to the phase it was made from, so that phase has to outlive it.
  EXPECT_EQ(&scheduled->phase(), &*prepared);
  // A rebuilt phase would be another one that the schedule owns. With the widths as given there is
  // no reason for one.
  EXPECT_FALSE(scheduled->rebuilt);
  EXPECT_EQ(scheduled->scheduled.schedule.order.size(), 2u);
}

// Preparing fails as the pipeline fails, the tile count first, then the
// transfer rules, and only then, for chosen widths, the width guard.
TEST(Pipeline, PreparingFailsInThePipelinesOrder) {
  const ExchangeScheduleSnapshot snapshot = golden_snapshot("g3-paired.json");
  const ExchangeScheduleProblem& paired = snapshot.phases.at(0);
  // The paired phase is fine when the widths are given, so the refusal at the end of the test can
  // only be due to asking for chosen widths.
  ASSERT_TRUE(prepare_phase(snapshot.tile_count, paired, TransferWidths::AsGiven));
  ExchangeScheduleProblem paired_then_bad = paired;
  // The tile count itself is the first index out of range. The bad transfer comes after the paired
  // ones, so a width check made transfer by transfer would report the wrong error first.
  paired_then_bad.transfers.push_back(transfer(0, 0x100, {{snapshot.tile_count, 0x1000}}, 8));
  struct Case {
    const char* name;
    uint16_t tiles;
    const ExchangeScheduleProblem* problem;
  };
  const Case pipeline_errors[] = {
      {"tile count", 0, &paired},
      {"transfer rule after a paired transfer", snapshot.tile_count, &paired_then_bad},
  };
  // Both width settings must give the error of the pipeline itself. With chosen widths, the paired
  // transfers would also be refused, and this shows that the earlier checks win.
  for (const Case& c : pipeline_errors) {
    const LoweringResult<PhysicalExchangePhase> pipeline =
        schedule_exchange_problem(c.tiles, *c.problem, kOneCpu);
    ASSERT_FALSE(pipeline) << c.name;
    for (const TransferWidths widths : {TransferWidths::AsGiven, TransferWidths::Chosen}) {
      const LoweringResult<PreparedPhase> prepared = prepare_phase(c.tiles, *c.problem, widths);
      ASSERT_FALSE(prepared) << c.name;
      EXPECT_EQ(prepared.error(), pipeline.error()) << c.name;
    }
  }
  const LoweringResult<PreparedPhase> guarded =
      prepare_phase(snapshot.tile_count, paired, TransferWidths::Chosen);
  ASSERT_FALSE(guarded);
  // The text is compared with its prefix, which is the form a user of the error gets to read.
  EXPECT_EQ(guarded.error().to_string(),
            "invalid exchange-schedule snapshot: width selection requires an ordinary-transfer "
            "capture");
}

}  // namespace
}  // namespace vexa
