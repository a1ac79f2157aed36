#include "generator/patterns.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "generator/tile_memory.h"
#include "support/fatal.h"

namespace vexa {
namespace {

constexpr uint32_t kMemoryWords = kGeneratedMemoryEnd / 4;
constexpr uint32_t kPairedMinimumWords = 128;

/// Bytes that one transfer of a phase reads or writes on one tile; the
/// hazard patterns aim new transfers at them.
struct TouchedSpan {
  uint16_t tile = 0;
  uint32_t address = 0;
  uint32_t words = 0;
};

/// The mean of `Prng::log_uniform(lo, hi)`, roughly: the band midpoints
/// weighted by how much of each band the range covers. Only used to size
/// buffers.
[[nodiscard]] uint64_t log_uniform_mean(uint64_t lo, uint64_t hi) {
  double sum = 0;
  double weight = 0;
  for (uint64_t band_lo = std::bit_floor(lo); band_lo <= hi; band_lo *= 2) {
    const uint64_t first = std::max(band_lo, lo);
    const uint64_t last = std::min(band_lo * 2 - 1, hi);
    const double covered = static_cast<double>(last - first + 1) / static_cast<double>(band_lo);
    sum += covered * static_cast<double>(first + last) / 2;
    weight += covered;
  }
  return static_cast<uint64_t>(sum / weight);
}

class PhaseGenerator {
 public:
  PhaseGenerator(const PhaseLimits& limits, Prng& rng)
      : limits_(limits),
        rng_(rng),
        n_(limits.tile_count),
        space_(n_, rng),
        pool_(n_),
        last_source_(n_) {
    std::iota(pool_.begin(), pool_.end(), uint16_t{0});
    pair_pool_.resize(n_ / 2);
    std::iota(pair_pool_.begin(), pair_pool_.end(), uint16_t{0});
  }

  [[nodiscard]] std::vector<ExchangeScheduleTransfer> run(PhasePattern pattern) {
    if ((pattern == PhasePattern::Pairable || pattern == PhasePattern::Paired) && n_ < 4)
      pattern = PhasePattern::Multicast;
    size_words(pattern);
    transfers_.reserve(phase_transfer_count(pattern, limits_));
    switch (pattern) {
      case PhasePattern::PointToPoint:
        point_to_point();
        break;
      case PhasePattern::Shift:
        shift();
        break;
      case PhasePattern::Gather:
        gather();
        break;
      case PhasePattern::Scatter:
        scatter();
        break;
      case PhasePattern::Broadcast:
        broadcast();
        break;
      case PhasePattern::Multicast:
        multicast();
        break;
      case PhasePattern::Pairable:
        pairs(ExchangeItemWidth::Word32);
        break;
      case PhasePattern::Paired:
        pairs(ExchangeItemWidth::Paired64);
        break;
      case PhasePattern::Hazards:
        hazards();
        break;
      case PhasePattern::Repeat:
        repeat();
        break;
      case PhasePattern::Mixed:
        mixed();
        break;
    }
    keep_unpartnered_sources_unpairable();
    return std::move(transfers_);
  }

 private:
  // --- sizes -------------------------------------------------------------

  /// Caps the word counts so that the expected buffers of a tile (its
  /// sources and receives) fit its memory; a phase of thousands of
  /// multicasts gets smaller payloads instead of overlapping buffers.
  void size_words(PhasePattern pattern) {
    const uint32_t destinations_cap = destination_cap();
    uint64_t mean_destinations = 2;
    switch (pattern) {
      case PhasePattern::PointToPoint:
      case PhasePattern::Shift:
      case PhasePattern::Gather:
      case PhasePattern::Scatter:
        mean_destinations = 1;
        break;
      case PhasePattern::Broadcast:
      case PhasePattern::Multicast:
        mean_destinations =
            log_uniform_mean(std::min<uint32_t>(2, destinations_cap), destinations_cap);
        break;
      case PhasePattern::Pairable:
      case PhasePattern::Paired:
        mean_destinations = 2 * log_uniform_mean(1, pair_cap());
        break;
      case PhasePattern::Hazards:
      case PhasePattern::Repeat:
      case PhasePattern::Mixed:
        mean_destinations = 2;
        break;
    }
    // A Repeat iteration reads a span of its own.
    const uint64_t mean_sources =
        pattern == PhasePattern::Repeat ? (limits_.max_iterations + 2) / 2 : 1;
    const uint64_t buffers =
        (uint64_t{limits_.transfers} * (mean_destinations + mean_sources) + n_ - 1) / n_;
    words_cap_ = limits_.max_words;
    while (words_cap_ > limits_.min_words &&
           buffers * log_uniform_mean(limits_.min_words, words_cap_) > kMemoryWords / 2)
      words_cap_ = std::max(limits_.min_words, words_cap_ / 2);
  }

