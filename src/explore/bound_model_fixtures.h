#pragma once
// Small hand-built phase models for the lower-bound tests: each is worked out
// by hand in the tests that use it.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "explore/bound_model.h"

namespace vexa::fixtures {

/// A use of a send channel or receive channel by a flat transfer.
[[nodiscard]] inline ResourceUse use(size_t transfer, uint32_t words,
                                     UseRole role = UseRole::Send) {
  return {transfer, role, 0, words, words};
}

/// Edges as predecessor lists; successors follow.
inline void link(BoundModel& m, std::vector<std::vector<size_t>> predecessors) {
  m.predecessors = std::move(predecessors);
  m.successors.assign(m.predecessors.size(), {});
  for (size_t b = 0; b < m.predecessors.size(); ++b)
    for (size_t a : m.predecessors[b]) m.successors[a].push_back(b);
}

/// A cycle of `k` single transfers (t_i from tile i to tile i + 1) where each
/// transfer's receive and the next transfer's send share a memory element. The
/// send holds its element 2 cycles past its payload, the receive 2 past its data.
[[nodiscard]] inline BoundModel memory_cycle(size_t k) {
  BoundModel m;
  m.permutation = true;
  for (size_t i = 0; i < k; ++i) {
    const auto next = static_cast<uint16_t>((i + 1) % k);
    m.timings.push_back({0, 10, 12, {{next, 1, 11, 13}}, 11, 13});
    m.sources.push_back(static_cast<uint16_t>(i));
  }
  link(m, std::vector<std::vector<size_t>>(k));
  for (size_t i = 0; i < k; ++i) {
    const size_t next = (i + 1) % k;
    m.resources.push_back({ResourceKind::MemoryElement,
                           static_cast<uint16_t>(next),
                           {{i, UseRole::Receive, 1, 11, 13}, {next, UseRole::Send, 0, 10, 12}}});
  }
  m.endpoint = 10;
  return m;
}

/// Multicasts A to tiles 1 and 2, B to 2 and 3, C to 1 and 3, from tiles 4, 5
/// and 6, 10 cycles each: no tile receives more than two, yet no two may
/// overlap.
[[nodiscard]] inline BoundModel multicast_triangle() {
  BoundModel m;
  const auto multicast = [](uint16_t a, uint16_t b) {
    return TransferTiming{0, 10, 10, {{a, 0, 10, 10}, {b, 0, 10, 10}}, 10, 10};
  };
  m.timings = {multicast(1, 2), multicast(2, 3), multicast(1, 3)};
  m.sources = {4, 5, 6};
  link(m, {{}, {}, {}});
  const auto receive = [](uint16_t tile, size_t a, size_t b) {
    return Resource{ResourceKind::ReceiveChannel,
                    tile,
                    {use(a, 10, UseRole::Receive), use(b, 10, UseRole::Receive)}};
  };
  m.resources = {{ResourceKind::SendChannel, 4, {use(0, 10)}},
                 {ResourceKind::SendChannel, 5, {use(1, 10)}},
                 {ResourceKind::SendChannel, 6, {use(2, 10)}},
                 receive(1, 0, 2),
                 receive(2, 0, 1),
                 receive(3, 1, 2)};
  m.endpoint = 20;
  return m;
}

}  // namespace vexa::fixtures
