/*
 * Takes a small correct schedule, breaks it in one chosen way per table row, and compares the
 * validator's result as text. Fixture holds the problem and the activities, and finish() derives
 * horizons, flags and programs from them. A change made before finish() therefore stays consistent
 * with the derived values, while one made after it contradicts them. Some rows carry a second
 * fault to pin which check comes first. The separate tests at the end use problems of their own
 * for the full tile layout, an idle tile and a missing pair partner.
 */
#include "result/schedule_validation.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexa {
namespace {

constexpr uint32_t kPhase = 7;
// The fixture places activities on tiles 0 to 7, so a smaller count would make it index past its
// lists.
constexpr uint16_t kTiles = 8;
constexpr auto kWord32 = ExchangeItemWidth::Word32;
constexpr auto kPaired = ExchangeItemWidth::Paired64;
constexpr auto kSend = ExchangeActivityKind::Send;
constexpr auto kReceive = ExchangeActivityKind::Receive;
constexpr auto kBusy = ExchangeActivityKind::PartnerBusy;

using Activities = std::vector<std::vector<ExchangeActivity>>;

/// A program that decodes to exactly `horizon` cycles: the lone Return when
/// idle, else the phase-entry Sync, one Delay and the Return.
std::vector<uint32_t> program_of(uint32_t horizon) {
  if (horizon == 0) return {0x43A00000};
  // The Delay word carries horizon - 1 in its low bits: 110 gives 0x40A00000 | 0x6D = 0x40A0006D.
  // The OR works as long as horizon - 1 stays clear of the bits already set.
  return {0x41800003, 0x40A00000 | (horizon - 1), 0x43A00000};
}

// Copies word count, destination count and width from the transfer, so that a case changes just
// the field it is about. The transfer must already be in the problem, as at() throws on a missing
// index.
ExchangeActivity activity(const ExchangeScheduleProblem& problem, uint32_t transfer,
                          ExchangeActivityKind kind, uint32_t start, uint32_t end,
                          uint32_t memory_end, uint32_t address) {
  const ExchangeScheduleTransfer& t = problem.transfers.at(transfer);
  return {transfer,
          kind,
          {start, end},
          memory_end,
          address,
          t.words,
          static_cast<uint16_t>(t.destinations.size()),
          t.width};
}

/// The result record the scheduler would produce for these activities: every
/// tile's horizon is its last memory end and its program takes exactly that long.
PhysicalExchangePhase finish(uint16_t tile_count, const Activities& activities) {
  PhysicalExchangePhase out;
  out.phase = kPhase;
  out.activities = activities;
  // An empty list of activities grows to one empty list per tile, which the tests without a
  // fixture use to get idle tiles.
  out.activities.resize(tile_count);
  // The validator looks at the number of bases and not at their values, so zeros will do.
  out.incoming_bases.assign(tile_count, 0);
  out.repeat_patches.resize(tile_count);
  for (const std::vector<ExchangeActivity>& list : out.activities) {
    uint32_t horizon = 0;
    for (const ExchangeActivity& a : list) horizon = std::max(horizon, a.memory_end);
    out.tile_horizons.push_back(horizon);
    // The flag follows the horizon alone. A partner tile stripped of its activities therefore
    // comes out inactive, which the validator rejects because its send side is still borrowed.
    out.active.push_back(horizon != 0);
    out.programs.push_back(program_of(horizon));
    out.horizon = std::max(out.horizon, horizon);
  }
  return out;
}

/// Four transfers over eight tiles that a correct scheduler could have placed:
///   0: Word32 2 -> 3, 16 words;
///   1: Paired64 4 (partner 5) -> 6, 7, 128 words;
///   2: Word32 3 -> 0, 1, 8 words, two Repeat iterations;
///   3: Word32 0 -> 1, 2, 4 words.
struct Fixture {
  ExchangeScheduleProblem problem;
  Activities activities;