  /// A word count between the minimum and `hi` (both within the cap).
  [[nodiscard]] uint32_t draw_words(uint32_t hi = kMaximumTransferWords) {
    hi = std::clamp(hi, limits_.min_words, words_cap_);
    return static_cast<uint32_t>(rng_.log_uniform(limits_.min_words, hi));
  }

  /// A word count of a large transfer: from the upper bands of the range.
  [[nodiscard]] uint32_t draw_large_words() {
    const uint32_t lo = std::clamp<uint32_t>(512, limits_.min_words, words_cap_);
    return static_cast<uint32_t>(rng_.log_uniform(lo, words_cap_));
  }

  /// A pairable word count: a multiple of 4, at least 128.
  [[nodiscard]] uint32_t draw_paired_words() {
    const PairedWordRange range = paired_word_range(limits_);
    const uint32_t hi = std::max(range.lo, std::min(range.hi, words_cap_ & ~3u));
    return static_cast<uint32_t>(rng_.log_uniform(range.lo, hi)) & ~3u;
  }

  /// `words` shrunk to `free` when at least `floor` words are free; otherwise
  /// unchanged, and the buffer will reuse the tile's space.
  [[nodiscard]] static uint32_t fit(uint32_t words, uint32_t free, uint32_t floor) {
    return free >= floor ? std::min(words, free) : words;
  }

  [[nodiscard]] uint32_t destination_cap() const {
    return std::min<uint32_t>(limits_.max_destinations, n_ - 1);
  }
  [[nodiscard]] uint32_t pair_cap() const {
    return std::max<uint32_t>(1, std::min<uint32_t>(n_ / 2 - 1, limits_.max_destinations / 2));
  }
  [[nodiscard]] uint32_t iteration_count(uint32_t most) {
    return static_cast<uint32_t>(
        rng_.range(2, std::max<uint32_t>(2, std::min(most, limits_.max_iterations))));
  }

  // --- tiles -------------------------------------------------------------

  [[nodiscard]] bool full() const { return transfers_.size() >= limits_.transfers; }
  [[nodiscard]] uint32_t left() const {
    return limits_.transfers - static_cast<uint32_t>(transfers_.size());
  }

  /// True for the last tile of an odd tile count, which has no pair partner.
  [[nodiscard]] bool unpartnered(uint16_t tile) const { return n_ % 2 == 1 && tile == n_ - 1; }

  [[nodiscard]] uint16_t any_tile() { return static_cast<uint16_t>(rng_.below(n_)); }

  /// A tile other than `tile`.
  [[nodiscard]] uint16_t other_tile(uint16_t tile) {
    const auto t = static_cast<uint16_t>(rng_.below(n_ - 1));
    return t >= tile ? static_cast<uint16_t>(t + 1) : t;
  }

  /// `count` distinct tiles in random order, never `excluded` (pass n_ to
  /// exclude nothing). A partial shuffle of the tile pool.
  [[nodiscard]] std::vector<uint16_t> sample_tiles(uint32_t count, uint32_t excluded) {
    std::vector<uint16_t> picked;
    picked.reserve(count);
    for (uint32_t i = 0; picked.size() < count; ++i) {
      internal_assert(i < n_, "enough tiles to sample");
      std::swap(pool_[i], pool_[i + rng_.below(n_ - i)]);
      if (pool_[i] != excluded) picked.push_back(pool_[i]);
    }
    return picked;
  }

  /// A multicast's destination count: small counts are the common case.
  [[nodiscard]] uint32_t destination_count(uint32_t cap) {
    cap = std::min(cap, destination_cap());
    return static_cast<uint32_t>(rng_.log_uniform(std::min<uint32_t>(2, cap), cap));
  }

  // --- transfers ---------------------------------------------------------

