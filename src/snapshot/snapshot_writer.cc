#include "snapshot/snapshot_writer.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "snapshot/snapshot_schema.h"
#include "support/atomic_file.h"
#include "support/output_stream.h"
#include "support/try.h"

namespace vexa {
namespace {

// Where the exporter's file form breaks lines in a list; every other list,
// and every record, is compact.
enum class ListLines : uint8_t {
  None,
  // "[\n" then every element followed by ",\n", the last by "\n": one
  // element per line, and the list's brackets on lines of their own.
  AfterEachElement,
  // "[" then every element preceded by "\n", after the first by ",\n".
  BeforeEachElement,
};

// The lines of a list of `Element`: one phase, and one transfer, per line.
template <class Element>
inline constexpr ListLines kListLines = ListLines::None;
template <>
inline constexpr ListLines kListLines<ExchangeScheduleProblem> = ListLines::AfterEachElement;
template <>
inline constexpr ListLines kListLines<ExchangeScheduleTransfer> = ListLines::BeforeEachElement;

// Appends the JSON text of the records to `out` by walking their schema
// (snapshot_schema.h). After each line of an AfterEachElement list it calls
// `line_done(out)`, which may pass the text on and clear `out`, and stops
// writing once that returns false.
template <class LineDone>
class JsonWriter {
 public:
  JsonWriter(fmt::memory_buffer& out, LineDone& line_done) : out_(out), line_done_(line_done) {}

  template <SnapshotRecord Record>
  void write(const Record& record) {
    out_.push_back('{');
    bool first = true;
    for_each_field<Record>([&](const auto& field) {
      if (!first) out_.push_back(',');
      first = false;
      out_.push_back('"');
      out_.append(field.name);
      out_.append(std::string_view("\":"));
      write(record.*field.member);
    });
    out_.push_back('}');
  }

  template <SnapshotEnum Enum>
  void write(Enum value) {
    out_.push_back('"');
    out_.append(variant_name(value));
    out_.push_back('"');
  }

  void write(uint32_t value) { out_.append(fmt::format_int(value)); }
  void write(uint16_t value) { out_.append(fmt::format_int(value)); }

  template <class Element>
  void write(const std::vector<Element>& list) {
    constexpr ListLines kLines = kListLines<Element>;
    out_.push_back('[');
    if constexpr (kLines == ListLines::AfterEachElement) out_.push_back('\n');
    for (size_t i = 0; i < list.size() && going_; ++i) {
      if constexpr (kLines == ListLines::BeforeEachElement) {
        if (i != 0) out_.push_back(',');
        out_.push_back('\n');
      } else if constexpr (kLines == ListLines::None) {
        if (i != 0) out_.push_back(',');
      }
      write(list[i]);
      if constexpr (kLines == ListLines::AfterEachElement) {
        if (i + 1 < list.size()) out_.push_back(',');
        out_.push_back('\n');
        going_ = line_done_(out_);
      }
    }
    out_.push_back(']');
  }

 private:
  fmt::memory_buffer& out_;
  LineDone& line_done_;
  bool going_ = true;
};

// Appends the file form of `snapshot`, calling `line_done` as JsonWriter does.
template <class LineDone>
void append_file_form(const ExchangeScheduleSnapshot& snapshot, fmt::memory_buffer& out,
                      LineDone&& line_done) {
  JsonWriter<std::remove_reference_t<LineDone>> writer(out, line_done);
  writer.write(snapshot);
  out.push_back('\n');
}

}  // namespace

void append_snapshot_json(const ExchangeScheduleSnapshot& snapshot, fmt::memory_buffer& out) {
  append_file_form(snapshot, out, [](fmt::memory_buffer&) { return true; });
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
    VEXA_TRY(AtomicFile opened, AtomicFile::open(path));
    file.emplace(std::move(opened));
  }
  auto write = [&](std::string_view bytes) {
    return to_stdout ? write_output(stdout, bytes) : file->write(bytes);
  };

  // One phase at a time: a phase of 20,000 transfers is about 2 MB of text,
  // written with one call.
  fmt::memory_buffer chunk;
  std::expected<void, ErrorChain> written;
  append_file_form(snapshot, chunk, [&](fmt::memory_buffer& line) {
    written = write({line.data(), line.size()});
    line.clear();
    return written.has_value();
  });
  if (!written) return written;
  VEXA_TRY_VOID(write({chunk.data(), chunk.size()}));
  return to_stdout ? flush_output(stdout) : file->commit();
}

}  // namespace vexa