  Fixture() {
    problem.phase = kPhase;
    problem.transfers = {
        {2, {0x1000}, {{3, 0x2000}}, 16, kWord32},
        {4, {0x8000}, {{6, 0x100}, {7, 0x100}}, 128, kPaired},
        {3, {0x10000, 0x20000}, {{0, 0x0}, {1, 0x0}}, 8, kWord32},
        {0, {0x4000}, {{1, 0x8000}, {2, 0x8000}}, 4, kWord32},
    };
    // The transfers above must be in place first, because add() reads them. Cases pick activities
    // by position, such as on(f, 3)[1] for the send of transfer 2, so the order of these calls
    // matters.
    activities.resize(kTiles);
    add(2, 0, kSend, 10, 20, 30, 0x1000);
    add(3, 0, kReceive, 40, 56, 60, 0x2000);
    add(4, 1, kSend, 10, 74, 80, 0x8000);
    // The slot on partner 5 lasts until the memory end of the send on tile 4. It is the sole
    // activity of tile 5, whose horizon is therefore 80.
    add(5, 1, kBusy, 10, 80, 80, 0x8000);
    add(6, 1, kReceive, 100, 164, 170, 0x100);
    add(7, 1, kReceive, 100, 164, 170, 0x100);
    add(3, 2, kSend, 100, 108, 110, 0x10000);
    add(0, 2, kReceive, 130, 138, 140, 0x0);
    add(1, 2, kReceive, 130, 138, 140, 0x0);
    add(0, 3, kSend, 200, 204, 206, 0x4000);
    // These last two receives end their memory access at 226, which becomes the horizon of the
    // whole phase.
    add(1, 3, kReceive, 220, 224, 226, 0x8000);
    add(2, 3, kReceive, 220, 224, 226, 0x8000);
  }

  // Appends to the tile's list, so a new activity takes the next index and leaves the earlier ones
  // where they are.
  void add(uint16_t tile, uint32_t transfer, ExchangeActivityKind kind, uint32_t start,
           uint32_t end, uint32_t memory_end, uint32_t address) {
    activities[tile].push_back(activity(problem, transfer, kind, start, end, memory_end, address));
  }