  [[nodiscard]] ExchangeScheduleTransfer& open(
      uint16_t source, uint32_t words, ExchangeItemWidth width = ExchangeItemWidth::Word32) {
    ExchangeScheduleTransfer& t = transfers_.emplace_back();
    t.source = source;
    t.words = words;
    t.width = width;
    return t;
  }

  void add_source(ExchangeScheduleTransfer& t, uint32_t address) {
    t.source_addresses.push_back(address);
    reads_.push_back({t.source, address, t.words});
  }

  /// Source spans of their own for `t`; a single one is sometimes the span
  /// of the tile's previous transfer (one tensor sent twice).
  void add_fresh_sources(ExchangeScheduleTransfer& t, uint32_t align, uint32_t iterations) {
    TouchedSpan& last = last_source_[t.source];
    if (iterations == 1 && last.words >= t.words && last.address % align == 0 && rng_.chance(10)) {
      add_source(t, last.address);
      return;
    }
    const size_t first = t.source_addresses.size();
    space_.reserve_sources(t.source, t.words, align, iterations,
                           unpartnered(t.source) && align == 4, rng_, t.source_addresses);
    if (iterations == 1) last = {t.source, t.source_addresses[first], t.words};
    for (size_t i = first; i < t.source_addresses.size(); ++i)
      reads_.push_back({t.source, t.source_addresses[i], t.words});
    if (t.source_addresses.size() > 1) repeated_.push_back(transfers_.size() - 1);
  }

  void add_destination(ExchangeScheduleTransfer& t, uint16_t tile, uint32_t address) {
    internal_assert(tile != t.source, "generated destination is off the source tile");
    t.destinations.push_back({tile, address});
    writes_.push_back({tile, address, t.words});
  }

  /// A Word32 transfer from `source` to `destinations`, reading fresh source
  /// spans and writing fresh buffers: one per destination, or one address
  /// shared by all of them when `common`.
  void emit(uint16_t source, std::span<const uint16_t> destinations, uint32_t words,
            uint32_t iterations, bool common) {
    if (common) {
      words = fit(words, space_.common_free_words(destinations, 4), limits_.min_words);
    } else {
      for (uint16_t d : destinations)
        words = fit(words, space_.free_words(d, 4), limits_.min_words);
    }
    ExchangeScheduleTransfer& t = open(source, words);
    add_fresh_sources(t, 4, iterations);
    if (common) {
      const uint32_t address = space_.reserve_common(destinations, words, 4, rng_);
      for (uint16_t d : destinations) add_destination(t, d, address);
      return;
    }
    for (uint16_t d : destinations) add_destination(t, d, space_.reserve(d, words, 4, true, rng_));
  }

  void emit_single(uint16_t source, uint16_t destination, uint32_t words, uint32_t iterations = 1) {
    const uint16_t d[] = {destination};
    emit(source, d, words, iterations, false);
  }

  /// A span starting inside `span` and, from there, of up to `words` words,
  /// not past the end of generated memory: (address, words).
  [[nodiscard]] std::pair<uint32_t, uint32_t> overlapping(const TouchedSpan& span, uint32_t words) {
    const uint32_t room = (kGeneratedMemoryEnd - span.address) / 4;  // at least span.words
    const uint32_t latest = std::min(span.words - 1, room - std::min(room, limits_.min_words));
    const uint32_t offset = rng_.chance(50) ? 0 : static_cast<uint32_t>(rng_.below(latest + 1));
    const uint32_t address = span.address + 4 * offset;
    return {address, std::max<uint32_t>(1, std::min(words, room - offset))};
  }

  /// One of the last 16 spans of `spans`: hazards are made against recent
  /// traffic, as in a compiled model's buffer reuse.
  [[nodiscard]] const TouchedSpan& recent(const std::vector<TouchedSpan>& spans) {
    const size_t window = std::min<size_t>(spans.size(), 16);
    return spans[spans.size() - 1 - rng_.below(window)];
  }

  // --- patterns ----------------------------------------------------------

