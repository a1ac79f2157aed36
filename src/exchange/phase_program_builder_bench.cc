#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "exchange/phase_program_builder.h"
#include "exchange/row_timing.h"
#include "exchange/topology.h"

namespace vexa {
namespace {

constexpr uint32_t kItems = 16;

Topology c600_prefix(size_t tiles) {
  std::vector<uint16_t> physical = Topology::c600();
  physical.resize(tiles);
  return std::move(*Topology::create(std::move(physical)));
}

// Points the receive pointer of a multicast receiver row at byte `address`.
void set_pointer_address(InstructionRow& row, uint32_t address) {
  for (InstructionWord& w : row) {
    if ((w & 0xFC040000u) == 0x60000000u) {
      w = (w & 0x63F80000u) | address / 4;
      return;
    }
  }
}

// One placement the way the scheduler makes it: the validated search, then
// the commit that installs what the search prepared.
void place(PhaseProgramBuilder& builder, uint16_t sender, const std::vector<uint16_t>& receivers,
           const TransferRows& rows, uint32_t start, benchmark::State& state) {
  const TransferRequest request{.sender = sender,
                                .busy_tiles = {},
                                .receivers = receivers,
                                .rows = rows.view(),
                                .items = kItems};
  ExchangeResult<Placement> placement =
      builder.search(request, start, EncodingValidation::Incremental);
  if (!placement) {
    state.SkipWithError(placement.error().to_string().c_str());
    return;
  }
  const ExchangeResult<void> committed = builder.commit(std::move(*placement));
  if (!committed) state.SkipWithError(committed.error().to_string().c_str());
}

// The earliest offset from which `sender` can send `rows` without waiting for
// its own earlier payloads: the floor a scheduler knows from the tile's send
// side being free.
uint32_t send_side_free(const PhaseProgramBuilder& builder, uint16_t sender,
                        const TransferRows& rows) {
  const std::vector<ScheduledSenderRow>& sent = builder.tiles()[sender].sender_rows;
  const uint32_t free_from = sent.empty() ? 0 : sent.back().end;
  const uint32_t lead = sender_row_timing(rows.sender_row, 0)->payload_start;
  return free_from > lead ? free_from - lead : 0;
}

// Tile 0 of a 64-tile phase receives from the other tiles in turn, each
// receive landing right after the previous one's data. The receiving tile's
// program holds `range(0)` receives before the timed placements start; the
// search jumps straight past its previous receive and the encoding resumes
// near the end, so the time per placement does not grow with the program.
void BM_ReceivesOnOneTile(benchmark::State& state) {
  constexpr uint16_t kTiles = 64;
  const Topology topology = c600_prefix(kTiles);
  PhaseProgramBuilder builder(kTiles, std::make_shared<ValidationBudget>(~0ull));
  std::vector<TransferRows> rows;
  for (uint16_t s = 1; s < kTiles; ++s) {
    ExchangeResult<MulticastExchange> m =
        topology.multicast(s, std::vector<uint16_t>{0}, kItems, 0);
    rows.push_back(TransferRows{m->sender_row, m->receiver_rows});
  }
  const std::vector<uint16_t> receivers{0};
  uint32_t address = 0;
  size_t n = 0;
  const auto next = [&] {
    const size_t k = n++ % rows.size();
    const auto sender = static_cast<uint16_t>(k + 1);
    TransferRows transfer = rows[k];
    set_pointer_address(transfer.receiver_rows[0], address);
    address = (address + 4 * kItems) % 0x40000;
    place(builder, sender, receivers, transfer, send_side_free(builder, sender, transfer), state);
  };
  while (n < static_cast<size_t>(state.range(0))) next();
  for (auto _ : state) next();
  state.counters["events"] = static_cast<double>(builder.tiles()[0].receive_events.size());
}
BENCHMARK(BM_ReceivesOnOneTile)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

// Tile 0 of a sixteen-tile phase sends to the other tiles in turn, searched
// from where its send side is free.
void BM_SendsFromOneTile(benchmark::State& state) {
  constexpr uint16_t kTiles = 16;
  const Topology topology = c600_prefix(kTiles);
  PhaseProgramBuilder builder(kTiles, std::make_shared<ValidationBudget>(~0ull));
  std::vector<TransferRows> rows;
  for (uint16_t r = 1; r < kTiles; ++r) {
    ExchangeResult<MulticastExchange> m =
        topology.multicast(0, std::vector<uint16_t>{r}, kItems, 0);
    rows.push_back(TransferRows{m->sender_row, m->receiver_rows});
  }
  std::vector<uint32_t> addresses(kTiles, 0);
  size_t n = 0;
  const auto next = [&] {
    const size_t k = n++ % rows.size();
    const auto receiver = static_cast<uint16_t>(k + 1);
    TransferRows transfer = rows[k];
    set_pointer_address(transfer.receiver_rows[0], addresses[receiver]);
    addresses[receiver] = (addresses[receiver] + 4 * kItems) % 0x40000;
    place(builder, 0, {receiver}, transfer, send_side_free(builder, 0, transfer), state);
  };
  while (n < static_cast<size_t>(state.range(0))) next();
  for (auto _ : state) next();
  state.counters["rows"] = static_cast<double>(builder.tiles()[0].sender_rows.size());
}
BENCHMARK(BM_SendsFromOneTile)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vexa