  /// Appends transfer 4: Word32 `source` -> `destination`, 4 words.
  void add_transfer(uint16_t source, uint32_t source_address, uint16_t destination,
                    uint32_t destination_address) {
    // The fixture already holds transfers 0 to 3, so the new one gets index 4. It must be added
    // before its activities.
    problem.transfers.push_back(
        {source, {source_address}, {{destination, destination_address}}, 4, kWord32});
  }
};

std::string validation_text(uint16_t tile_count, const ExchangeScheduleProblem& problem,
                            const PhysicalExchangePhase& phase) {
  const LoweringResult<void> r = validate_exchange_schedule(tile_count, problem, phase);
  // Success and failure both become text, so one string comparison serves passing and failing
  // rows.
  return r ? "PASS" : r.error().to_string();
}

// Adds the prefix that to_string() puts before an invariant sentence, so the rows state just the
// sentence.
std::string invariant(std::string text) { return "exchange-schedule invariant failed: " + text; }

// One row of the table. Either function may be empty, which means no change at that stage.
struct ValidationCase {
  std::string name;
  /// Changes the problem or the activities before the record is finished.
  std::function<void(Fixture&)> before;
  /// Changes the finished record.
  std::function<void(PhysicalExchangePhase&)> after;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name instead of its raw
// bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidateExchangeSchedule : public testing::TestWithParam<ValidationCase> {};

TEST_P(ValidateExchangeSchedule, ReportsTheFirstBrokenInvariant) {
  const ValidationCase& c = GetParam();
  Fixture f;
  // Calling an empty std::function throws, hence the tests before both calls.
  if (c.before) c.before(f);
  PhysicalExchangePhase phase = finish(kTiles, f.activities);
  if (c.after) c.after(phase);
  EXPECT_EQ(validation_text(kTiles, f.problem, phase), c.expected);
}

// Returns a reference, so a case edits the fixture in place.
std::vector<ExchangeActivity>& on(Fixture& f, uint16_t tile) { return f.activities[tile]; }

// The lambda at the end turns each row's name into part of the test name, so names must be unique
// and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateExchangeSchedule,
    testing::Values(
        ValidationCase{"CorrectSchedule", {}, {}, "PASS"},
        // Whole-phase checks.
        ValidationCase{"PhaseIdBeforeAnyLength",
                       {},
                       [](PhysicalExchangePhase& p) {
                         // The id and a length are both wrong; the id is compared first.
                         p.phase = 8;
                         p.active.pop_back();
                       },
                       invariant("phase id 8 differs from snapshot phase 7")},
        ValidationCase{"ActiveLength",
                       {},
                       [](PhysicalExchangePhase& p) {
                         // Two lengths are wrong, and active stands before programs in the
                         // validator's list.
                         p.active.pop_back();
                         p.programs.pop_back();
                       },
                       invariant("phase 7 has 7 active entries for 8 tiles")},
        ValidationCase{"IncomingBasesLength",
                       {},
                       [](PhysicalExchangePhase& p) {
                         // One length is too long and another too short; incoming bases are
                         // compared before repeat patches.
                         p.incoming_bases.push_back(0);
                         p.repeat_patches.pop_back();
                       },
                       invariant("phase 7 has 9 incoming bases entries for 8 tiles")},
        ValidationCase{"TileHorizonsLength",
                       {},
                       [](PhysicalExchangePhase& p) { p.tile_horizons.pop_back(); },
                       invariant("phase 7 has 7 tile horizons entries for 8 tiles")},
        ValidationCase{"ActivitiesLength",
                       {},
                       [](PhysicalExchangePhase& p) { p.activities.clear(); },
                       invariant("phase 7 has 0 activities entries for 8 tiles")},
        ValidationCase{"RepeatPatchesLength",
                       {},
                       [](PhysicalExchangePhase& p) { p.repeat_patches.pop_back(); },
                       invariant("phase 7 has 7 repeat patches entries for 8 tiles")},
        ValidationCase{"RepeatPatchesPresent",
                       {},
                       [](PhysicalExchangePhase& p) {
                         // The horizon is wrong as well, but patches are looked at before it.
                         p.repeat_patches[6].push_back({{0x43A00000}, 0});
                         p.horizon = 1;
                       },
                       invariant("standalone phase 7 unexpectedly contains repeat patches")},
        ValidationCase{"HorizonIsTheLargestTileHorizon",
                       {},
                       [](PhysicalExchangePhase& p) { p.horizon = 225; },
                       invariant("phase 7 horizon 225 differs from maximum tile horizon 226")},
        // Per-tile checks, tile by tile.
        ValidationCase{"DecodedHorizon",
                       {},
                       [](PhysicalExchangePhase& p) {
                         // The last memory access on tile 3 ends at 110, so this program is one
                         // cycle short of the recorded horizon.
                         p.programs[3] = program_of(109);
                         p.programs[6] = program_of(169);  // a later tile's fault is not reached
                       },
                       invariant("phase 7 tile 3 decoded horizon 109 differs from 110")},
        ValidationCase{"UndecodableProgram",
                       {},
                       [](PhysicalExchangePhase& p) {
                         // The program stops right after its second word. The decoder's own error
                         // is expected here, wrapped and without the invariant prefix.
                         p.programs[1] = {0x41800003, 0xF0000000};
                       },
                       ExchangeLoweringError(ExchangeError::schedule("truncated SENDPICP payload"))
                           .to_string()},
        ValidationCase{"ActiveWithoutProgram",
                       {},
                       [](PhysicalExchangePhase& p) { p.active[6] = false; },
                       invariant("phase 7 tile 6 has inconsistent active state")},
        // Tile 5 keeps its horizon but loses its borrowed slot: active is right.
        ValidationCase{"PartnerIsActiveWithoutActivities", [](Fixture& f) { on(f, 5).clear(); },
                       [](PhysicalExchangePhase& p) {
                         // With its slot gone, finish() gave tile 5 horizon 0. Restoring the
                         // horizon, flag and program by hand lets the tile checks pass, so the
                         // missing slot shows up in the final count. The phase horizon stays 226.
                         p.tile_horizons[5] = 80;
                         p.active[5] = true;
                         p.programs[5] = program_of(80);
                       },
                       invariant("phase 7 transfer 1 has 0 partner-busy activities, expected 1")},
        ValidationCase{"PartnerInactiveWithoutActivities",
                       [](Fixture& f) { on(f, 5).clear(); },
                       {},
                       invariant("phase 7 tile 5 has inconsistent active state")},
        ValidationCase{"MemoryEndBeyondHorizon", [](Fixture& f) { on(f, 3)[0].memory_end = 111; },
                       [](PhysicalExchangePhase& p) {
                         // finish() followed the changed memory end and produced 111. Lowering
                         // horizon and program together keeps the decoded horizon equal to the
                         // recorded one, so the interval check is what sees 111 > 110.
                         p.tile_horizons[3] = 110;
                         p.programs[3] = program_of(110);
                       },
                       invariant("phase 7 tile 3 transfer 0 has invalid cycle interval")},
        ValidationCase{"BusEndBeyondMemoryEnd",
                       [](Fixture& f) { on(f, 2)[0].cycles.end = 31; },
                       {},
                       invariant("phase 7 tile 2 transfer 0 has invalid cycle interval")},
        ValidationCase{"StartAfterEnd",
                       [](Fixture& f) { on(f, 2)[0].cycles.start = 21; },
                       {},
                       invariant("phase 7 tile 2 transfer 0 has invalid cycle interval")},
        ValidationCase{"MissingTransfer",
                       [](Fixture& f) { on(f, 2)[0].transfer = 4; },
                       {},
                       invariant("phase 7 tile 2 references missing transfer 4")},
        ValidationCase{"WrongWordCount",
                       [](Fixture& f) { on(f, 2)[0].words = 15; },
                       {},
                       invariant("phase 7 tile 2 transfer 0 has wrong word count")},
        ValidationCase{"SendOnAnotherTile",
                       [](Fixture& f) {
                         // The interval, word count and address all fit transfer 0; what fails is
                         // the tile, as its source is tile 2.
                         on(f, 6).push_back(activity(f.problem, 0, kSend, 0, 10, 20, 0x1000));
                       },
                       {},
                       invariant("phase 7 transfer 0 has a mismatched send activity")},
        ValidationCase{"SendFromALaterIterationsAddress",
                       [](Fixture& f) { on(f, 3)[1].address = 0x20000; },
                       {},
                       invariant("phase 7 transfer 2 has a mismatched send activity")},
        ValidationCase{
            "UnexpectedReceiveAddress",
            [](Fixture& f) { on(f, 3)[0].address = 0x2004; },
            {},
            invariant("phase 7 transfer 0 has an unexpected receive activity on tile 3")},
        ValidationCase{
            "UnexpectedReceiveTile",
            [](Fixture& f) {
              // Transfer 0 has this address on tile 3 alone, so the search by transfer, tile and
              // address finds nothing for tile 5.
              on(f, 5).push_back(activity(f.problem, 0, kReceive, 0, 16, 20, 0x2000));
            },
            {},
            invariant("phase 7 transfer 0 has an unexpected receive activity on tile 5")},
        ValidationCase{"PartnerBusyOfAWord32Transfer",
                       [](Fixture& f) {
                         // The address is the right source address, so the rejection comes from
                         // the width: a Word32 transfer borrows no partner.
                         on(f, 3).push_back(activity(f.problem, 0, kBusy, 10, 30, 30, 0x1000));
                       },
                       {},
                       invariant("phase 7 transfer 0 has a mismatched partner-busy activity")},
        ValidationCase{"PartnerBusyOnTheSource",
                       [](Fixture& f) {
                         // Tile 4 is the source and its partner is 5. The empty interval at 80
                         // still satisfies the cycle check, since the horizon of tile 4 is 80.
                         on(f, 4).push_back(activity(f.problem, 1, kBusy, 80, 80, 80, 0x8000));
                       },
                       {},
                       invariant("phase 7 transfer 1 has a mismatched partner-busy activity")},
        ValidationCase{"PartnerBusyAddress",
                       [](Fixture& f) { on(f, 5)[0].address = 0x8008; },
                       {},
                       invariant("phase 7 transfer 1 has a mismatched partner-busy activity")},
        // Bus intervals of one kind may touch but not overlap.
        ValidationCase{"TouchingSendsPass",
                       [](Fixture& f) {
                         // The first send on tile 2 occupies [10, 20) and the new one [20, 30), so
                         // 20 < 20 is false and they just touch. The receive on tile 7 completes
                         // the transfer, as the final counts need.
                         f.add_transfer(2, 0x3000, 7, 0x3000);
                         f.add(2, 4, kSend, 20, 30, 32, 0x3000);
                         f.add(7, 4, kReceive, 180, 184, 186, 0x3000);
                       },
                       {},
                       "PASS"},
        ValidationCase{"OverlappingSendsFail",
                       [](Fixture& f) {
                         f.add_transfer(2, 0x3000, 7, 0x3000);
                         // Listed after the later interval: the check sorts them.
                         f.add(2, 4, kSend, 20, 30, 32, 0x3000);
                         // After the swap, entry 0 is the new send [20, 30) and entry 2 the old
                         // one, which becomes [10, 21). Sorted by start, 20 < 21 is an overlap.
                         std::swap(on(f, 2)[0], on(f, 2)[2]);
                         on(f, 2)[2].cycles.end = 21;
                         f.add(7, 4, kReceive, 180, 184, 186, 0x3000);
                       },
                       {},
                       invariant("phase 7 tile 2 has overlapping Send bus intervals")},
        ValidationCase{"OverlappingReceivesFail",
                       [](Fixture& f) {
                         f.add_transfer(5, 0x3000, 7, 0x3000);
                         // Starts after the borrowed slot on tile 5 ends at 80, so that tile
                         // passes and validation reaches tile 7.
                         f.add(5, 4, kSend, 90, 94, 96, 0x3000);
                         // The fixture's receive on tile 7 holds the bus until 164, so a start at
                         // 163 overlaps it by one cycle.
                         f.add(7, 4, kReceive, 163, 167, 170, 0x3000);
                       },
                       {},
                       invariant("phase 7 tile 7 has overlapping Receive bus intervals")},
        // A send and a receive on one tile share the memory only through an element.
        ValidationCase{"ConcurrentSendAndReceiveInSeparateElements",
                       [](Fixture& f) {
                         // The send now runs while the receive on tile 3 uses memory until 60, but
                         // neither of its source addresses shares an element with 0x2000.
                         on(f, 3)[1].cycles = {50, 58}, on(f, 3)[1].memory_end = 60;
                       },
                       {},
                       "PASS"},
        ValidationCase{
            "ConcurrentSendAndReceiveInOneElement",
            [](Fixture& f) {
              on(f, 3)[1].cycles = {50, 58}, on(f, 3)[1].memory_end = 60;
              // Just the second iteration's source moves, so the send activity still carries the
              // right first address. The spans at 0x3F00 and 0x2000 do not intersect; the clash
              // comes from the memory element they share.
              f.problem.transfers[2].source_addresses[1] = 0x3F00;
            },
            {},
            invariant("phase 7 tile 3 overlaps send/receive access to one SRAM element")},
        ValidationCase{"SequentialSendAndReceiveInOneElement",
                       [](Fixture& f) {
                         // The receive's memory access ends at 60, exactly where the send starts,
                         // so the shared element is not used at overlapping times.
                         on(f, 3)[1].cycles = {60, 68}, on(f, 3)[1].memory_end = 70;
                         f.problem.transfers[2].source_addresses[1] = 0x3F00;
                       },
                       {},
                       "PASS"},
        // The partner's own sends stay clear of the borrowed slot; receives may not.
        ValidationCase{"SendInsideTheBorrowedSlot",
                       [](Fixture& f) {
                         f.add_transfer(5, 0x0, 0, 0x6000);
                         // The slot borrowed on tile 5 is [10, 80), so a send over [70, 74) lies
                         // inside it. The receive on tile 0 is placed late enough to keep that
                         // earlier tile valid.
                         f.add(5, 4, kSend, 70, 74, 76, 0x0);
                         f.add(0, 4, kReceive, 300, 304, 306, 0x6000);
                       },
                       {},
                       invariant("phase 7 tile 5 overlaps borrowed and local transmit intervals")},
        ValidationCase{"SendAfterTheBorrowedSlot",
                       [](Fixture& f) {
                         f.add_transfer(5, 0x0, 0, 0x6000);
                         // Starts at the very cycle where the borrowed slot ends, which counts as
                         // touching and passes.
                         f.add(5, 4, kSend, 80, 84, 86, 0x0);
                         f.add(0, 4, kReceive, 300, 304, 306, 0x6000);
                       },
                       {},
                       "PASS"},
        ValidationCase{"ReceiveInsideTheBorrowedSlot",
                       [](Fixture& f) {
                         f.add_transfer(0, 0x6000, 5, 0x9000);
                         f.add(0, 4, kSend, 10, 14, 16, 0x6000);
                         // Falls inside the slot [10, 80), yet passes because the borrowed-slot
                         // check skips receives.
                         f.add(5, 4, kReceive, 20, 24, 26, 0x9000);
                       },
                       {},
                       "PASS"},
        // The counts come after every tile, sends first, then partner slots, then receives.
        ValidationCase{"MissingSend",
                       [](Fixture& f) { on(f, 0).pop_back(); },
                       {},
                       invariant("phase 7 transfer 3 has 0 send activities")},
        ValidationCase{"SendCountsBeforeReceiveCounts",
                       [](Fixture& f) {
                         on(f, 3).erase(on(f, 3).begin());  // transfer 0 loses its receive
                         // Starts after the first send of transfer 3 has left the bus at 204, so
                         // no overlap is reported and validation reaches the counts. There the
                         // extra send wins over the missing receive of transfer 0.
                         f.add(0, 3, kSend, 210, 214, 216, 0x4000);
                       },
                       {},
                       invariant("phase 7 transfer 3 has 2 send activities")},
        ValidationCase{"SecondDestinationWithoutReceive",
                       [](Fixture& f) { on(f, 2).pop_back(); },
                       {},
                       invariant("phase 7 transfer 3 does not have exactly one activity per "
                                 "destination")},
        ValidationCase{"DestinationReceivedTwice",
                       [](Fixture& f) { f.add(1, 3, kReceive, 230, 234, 236, 0x8000); },
                       {},
                       invariant("phase 7 transfer 3 does not have exactly one activity per "
                                 "destination")}),
    [](const testing::TestParamInfo<ValidationCase>& instance) { return instance.param.name; });

TEST(ValidateExchangeScheduleTiles, ProgramsLengthOnTheFullLayout) {
  const ExchangeScheduleProblem problem{kPhase, {}};
  // Without activities, all tiles are idle and the horizon is 0; the record must pass before it is
  // broken below.
  PhysicalExchangePhase phase = finish(kC600TileCount, {});
  EXPECT_EQ(validation_text(kC600TileCount, problem, phase), "PASS");
  phase.programs.pop_back();
  EXPECT_EQ(validation_text(kC600TileCount, problem, phase),
            invariant("phase 7 has 1471 programs entries for 1472 tiles"));
}

TEST(ValidateExchangeScheduleTiles, IdleTileMustBeInactive) {
  const ExchangeScheduleProblem problem{kPhase, {}};
  PhysicalExchangePhase phase = finish(4, {});
  // Confirms the starting point: an idle tile holds the lone Return, so the flag set below is the
  // one thing out of line.
  EXPECT_EQ(phase.programs[2], std::vector<uint32_t>{0x43A00000});
  phase.active[2] = true;
  EXPECT_EQ(validation_text(4, problem, phase),
            invariant("phase 7 tile 2 has inconsistent active state"));
}

TEST(ValidateExchangeScheduleTiles, PartnerOutsideTheTilesIsTheTopologysError) {
  const ExchangeScheduleProblem problem{kPhase, {{4, {0x0}, {{0, 0x0}}, 128, kPaired}}};
  // With tiles 0 to 4, the source on tile 4 has no partner among them. The lookup runs before the
  // tile loop and the counts, so the missing activities of this record are not reported.
  const PhysicalExchangePhase phase = finish(5, {});
  const LoweringResult<void> r = validate_exchange_schedule(5, problem, phase);
  ASSERT_FALSE(r.has_value());
  // Compares the error value and not its text, which shows that the topology's error arrives
  // wrapped but otherwise unchanged.
  EXPECT_EQ(r.error(), ExchangeLoweringError(ExchangeError::tile(4)));
}

}  // namespace
}  // namespace vexa
