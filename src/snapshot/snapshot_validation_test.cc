/*
 * Checks which exchange-schedule snapshots pass validate(), which error a bad one yields, and
 * which error wins when several apply. One table drives most of it: each row edits a fresh copy of
 * a valid snapshot, and the loop after the table validates it and compares the error's display
 * text. Rows that plant two or more faults at once pin the order of the checks, so reordering
 * checks in the validator can fail them even if it still rejects the same snapshots. The later
 * tests compare error objects instead of text, and call check_snapshot_transfer directly to see
 * the partner tile it returns.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/snapshot.h"
#include "snapshot/transfer_rules.h"

namespace vexa {
namespace {

using W = ExchangeItemWidth;

// Phase 3 on 8 tiles: tile 1 sends 16 words from 0x1000 to 0x2000 on tile 2.
ExchangeScheduleTransfer plain_transfer() { return {1, {0x1000}, {{2, 0x2000}}, 16, W::Word32}; }

// A valid paired transfer from tile 2 (partner 3).
ExchangeScheduleTransfer paired_transfer() {
  // 128 is the smallest word count a paired transfer may have, and both addresses are multiples of
  // 8, so a row can break one rule at a time.
  return {2, {0x1000}, {{4, 0x2000}}, 128, W::Paired64};
}

// Schema version 3, 8 tiles and one phase numbered 3, which is where "phase 3 transfer 0" in the
// expected messages comes from.
ExchangeScheduleSnapshot base_snapshot() { return {3, 8, {{3, {plain_transfer()}}}}; }

// Needs at least one phase with one transfer. The reference points into the vectors, so rows call
// this again after a push_back on phases, which may move the elements.
ExchangeScheduleTransfer& first(ExchangeScheduleSnapshot& s) { return s.phases[0].transfers[0]; }

// One table row: a name for failure output, an edit that turns the base snapshot into the case,
// and the exact outcome expected.
struct ValidationCase {
  std::string name;
  std::function<void(ExchangeScheduleSnapshot&)> change;
  std::string error;  // the display text, empty when the snapshot passes
};

// Overflow and partner errors are expected without the prefix that invalid() adds, so they are
// written out in full.
const std::string kOverflow = "exchange address arithmetic overflowed";

std::string invalid(const std::string& message) {
  return "invalid exchange-schedule snapshot: " + message;
}

TEST(SnapshotValidation, Rules) {
  const ValidationCase cases[] = {
      {"the base snapshot", [](auto&) {}, ""},
      {"an empty phase list", [](auto& s) { s.phases.clear(); }, ""},
      {"a phase without transfers", [](auto& s) { s.phases[0].transfers.clear(); }, ""},

      // Version and tile count come first.
      {"version 2 before everything else",
       [](auto& s) {
         // Four faults at once: version, tile count, a repeated phase number and a zero word
         // count. Only the version may be reported.
         s.schema_version = 2;
         s.tile_count = 0;
         s.phases.push_back(s.phases[0]);
         first(s).words = 0;
       },
       invalid("unsupported schema version 2 (expected 3)")},
      {"version 4", [](auto& s) { s.schema_version = 4; },
       invalid("unsupported schema version 4 (expected 3)")},
      {"tile count 0",
       [](auto& s) {
         // Source 9 would also be out of range, so this row shows the tile count being judged
         // before any transfer.
         s.tile_count = 0;
         first(s).source = 9;
       },
       invalid("tile count 0 is outside the C600 topology")},
      {"tile count 1472", [](auto& s) { s.tile_count = 1472; }, ""},
      {"tile count 1473", [](auto& s) { s.tile_count = 1473; },
       invalid("tile count 1473 is outside the C600 topology")},

      // Phases: each new phase is checked before its transfers, and all
      // transfers of one phase before the next phase.
      {"duplicate phase 7",
       [](auto& s) {
         s.phases[0].phase = 7;
         s.phases.push_back(s.phases[0]);
         first(s).source = 1;
       },
       invalid("duplicate phase 7")},
      {"duplicate phase found before the duplicate's own transfers",
       [](auto& s) {
         s.phases[0].phase = 7;
         s.phases.push_back(s.phases[0]);
         // Only the copy has the bad word count. Its phase number is rejected first, so that
         // transfer is never reached.
         s.phases[1].transfers[0].words = 0;
       },
       invalid("duplicate phase 7")},
      {"the first phase's transfers before the duplicate",
       [](auto& s) {
         s.phases[0].phase = 7;
         s.phases.push_back(s.phases[0]);
         // Added after the phase was copied, so only the first phase holds the bad transfer. It
         // sits at index 1, which the message must show.
         s.phases[0].transfers.push_back(plain_transfer());
         s.phases[0].transfers[1].words = 0;
       },
       invalid("phase 7 transfer 1 has invalid word count 0")},

      // 1: the source tile.
      {"source tile outside", [](auto& s) { first(s).source = 8; },
       invalid("phase 3 transfer 0 has source tile 8 outside 0..8")},
      {"source tile before the word count",
       [](auto& s) {
         // Tile 8 is the first one outside 8 tiles; the "0..8" in the message prints the tile
         // count as an exclusive end.
         first(s).source = 8;
         first(s).words = 0;
       },
       invalid("phase 3 transfer 0 has source tile 8 outside 0..8")},

      // 2: the word count.
      {"0 words", [](auto& s) { first(s).words = 0; },
       invalid("phase 3 transfer 0 has invalid word count 0")},
      {"4149 words", [](auto& s) { first(s).words = 4149; },
       invalid("phase 3 transfer 0 has invalid word count 4149")},
      {"4148 words", [](auto& s) { first(s).words = 4148; }, ""},
      {"word count before the paired payload",
       [](auto& s) {
         first(s) = paired_transfer();
         // Zero is also below the paired minimum of 128, but the general word-count message must
         // win.
         first(s).words = 0;
       },
       invalid("phase 3 transfer 0 has invalid word count 0")},

      // 3: the paired payload.
      {"126-word paired payload",
       [](auto& s) {
         first(s) = paired_transfer();
         // 126 is even, so only the minimum of 128 rejects it. The next row uses 129, which is
         // above the minimum and fails only for being odd.
         first(s).words = 126;
       },
       invalid("phase 3 transfer 0 has invalid 126-word paired payload")},
      {"129-word paired payload",
       [](auto& s) {
         first(s) = paired_transfer();
         first(s).words = 129;
       },
       invalid("phase 3 transfer 0 has invalid 129-word paired payload")},
      {"128-word paired payload", [](auto& s) { first(s) = paired_transfer(); }, ""},
      {"126 ordinary words", [](auto& s) { first(s).words = 126; }, ""},
      {"paired payload before the source addresses",
       [](auto& s) {
         first(s) = paired_transfer();
         first(s).words = 129;
         first(s).source_addresses.clear();
       },
       invalid("phase 3 transfer 0 has invalid 129-word paired payload")},

      // 4: source addresses.
      {"no source addresses", [](auto& s) { first(s).source_addresses.clear(); },
       invalid("phase 3 transfer 0 has no source addresses")},
      {"no source addresses before no destinations",
       [](auto& s) {
         first(s).source_addresses.clear();
         first(s).destinations.clear();
       },
       invalid("phase 3 transfer 0 has no source addresses")},

      // 5: each source address, alignment then range.
      {"unaligned Word32 source", [](auto& s) { first(s).source_addresses = {0x1002}; },
       invalid("phase 3 transfer 0 has unaligned source address 0x1002")},
      {"unaligned Paired64 source",
       [](auto& s) {
         first(s) = paired_transfer();
         // 0x1004 is a multiple of 4 but leaves 4 when divided by 8, so it is refused for Paired64
         // and accepted for Word32 in the next row.
         first(s).source_addresses = {0x1004};
       },
       invalid("phase 3 transfer 0 has unaligned source address 0x1004")},
      {"Word32 source on a 4-byte boundary", [](auto& s) { first(s).source_addresses = {0x1004}; },
       ""},
      {"unaligned second Repeat source",
       [](auto& s) {
         // The first two addresses are valid, so the loop has to go on to the last one, which
         // leaves 3 when divided by 4.
         first(s).source_addresses = {0x1000, 0x20000, 0xabcdef};
       },
       invalid("phase 3 transfer 0 has unaligned source address 0xabcdef")},
      {"source span ending at the top",
       [](auto& s) {
         // 4294967292 is 0xFFFFFFFC. One word adds 4 bytes and ends exactly at 2^32, which is
         // allowed; the two words in the next row end 4 bytes past it.
         first(s).source_addresses = {4294967292u};
         first(s).words = 1;
       },
       ""},
      {"source span past the top",
       [](auto& s) {
         first(s).source_addresses = {4294967292u};
         first(s).words = 2;
       },
       kOverflow},
      {"addresses in order: overflow before a later unaligned one",
       [](auto& s) {
         // 0xFFFFFFF0 is aligned, but 16 words add 64 bytes and run past 2^32. Both checks are
         // made on one address before the next is looked at.
         first(s).source_addresses = {0xFFFFFFF0u, 0x1002};
       },
       kOverflow},
      {"addresses in order: unaligned before a later overflow",
       [](auto& s) {
         first(s).source_addresses = {0x1002, 0xFFFFFFF0u};
       },
       invalid("phase 3 transfer 0 has unaligned source address 0x1002")},
      {"source rules before no destinations",
       [](auto& s) {
         first(s).source_addresses = {0x1002};
         first(s).destinations.clear();
       },
       invalid("phase 3 transfer 0 has unaligned source address 0x1002")},

      // 6: destinations.
      {"no destinations", [](auto& s) { first(s).destinations.clear(); },
       invalid("phase 3 transfer 0 has no destinations")},

      // 7: each destination in order.
      {"destination tile outside",
       [](auto& s) {
         first(s).destinations = {{8, 0x2000}};
       },
       invalid("phase 3 transfer 0 has invalid destination tile 8")},
      {"destination tile before its address",
       [](auto& s) {
         first(s).destinations = {{9, 0x2002}};
       },
       invalid("phase 3 transfer 0 has invalid destination tile 9")},
      {"destinations in order: an unaligned one before a later bad tile",
       [](auto& s) {
         // The second destination names a tile outside the 8, yet the first one's address is
         // reported, so each destination is fully checked before the next.
         first(s).destinations = {{2, 0x2002}, {8, 0x2000}};
       },
       invalid("phase 3 transfer 0 has unaligned destination address 0x2002")},
      {"loopback as the only destination",
       [](auto& s) {
         // The address is far from the source at 0x1000, so it is the lack of a second destination
         // that makes this loopback invalid.
         first(s).destinations = {{1, 0x20000}};
       },
       invalid("phase 3 transfer 0 has invalid destination tile 1")},
      {"loopback in another 16 KiB element",
       [](auto& s) {
         // The source span lies in the element 0x0 to 0x3FFF and 0x4000 starts the next. The
         // following row lands at 0x3000, apart from the source bytes but inside the same element.
         first(s).destinations = {{2, 0x2000}, {1, 0x4000}};
       },
       ""},
      {"loopback in the same 16 KiB element without overlap",
       [](auto& s) {
         first(s).destinations = {{2, 0x2000}, {1, 0x3000}};
       },
       invalid("phase 3 transfer 0 has invalid destination tile 1")},
      {"loopback sharing an element with a later Repeat source",
       [](auto& s) {
         // The first source address shares nothing with 0x80000, but 0x84000 lies in the same 32
         // KiB element, so the landing span must be compared with each source address.
         first(s).source_addresses = {0x1000, 0x84000};
         first(s).destinations = {{1, 0x80000}, {2, 0x2000}};
       },
       invalid("phase 3 transfer 0 has invalid destination tile 1")},
      {"loopback above 0x80000 in another 32 KiB element",
       [](auto& s) {
         first(s).source_addresses = {0x80000};
         first(s).destinations = {{2, 0x2000}, {1, 0x88000}};
       },
       ""},
      {"paired loopback",
       [](auto& s) {
         first(s) = paired_transfer();
         // Tile 2 is the source of the paired transfer. The address is aligned and there are two
         // destinations, so the width alone rules the loopback out.
         first(s).destinations = {{4, 0x2000}, {2, 0x40000}};
       },
       invalid("phase 3 transfer 0 has invalid destination tile 2")},
      {"loopback before its unaligned address",
       [](auto& s) {
         first(s).destinations = {{1, 0x1002}};
       },
       invalid("phase 3 transfer 0 has invalid destination tile 1")},
      {"repeated destination tile",
       [](auto& s) {
         // The first two transfers both send to tile 2 and pass, since repeats count only within
         // one transfer. In the third, tile 4 returns with an unaligned address, and the repeat is
         // reported first.
         s.phases[0].transfers = {plain_transfer(), plain_transfer(), plain_transfer()};
         s.phases[0].transfers[2].destinations = {{4, 0x2000}, {5, 0x2000}, {4, 0x3002}};
       },
       invalid("phase 3 transfer 2 has invalid destination tile 4")},
      {"repeated tile in a large multicast",
       [](auto& s) {
         s.tile_count = 1472;
         std::vector<ExchangeScheduleDestination> many;
         // With the extra tile 150 this makes 101 destinations, over the 32 that are scanned
         // directly, so the repeat has to be found by the bit set.
         for (uint16_t t = 100; t < 200; ++t) many.push_back({t, 0x2000});
         many.push_back({150, 0x2000});
         first(s).destinations = many;
       },
       invalid("phase 3 transfer 0 has invalid destination tile 150")},
      {"a large multicast",
       [](auto& s) {
         s.tile_count = 1472;
         std::vector<ExchangeScheduleDestination> many;
         // Starts at 2 to leave out source tile 1, giving 1470 distinct destinations up to the
         // last valid tile, 1471.
         for (uint16_t t = 2; t < 1472; ++t) many.push_back({t, 0x2000});
         first(s).destinations = many;
       },
       ""},
      {"unaligned Word32 destination",
       [](auto& s) {
         first(s).destinations = {{2, 0x2001}};
       },
       invalid("phase 3 transfer 0 has unaligned destination address 0x2001")},
      {"unaligned Paired64 destination",
       [](auto& s) {
         first(s) = paired_transfer();
         first(s).destinations = {{4, 0x2004}};
       },
       invalid("phase 3 transfer 0 has unaligned destination address 0x2004")},
      {"destination span ending at the top",
       [](auto& s) {
         first(s).words = 1;
         first(s).destinations = {{2, 4294967292u}};
       },
       ""},
      {"destination span past the top",
       [](auto& s) {
         first(s).words = 2;
         first(s).destinations = {{2, 4294967292u}};
       },
       kOverflow},

      // 9: the pair partner of a paired source.
      {"partner 47 of tile 46 outside 47 tiles",
       [](auto& s) {
         // The partner is the source with its lowest bit flipped: 46 gives 47, which is outside 47
         // tiles although 46 is inside. The error names the source, not the partner.
         s.tile_count = 47;
         first(s) = paired_transfer();
         first(s).source = 46;
       },
       "logical tile 46 is out of range"},
      {"partner 47 of tile 46 inside 48 tiles",
       [](auto& s) {
         s.tile_count = 48;
         first(s) = paired_transfer();
         first(s).source = 46;
       },
       ""},
      {"ordinary transfer from tile 46 of 47",
       [](auto& s) {
         // No partner is worked out for ordinary words, so the same source and tile count pass
         // here.
         s.tile_count = 47;
         first(s).source = 46;
       },
       ""},
      {"destination rules before the partner",
       [](auto& s) {
         s.tile_count = 47;
         first(s) = paired_transfer();
         first(s).source = 46;
         // The partner of 46 is missing as well, but the address that is not a multiple of 8 must
         // be reported first.
         first(s).destinations = {{4, 0x2004}};
       },
       invalid("phase 3 transfer 0 has unaligned destination address 0x2004")},
  };
  for (const ValidationCase& c : cases) {
    ExchangeScheduleSnapshot snapshot = base_snapshot();
    c.change(snapshot);
    // Taken after the edit, so the comparison below shows that validate() left its input
    // unchanged.
    const ExchangeScheduleSnapshot before = snapshot;
    const LoweringResult<void> result = snapshot.validate();
    EXPECT_EQ(snapshot, before) << c.name;
    if (c.error.empty()) {
      // error() may be read only when there is no value. The streamed message is evaluated only if
      // the check fails, so a passing row never touches it.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
      continue;
    }
    // ASSERT rather than EXPECT, because the next line reads error(). A failure here ends the test
    // and skips the remaining rows.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
}

// Compares error values and kinds, which callers can branch on, where the table compares only
// text.
TEST(SnapshotValidation, ErrorKinds) {
  ExchangeScheduleSnapshot s = base_snapshot();
  first(s).destinations = {{2, 0xFFFFFFF0u}};
  EXPECT_EQ(s.validate().error(), ExchangeLoweringError::overflow());

  s = base_snapshot();
  s.tile_count = 47;
  first(s) = paired_transfer();
  first(s).source = 46;
  EXPECT_EQ(s.validate().error(), ExchangeLoweringError(ExchangeError::tile(46)));

  s = base_snapshot();
  first(s).words = 0;
  EXPECT_EQ(s.validate().error().kind, ExchangeLoweringError::Kind::InvalidSnapshot);
}

TEST(SnapshotTransferRules, PairPartner) {
  // Tiles 2k and 2k + 1 are partners.
  ExchangeScheduleTransfer t = paired_transfer();
  // The default destination is tile 4, which would become a paired loopback once the source is set
  // to 4 below, so it is moved to tile 6.
  t.destinations = {{6, 0x2000}};
  t.source = 5;
  EXPECT_EQ(check_snapshot_transfer(3, 0, t, 8).value(), std::optional<uint16_t>(4));
  t.source = 4;
  EXPECT_EQ(check_snapshot_transfer(3, 0, t, 8).value(), std::optional<uint16_t>(5));
  // Ordinary words succeed with an empty optional, which is a result and not an error.
  EXPECT_EQ(check_snapshot_transfer(3, 0, plain_transfer(), 8).value(), std::optional<uint16_t>());
}

TEST(SnapshotTransferRules, NamesPhaseAndIndexInDecimal) {
  ExchangeScheduleTransfer t = plain_transfer();
  t.words = 0;
  // 4000000000 does not fit a signed 32-bit integer, so a signed conversion on the way to the
  // message would show up here.
  EXPECT_EQ(check_snapshot_transfer(4000000000u, 1234, t, 8).error().to_string(),
            invalid("phase 4000000000 transfer 1234 has invalid word count 0"));
}

}  // namespace
}  // namespace vexa