  void point_to_point() {
    const uint32_t count = std::min<uint32_t>(limits_.transfers, n_);
    // A random permutation; a tile mapped to itself swaps with another tile,
    // which never makes a new fixed point.
    std::vector<uint16_t> receiver(n_);
    std::iota(receiver.begin(), receiver.end(), uint16_t{0});
    for (uint32_t i = n_ - 1; i > 0; --i) std::swap(receiver[i], receiver[rng_.below(i + 1)]);
    for (uint16_t i = 0; i < n_; ++i)
      if (receiver[i] == i) std::swap(receiver[i], receiver[other_tile(i)]);
    std::vector<uint16_t> senders = sample_tiles(count, n_);
    std::sort(senders.begin(), senders.end());
    for (uint16_t s : senders) emit_single(s, receiver[s], draw_words());
  }

  void shift() {
    uint32_t k = 0;
    switch (rng_.below(4)) {
      case 0:
      case 1:
        k = static_cast<uint32_t>(rng_.range(1, std::min<uint32_t>(4, n_ - 1)));
        break;
      case 2:
        k = uint32_t{1} << rng_.below(std::bit_width(uint32_t{n_} - 1u));
        break;
      default:
        k = static_cast<uint32_t>(rng_.range(1, n_ - 1));
        break;
    }
    const uint32_t count = std::min<uint32_t>(limits_.transfers, n_);
    const uint32_t start = static_cast<uint32_t>(rng_.below(n_));
    // Halo exchanges move equal slices; other shifts vary.
    const bool equal = rng_.chance(50);
    const uint32_t slice = draw_words();
    for (uint32_t i = 0; i < count; ++i) {
      const auto s = static_cast<uint16_t>((start + i) % n_);
      emit_single(s, static_cast<uint16_t>((s + k) % n_), equal ? slice : draw_words());
    }
  }

  /// One root receives from `fan` distinct senders into consecutive buffers.
  void gather_into(uint16_t root, uint32_t fan, uint32_t words_hi) {
    const std::vector<uint16_t> senders = sample_tiles(fan, root);
    const bool equal = rng_.chance(60);
    const uint32_t slice = draw_words(words_hi);
    const uint32_t per_slice = space_.free_words(root, 4) / fan;
    for (uint16_t s : senders) {
      const uint32_t words =
          fit(equal ? slice : draw_words(words_hi), per_slice, limits_.min_words);
      ExchangeScheduleTransfer& t = open(s, words);
      add_fresh_sources(t, 4, 1);
      add_destination(t, root, space_.reserve(root, words, 4, false, rng_));
    }
  }

  void gather() {
    const uint32_t cap = std::min<uint32_t>(64, n_ - 1);
    while (!full()) {
      const uint32_t fan = std::min(
          left(), static_cast<uint32_t>(rng_.log_uniform(std::min<uint32_t>(2, cap), cap)));
      gather_into(any_tile(), fan, kMaximumTransferWords);
    }
  }

  void scatter() {
    while (!full()) {
      // A block of tiles, and a few roots that each hand every member its slice.
      const auto group = static_cast<uint32_t>(rng_.log_uniform(2, std::min<uint32_t>(64, n_)));
      const uint32_t first = static_cast<uint32_t>(rng_.below(n_));
      const std::vector<uint16_t> roots =
          sample_tiles(std::min<uint32_t>(n_, static_cast<uint32_t>(rng_.range(2, 4))), n_);
      for (uint16_t root : roots) {
        std::vector<uint16_t> members;
        for (uint32_t i = 0; i < group; ++i) {
          const auto m = static_cast<uint16_t>((first + i) % n_);
          if (m != root) members.push_back(m);
        }
        if (members.empty()) continue;
        uint32_t words = draw_words();
        for (uint16_t m : members) words = fit(words, space_.free_words(m, 4), limits_.min_words);
        // The slices are consecutive parts of one source buffer when it fits.
        // A spare word lets the slices of an unpartnered root start off the
        // 8-byte grid.
        const bool off_grid = unpartnered(root) && words % 2 == 0;
        const uint64_t whole = uint64_t{words} * members.size() + (off_grid ? 1 : 0);
        const bool sliced = whole <= space_.free_words(root, 4);
        uint32_t base =
            sliced ? space_.reserve(root, static_cast<uint32_t>(whole), 4, true, rng_) : 0;
        if (off_grid && base % 8 == 0) base += 4;
        for (size_t i = 0; i < members.size(); ++i) {
          if (full()) return;
          ExchangeScheduleTransfer& t = open(root, words);
          if (sliced) {
            add_source(t, base + static_cast<uint32_t>(size_t{4} * words * i));
          } else {
            add_fresh_sources(t, 4, 1);
          }
          add_destination(t, members[i], space_.reserve(members[i], words, 4, true, rng_));
        }
      }
    }
  }

