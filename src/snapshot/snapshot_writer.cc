#include "snapshot/snapshot_writer.h"

#include <cstdio>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "support/atomic_file.h"
#include "support/output_stream.h"

namespace vexa {
namespace {

[[nodiscard]] std::string_view width_name(ExchangeItemWidth width) {
  return width == ExchangeItemWidth::Paired64 ? "Paired64" : "Word32";
}

void append_transfer(const ExchangeScheduleTransfer& t, fmt::memory_buffer& out) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, R"({{"source":{},"source_addresses":[)", t.source);
  for (size_t i = 0; i < t.source_addresses.size(); ++i)
    fmt::format_to(it, "{}{}", i == 0 ? "" : ",", t.source_addresses[i]);
  fmt::format_to(it, R"(],"destinations":[)");
  for (size_t i = 0; i < t.destinations.size(); ++i)
    fmt::format_to(it, R"({}{{"tile":{},"address":{}}})", i == 0 ? "" : ",", t.destinations[i].tile,
                   t.destinations[i].address);
  fmt::format_to(it, R"(],"words":{},"width":"{}"}})", t.words, width_name(t.width));
}

/// One phase, without the separator that follows it.
void append_phase(const ExchangeScheduleProblem& problem, fmt::memory_buffer& out) {
  fmt::format_to(std::back_inserter(out), R"({{"phase":{},"transfers":[)", problem.phase);
  for (size_t i = 0; i < problem.transfers.size(); ++i) {
    out.push_back(i == 0 ? '\n' : ',');
    if (i != 0) out.push_back('\n');
    append_transfer(problem.transfers[i], out);
  }
  fmt::format_to(std::back_inserter(out), "]}}");
}

void append_header(const ExchangeScheduleSnapshot& snapshot, fmt::memory_buffer& out) {
  fmt::format_to(std::back_inserter(out), R"({{"schema_version":{},"tile_count":{},"phases":[)",
                 snapshot.schema_version, snapshot.tile_count);
  out.push_back('\n');
}

void append_phase_line(const ExchangeScheduleSnapshot& snapshot, size_t index,
                       fmt::memory_buffer& out) {
  append_phase(snapshot.phases[index], out);
  if (index + 1 < snapshot.phases.size()) out.push_back(',');
  out.push_back('\n');
}

constexpr std::string_view kTrailer = "]}\n";

}  // namespace

void append_snapshot_json(const ExchangeScheduleSnapshot& snapshot, fmt::memory_buffer& out) {
  append_header(snapshot, out);
  for (size_t i = 0; i < snapshot.phases.size(); ++i) append_phase_line(snapshot, i, out);
  out.append(kTrailer);
}

std::string snapshot_json(const ExchangeScheduleSnapshot& snapshot) {
  fmt::memory_buffer out;
  append_snapshot_json(snapshot, out);
  return fmt::to_string(out);
}

std::expected<void, ErrorChain> write_snapshot_file(const ExchangeScheduleSnapshot& snapshot,
                                                    const std::string& path) {
  const bool to_stdout = path == "-";
  std::optional<AtomicFile> file;
  if (!to_stdout) {
    std::expected<AtomicFile, ErrorChain> opened = AtomicFile::open(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    file.emplace(std::move(*opened));
  }
  auto write = [&](std::string_view bytes) {
    return to_stdout ? write_output(stdout, bytes) : file->write(bytes);
  };

  // One phase at a time: a phase of 20,000 transfers is about 2 MB of text,
  // written with one call.
  fmt::memory_buffer chunk;
  append_header(snapshot, chunk);
  for (size_t i = 0; i < snapshot.phases.size(); ++i) {
    append_phase_line(snapshot, i, chunk);
    if (auto written = write({chunk.data(), chunk.size()}); !written) return written;
    chunk.clear();
  }
  chunk.append(kTrailer);
  if (auto written = write({chunk.data(), chunk.size()}); !written) return written;
  return to_stdout ? flush_output(stdout) : file->commit();
}

}  // namespace vexa
