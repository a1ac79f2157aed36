/*
 * Turns the structs of a benchmark run into single JSON objects, returned as strings without a
 * newline. Each public function opens an object in a buffer of its own, names the record's kind
 * first, lets the helpers add their members and closes the object. The helpers share no state but
 * the writer they are given, and they rely on its object being open, so the order of calls is the
 * order of the fields. Values that are absent become null, except the instruction counts, whose
 * key is left out.
 */
#include "bench/records.h"

#include <cmath>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "support/utf8_repair.h"

namespace vexa {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// For field names spelled in this file, which are plain ASCII and so skip the repair that text()
// does.
void key(JsonWriter& w, const char* name) { w.Key(name); }

// Every string of a record comes through here: bytes from outside (paths,
// command words, system messages) are made valid UTF-8 first.
void text(JsonWriter& w, const std::string& value) {
  const std::string valid = repair_utf8(value);
  // The length is passed on, so a zero byte inside the value does not cut the string short.
  w.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

void optional_text(JsonWriter& w, const std::optional<std::string>& value) {
  if (value) {
    text(w, *value);
  } else {
    w.Null();
  }
}

// Load averages with two decimals, as the system reports them.
void load(JsonWriter& w, const std::array<double, 3>& averages) {
  w.StartArray();
  // Scaling, rounding and scaling back keeps two decimals: 1.236 becomes 123.6, then 124, then
  // 1.24.
  for (double a : averages) w.Double(std::round(a * 100) / 100);
  w.EndArray();
}

// Full precision is kept, unlike in load(). The values must be finite, since JSON has no NaN or
// infinity.
void samples(JsonWriter& w, const std::vector<double>& ms) {
  w.StartArray();
  for (double v : ms) w.Double(v);
  w.EndArray();
}

// Shared by phase and failure records, so that both name their subject with the same keys. A
// missing digest or phase is written as null rather than dropped, which keeps the four keys
// present in either kind.
void subject_fields(JsonWriter& w, const RecordSubject& s) {
  key(w, "snapshot");
  text(w, s.snapshot);
  key(w, "sha256");
  optional_text(w, s.sha256);
  key(w, "phase");
  if (s.phase) {
    w.Uint(*s.phase);
  } else {
    w.Null();
  }
  key(w, "options");
  text(w, s.options);
}

[[nodiscard]] std::string finished(const rapidjson::StringBuffer& buffer) {
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The header's fields of the build: its version, commit, compiler, flags,
// build type, allocator and the machine it runs on.
void build_fields(JsonWriter& w, const RunHeader& h) {
  key(w, "version");
  text(w, h.version);
  key(w, "commit");
  optional_text(w, h.commit);
  key(w, "dirty");
  if (h.dirty) {
    w.Bool(*h.dirty);
  } else {
    w.Null();
  }
  key(w, "compiler");
  text(w, h.compiler);
  key(w, "flags");
  text(w, h.flags);
  key(w, "build_type");
  text(w, h.build_type);
  key(w, "allocator");
  text(w, h.allocator);
  // An object of its own, so that the processor and core count can be read as one value.
  key(w, "machine");
  w.StartObject();
  key(w, "cpu");
  text(w, h.cpu);
  key(w, "cores");
  w.Uint(h.cores);
  w.EndObject();
}

// The header's fields of the run: when and how it was started, the
// reference helper's version, the option sets and phases.
void run_fields(JsonWriter& w, const RunHeader& h) {
  key(w, "load_start");
  load(w, h.load_start);
  key(w, "date");
  text(w, h.date);
  key(w, "command");
  w.StartArray();
  for (const std::string& word : h.command) text(w, word);
  w.EndArray();
  key(w, "jobs");
  w.Uint64(h.jobs);
  key(w, "concurrent");
  // Derived from jobs, not stored in the header struct: 1 job gives false, 4 jobs give true.
  w.Bool(h.jobs > 1);
  key(w, "warmup");
  w.Uint64(h.warmup);
  key(w, "iterations");
  w.Uint64(h.iterations);
  key(w, "rounds");
  w.Uint64(h.rounds);
  key(w, "counter");
  optional_text(w, h.counter);
  // Nested, because the header already has a "version" of its own for the build; a second one at
  // the same level would be a duplicate key.
  key(w, "reference");
  w.StartObject();
  key(w, "version");
  text(w, h.reference_version);
  w.EndObject();
  key(w, "option_sets");
  w.StartArray();
  for (const std::string& set : h.option_sets) text(w, set);
  w.EndArray();
  key(w, "phases");
  w.StartArray();
  for (uint32_t phase : h.phases) w.Uint(phase);
  w.EndArray();
}

// The header's shard, null when the run is whole, and the whole corpus.
void corpus_fields(JsonWriter& w, const RunHeader& h) {
  key(w, "shard");
  if (h.shard) {
    w.StartObject();
    key(w, "index");
    w.Uint64(h.shard->index);
    key(w, "count");
    w.Uint64(h.shard->count);
    w.EndObject();
  } else {
    w.Null();
  }
  key(w, "snapshots");
  w.StartArray();
  for (const SnapshotEntry& s : h.snapshots) {
    w.StartObject();
    key(w, "path");
    text(w, s.path);
    key(w, "size");
    w.Uint64(s.size);
    key(w, "sha256");
    optional_text(w, s.sha256);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// The three helpers write into the one object opened here, so their keys must stay distinct from
// each other and from the three written first.
std::string header_record(const RunHeader& h) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  key(w, "record");
  w.String("header");
  key(w, "schema");
  w.Int(kResultSchema);
  key(w, "tool");
  w.String("vexa-bench");
  build_fields(w, h);
  run_fields(w, h);
  corpus_fields(w, h);
  w.EndObject();
  return finished(buffer);
}

std::string phase_record(const RecordSubject& subject, const PhaseReportFields& f,
                         const PhaseSamples& measured) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  key(w, "record");
  w.String("phase");
  subject_fields(w, subject);
  key(w, "result");
  w.StartObject();
  key(w, "transfers");
  w.Uint64(f.transfers);
  key(w, "destinations");
  w.Uint64(f.destinations);
  key(w, "initial_horizon_cycles");
  w.Uint(f.initial_horizon_cycles);
  key(w, "horizon_cycles");
  w.Uint(f.horizon_cycles);
  key(w, "endpoint_lower_bound_cycles");
  w.Uint(f.endpoint_lower_bound_cycles);
  key(w, "lower_bound_gap_cycles");
  w.Uint(f.lower_bound_gap_cycles);
  key(w, "neighborhood_improvements");
  w.Uint(f.neighborhood_improvements);
  key(w, "row_words");
  w.Uint64(f.row_words);
  key(w, "maximum_row_words");
  w.Uint64(f.maximum_row_words);
  key(w, "reused");
  w.Bool(f.reused);
  key(w, "row_fingerprint");
  // Written as a hexadecimal string, since many JSON readers hold numbers as doubles, which are
  // exact only up to 2^53. Zeros pad it to 16 digits: 255 becomes "00000000000000ff".
  text(w, fmt::format("{:016x}", f.row_fingerprint));
  key(w, "invariants");
  // A constant, not a result worked out here: the caller must ask for a phase record only when the
  // phase's invariants held.
  w.String("PASS");
  w.EndObject();
  key(w, "samples");
  w.StartObject();
  key(w, "schedule_codegen_ms");
  samples(w, measured.schedule_codegen_ms);
  key(w, "validation_ms");
  samples(w, measured.validation_ms);
  w.EndObject();
  key(w, "reference_ms");
  samples(w, measured.reference_ms);
  // Matched to the samples by position: rounds 1, 1, 2 say that the third timing came from the
  // second round. The lengths are not compared here, so the caller has to keep the vectors in
  // step.
  key(w, "sample_rounds");
  w.StartArray();
  for (size_t round : measured.rounds) w.Uint64(round);
  w.EndArray();
  // Counted but empty gives an empty array; not counted gives no key at all.
  if (measured.instructions) {
    key(w, "instructions");
    w.StartArray();
    for (uint64_t count : *measured.instructions) w.Uint64(count);
    w.EndArray();
  }
  w.EndObject();
  return finished(buffer);
}

// Carries the error in place of a result and samples. The subject's phase may be none here, which
// subject_fields() writes as null.
std::string failure_record(const RecordSubject& subject, const std::string& error) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  key(w, "record");
  w.String("failure");
  subject_fields(w, subject);
  key(w, "error");
  text(w, error);
  w.EndObject();
  return finished(buffer);
}

std::string summary_record(const RunSummary& s) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  key(w, "record");
  w.String("summary");
  key(w, "records");
  w.Uint64(s.phase_records);
  key(w, "failures");
  w.Uint64(s.failures);
  key(w, "load_end");
  load(w, s.load_end);
  key(w, "elapsed_seconds");
  // Rounded to milliseconds: 12.34567 s is written as 12.346.
  w.Double(std::round(s.elapsed_seconds * 1000) / 1000);
  key(w, "complete");
  w.Bool(true);
  w.EndObject();
  return finished(buffer);
}

}  // namespace vexa