  /// A block of `count` consecutive tiles from a random start, skipping `source`.
  [[nodiscard]] std::vector<uint16_t> tile_block(uint32_t count, uint16_t source) {
    std::vector<uint16_t> block;
    block.reserve(count);
    for (uint32_t t = static_cast<uint32_t>(rng_.below(n_)); block.size() < count; t = (t + 1) % n_)
      if (t != source) block.push_back(static_cast<uint16_t>(t));
    return block;
  }

  void broadcast_one(uint32_t destinations_cap, uint32_t words) {
    const uint16_t s = any_tile();
    const std::vector<uint16_t> block = tile_block(destination_count(destinations_cap), s);
    emit(s, block, words, 1, true);
  }

  void multicast_one(uint32_t destinations_cap, uint32_t words) {
    const uint16_t s = any_tile();
    const std::vector<uint16_t> destinations = sample_tiles(destination_count(destinations_cap), s);
    emit(s, destinations, words, 1, rng_.chance(30));
  }

  void broadcast() {
    while (!full()) broadcast_one(limits_.max_destinations, draw_words());
  }

  void multicast() {
    while (!full()) multicast_one(limits_.max_destinations, draw_words());
  }

  /// Multicasts to whole tile pairs 2k, 2k + 1 at one address per pair (a
  /// multiple of 8), from a source whose partner exists and receives nothing,
  /// reading 8-aligned spans: `Word32` ones qualify for paired sending,
  /// `Paired64` ones are paired already.
  void pairs(ExchangeItemWidth width) {
    const auto pair_count = static_cast<uint32_t>(pair_pool_.size());
    while (!full()) {
      const auto s = static_cast<uint16_t>(rng_.below(uint64_t{2} * pair_count));
      const uint32_t own = s >> 1;
      const auto wanted = static_cast<uint32_t>(rng_.log_uniform(1, pair_cap()));
      std::vector<uint16_t> tiles;
      for (uint32_t i = 0; tiles.size() < size_t{2} * wanted; ++i) {
        std::swap(pair_pool_[i], pair_pool_[i + rng_.below(pair_count - i)]);
        if (pair_pool_[i] == own) continue;
        // Either tile of the pair may come first; the pair stays adjacent.
        const auto first = static_cast<uint16_t>(2 * pair_pool_[i] + (rng_.chance(50) ? 1 : 0));
        tiles.push_back(first);
        tiles.push_back(first ^ 1);
      }
      const bool shared = rng_.chance(50);
      const uint32_t floor = paired_word_range(limits_).lo;
      uint32_t words = draw_paired_words();
      if (shared) {
        words = fit(words, space_.common_free_words(tiles, 8) & ~3u, floor);
      } else {
        for (size_t i = 0; i < tiles.size(); i += 2)
          words =
              fit(words, space_.common_free_words(std::span(tiles).subspan(i, 2), 8) & ~3u, floor);
      }
      ExchangeScheduleTransfer& t = open(s, words, width);
      add_fresh_sources(t, 8, rng_.chance(15) ? iteration_count(3) : 1);
      if (shared) {
        const uint32_t address = space_.reserve_common(tiles, words, 8, rng_);
        for (uint16_t d : tiles) add_destination(t, d, address);
        continue;
      }
      for (size_t i = 0; i < tiles.size(); i += 2) {
        const uint32_t address =
            space_.reserve_common(std::span(tiles).subspan(i, 2), words, 8, rng_);
        add_destination(t, tiles[i], address);
        add_destination(t, tiles[i + 1], address);
      }
    }
  }

  /// Reads what an earlier transfer wrote (read after write) and sends it on.
  void forward() {
    const TouchedSpan written = recent(writes_);
    const auto [address, words] = overlapping(written, draw_words());
    const uint16_t d = other_tile(written.tile);
    ExchangeScheduleTransfer& t = open(written.tile, words);
    add_source(t, address);
    add_destination(t, d, space_.reserve(d, words, 4, true, rng_));
  }

  /// Writes over bytes that an earlier transfer reads (write after read).
  void overwrite_read() {
    const TouchedSpan read = recent(reads_);
    const auto [address, words] = overlapping(read, draw_words());
    ExchangeScheduleTransfer& t = open(other_tile(read.tile), words);
    add_fresh_sources(t, 4, 1);
    add_destination(t, read.tile, address);
  }

  /// Writes over bytes that an earlier transfer writes (write after write).
  void overwrite_written() {
    const TouchedSpan written = recent(writes_);
    const auto [address, words] = overlapping(written, draw_words());
    ExchangeScheduleTransfer& t = open(other_tile(written.tile), words);
    add_fresh_sources(t, 4, 1);
    add_destination(t, written.tile, address);
  }

  /// A payload handed on from tile to tile: every link reads what the
  /// previous link wrote.
  void chain() {
    const uint32_t links = std::min(left(), static_cast<uint32_t>(rng_.range(2, 5)));
    uint16_t at = any_tile();
    emit_single(at, other_tile(at), draw_words());
    for (uint32_t i = 1; i < links; ++i) forward_last();
  }

  /// Forwards the whole payload of the last transfer's only destination.
  void forward_last() {
    const ExchangeScheduleTransfer& last = transfers_.back();
    const ExchangeScheduleDestination from = last.destinations.front();
    const uint32_t words = last.words;
    const uint16_t d = other_tile(from.tile);
    ExchangeScheduleTransfer& t = open(from.tile, words);
    add_source(t, from.address);
    add_destination(t, d, space_.reserve(d, words, 4, true, rng_));
  }

  /// A fresh transfer of the hazard patterns: mostly single-destination,
  /// sometimes to a few tiles, sometimes with Repeat iterations.
  void fresh(uint32_t iterations_percent) {
    const uint16_t s = any_tile();
    const uint32_t iterations =
        rng_.chance(iterations_percent) ? iteration_count(limits_.max_iterations) : 1;
    if (rng_.chance(25)) {
      emit(s, sample_tiles(destination_count(3), s), draw_words(), iterations, false);
      return;
    }
    emit_single(s, other_tile(s), draw_words(), iterations);
  }

  void hazards() {
    while (!full()) {
      const uint64_t pick = writes_.empty() ? 0 : rng_.below(100);
      if (pick < 20) {
        fresh(10);
      } else if (pick < 50) {
        forward();
      } else if (pick < 70) {
        overwrite_read();
      } else if (pick < 85) {
        overwrite_written();
      } else {
        chain();
      }
    }
  }

  /// Reads, in a later Repeat iteration only, bytes that an earlier transfer
  /// wrote: the first iteration alone shows no hazard.
  void late_iteration_read() {
    const TouchedSpan written = recent(writes_);
    const uint32_t words = draw_words(written.words);
    const uint32_t stride = 4 * words;
    uint32_t iterations = iteration_count(limits_.max_iterations);
    // Iteration `late` reads at the written address; earlier ones below it.
    const uint32_t late = std::min<uint32_t>(static_cast<uint32_t>(rng_.range(1, iterations - 1)),
                                             written.address / stride);
    if (late == 0) {
      fresh(100);
      return;
    }
    const uint32_t base = written.address - late * stride;
    while (iterations > late + 1 &&
           uint64_t{base} + (iterations - 1) * uint64_t{stride} + stride > kGeneratedMemoryEnd)
      --iterations;
    const uint16_t d = other_tile(written.tile);
    ExchangeScheduleTransfer& t = open(written.tile, words);
    for (uint32_t i = 0; i < iterations; ++i) add_source(t, base + i * stride);
    repeated_.push_back(transfers_.size() - 1);
    add_destination(t, d, space_.reserve(d, words, 4, true, rng_));
  }

  /// Writes over bytes that only a later Repeat iteration of an earlier
  /// transfer reads.
  void late_iteration_overwrite() {
    if (repeated_.empty()) {
      fresh(100);
      return;
    }
    const ExchangeScheduleTransfer& earlier = transfers_[repeated_[rng_.below(repeated_.size())]];
    const uint32_t late = static_cast<uint32_t>(rng_.range(1, earlier.source_addresses.size() - 1));
    const TouchedSpan read{earlier.source, earlier.source_addresses[late], earlier.words};
    const auto [address, words] = overlapping(read, draw_words());
    ExchangeScheduleTransfer& t = open(other_tile(read.tile), words);
    add_fresh_sources(t, 4, 1);
    add_destination(t, read.tile, address);
  }

  void repeat() {
    while (!full()) {
      const uint64_t pick = writes_.empty() ? 0 : rng_.below(100);
      if (pick < 80) {
        fresh(pick < 60 ? 100 : 80);
      } else if (pick < 90) {
        late_iteration_read();
      } else {
        late_iteration_overwrite();
      }
    }
  }

  void mixed() {
    while (!full()) {
      const uint64_t pick = rng_.below(100);
      if (pick < 50) {
        const uint16_t s = any_tile();
        emit_single(s, other_tile(s), draw_words(256));
      } else if (pick < 58) {
        const uint16_t s = any_tile();
        emit_single(s, other_tile(s), draw_large_words());
      } else if (pick < 72) {
        multicast_one(8, draw_words(512));
      } else if (pick < 77) {
        broadcast_one(limits_.max_destinations, draw_words(1024));
      } else if (pick < 87) {
        const uint32_t cap = std::min<uint32_t>(16, n_ - 1);
        const uint32_t fan = std::min(
            left(), static_cast<uint32_t>(rng_.log_uniform(std::min<uint32_t>(2, cap), cap)));
        gather_into(any_tile(), fan, 512);
      } else if (pick < 95 && !writes_.empty()) {
        if (rng_.chance(60)) {
          forward();
        } else {
          overwrite_read();
        }
      } else {
        const uint16_t s = any_tile();
        emit_single(s, other_tile(s), draw_words(512), iteration_count(4));
      }
    }
  }

  /// With an odd tile count the last tile has no pair partner, and a
  /// `Word32` transfer from it that otherwise qualifies for paired sending
  /// makes the width selection refuse the whole phase. Its own source spans
  /// start off the 8-byte grid already; a source address that reads what the
  /// tile received is moved there here (only hazard traffic does that).
  void keep_unpartnered_sources_unpairable() {
    for (ExchangeScheduleTransfer& t : transfers_) {
      if (!unpartnered(t.source) || t.width != ExchangeItemWidth::Word32) continue;
      if (t.words < kPairedMinimumWords || t.words % 2 != 0) continue;
      const bool aligned = std::all_of(t.source_addresses.begin(), t.source_addresses.end(),
                                       [](uint32_t a) { return a % 8 == 0; });
      if (!aligned) continue;
      uint32_t& first = t.source_addresses.front();
      first = first >= 4 ? first - 4 : first + 4;
    }
  }

  const PhaseLimits& limits_;
  Prng& rng_;
  const uint16_t n_;
  TileSpace space_;
  std::vector<uint16_t> pool_;            // tiles, partly shuffled by sampling
  std::vector<uint16_t> pair_pool_;       // whole pairs k (tiles 2k, 2k + 1)
  std::vector<TouchedSpan> last_source_;  // per tile, its last single source span
  uint32_t words_cap_ = kMaximumTransferWords;
  std::vector<ExchangeScheduleTransfer> transfers_;
  std::vector<TouchedSpan> reads_;
  std::vector<TouchedSpan> writes_;
  std::vector<size_t> repeated_;  // transfers with several Repeat iterations
};

}  // namespace

PairedWordRange paired_word_range(const PhaseLimits& limits) {
  return {std::max(kPairedMinimumWords, align_up(limits.min_words, 4)), limits.max_words & ~3u};
}

uint32_t phase_transfer_count(PhasePattern pattern, const PhaseLimits& limits) {
  if (pattern == PhasePattern::PointToPoint || pattern == PhasePattern::Shift)
    return std::min<uint32_t>(limits.transfers, limits.tile_count);
  return limits.transfers;
}

ExchangeScheduleProblem generate_phase(PhasePattern pattern, ExchangePhaseId phase,
                                       const PhaseLimits& limits, Prng& rng) {
  internal_assert(limits.tile_count >= 2, "generated phase has two tiles");
  internal_assert(limits.min_words >= 1 && limits.min_words <= limits.max_words &&
                      limits.max_words <= kMaximumTransferWords,
                  "generated word range is valid");
  ExchangeScheduleProblem problem;
  problem.phase = phase;
  problem.transfers = PhaseGenerator(limits, rng).run(pattern);
  return problem;
}

}  // namespace vexa
