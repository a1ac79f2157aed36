/*
 * Joins the result files of one sharded run into a single file laid out like the unsharded run's.
 * All shards are read into memory first, then their headers are compared, then their records are
 * checked for overlaps and gaps; the later steps dereference members that the earlier ones have
 * proved present. The merged records are pointers into the loaded shards, sorted into corpus order
 * and written with their original text. Only the header and the summary are built anew, the header
 * from the first shard's copy.
 */
#include "bench/merge.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench/records.h"
#include "bench/result_reading.h"
#include "support/line_file.h"
#include "support/try.h"

namespace vexa {
namespace {

// Header members every shard of one run shares.
constexpr const char* kSharedMembers[] = {"version",    "commit", "option_sets", "warmup",
                                          "iterations", "phases", "snapshots"};

// What two shards must not both hold: one phase (or whole-snapshot failure)
// of one snapshot file under one option set.
using RecordKey = std::tuple<std::string, std::string, std::string, std::string>;

// Compact JSON text of a value, used to write the header and as a comparable key for phases and
// machines.
[[nodiscard]] std::string member_text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

[[nodiscard]] const rapidjson::Value* member(const rapidjson::Value& json, const char* name) {
  const auto found = json.FindMember(name);
  return found == json.MemberEnd() ? nullptr : &found->value;
}

// The phase is kept as JSON text, so a string keeps its quotes: a phase named "null" stays
// distinct from a null phase. A record without the member gets the same key as one whose phase is
// null.
[[nodiscard]] RecordKey record_key(const rapidjson::Value& record) {
  const rapidjson::Value* phase = member(record, "phase");
  return {string_member(record, "snapshot").value_or(""),
          string_member(record, "sha256").value_or(""),
          phase != nullptr ? member_text(*phase) : "null",
          string_member(record, "options").value_or("")};
}

// 0 stands for a missing member as well as for a negative, fractional or non-numeric one, so
// callers cannot tell these from a real 0.
[[nodiscard]] uint64_t uint_member(const rapidjson::Value& json, const char* name) {
  const rapidjson::Value* value = member(json, name);
  return value != nullptr && value->IsUint64() ? value->GetUint64() : 0;
}

[[nodiscard]] double double_member(const rapidjson::Value& json, const char* name) {
  const rapidjson::Value* value = member(json, name);
  return value != nullptr && value->IsNumber() ? value->GetDouble() : 0;
}

// A record's place in the unsharded run: snapshot, then option set; the
// phases of one (snapshot, option set) are all in one shard, in order.
struct CorpusOrder {
  std::map<std::string, size_t> snapshots;
  std::map<std::string, size_t> option_sets;

  // Pairs compare by snapshot first: {1, 0} comes before {1, 1}, and both before {2, 0}. A name
  // the header does not list gets the map's size, one past the last position, and so sorts after
  // the listed ones.
  std::pair<size_t, size_t> operator()(const rapidjson::Value& record) const {
    const auto s = snapshots.find(string_member(record, "snapshot").value_or(""));
    const auto o = option_sets.find(string_member(record, "options").value_or(""));
    return {s == snapshots.end() ? snapshots.size() : s->second,
            o == option_sets.end() ? option_sets.size() : o->second};
  }
};

// Reads every shard's file: each must hold a finished run of a shard.
[[nodiscard]] ProgramResult<std::vector<ResultRecords>> read_shards(const MergeOptions& options) {
  // A file that passes has a summary and an object as its "shard", which the functions below
  // dereference without testing again.
  std::vector<ResultRecords> shards;
  for (const std::string& path : options.shards) {
    VEXA_TRY(ResultRecords file, read_result_file(path));
    if (!file.summary)
      return std::unexpected(
          ErrorChain(fmt::format("{}: the run did not finish (no summary)", path)));
    const rapidjson::Value* shard = member(file.header.json, "shard");
    if (shard == nullptr || !shard->IsObject())
      return std::unexpected(ErrorChain(fmt::format("{}: not the result of a shard", path)));
    shards.push_back(std::move(file));
  }
  return shards;
}

// Checks that the shards' headers are of one run, each shard given once;
// returns their indices.
[[nodiscard]] ProgramResult<std::set<uint64_t>> shard_indices(
    const MergeOptions& options, const std::vector<ResultRecords>& shards, uint64_t count) {
  // Relies on at least one shard having been given, as the first header is the yardstick for the
  // others. The loop starts with that shard too, which records its index and catches members
  // missing from its own header.
  const rapidjson::Value& first = shards.front().header.json;
  std::set<uint64_t> indices;
  for (size_t i = 0; i < shards.size(); ++i) {
    const rapidjson::Value& header = shards[i].header.json;
    for (const char* name : kSharedMembers) {
      const rapidjson::Value* a = member(first, name);
      const rapidjson::Value* b = member(header, name);
      // A member absent from both headers counts as a difference; merged_records can therefore use
      // "snapshots" and "option_sets" without a null check. Machine and jobs are not compared,
      // since shards may run on different hosts.
      if (a == nullptr || b == nullptr || *a != *b)
        return std::unexpected(ErrorChain(
            fmt::format("{} and {} are not shards of one run: their headers differ in \"{}\"",
                        options.shards.front(), options.shards[i], name)));
    }
    const rapidjson::Value& shard = *member(header, "shard");
    if (uint_member(shard, "count") != count)
      return std::unexpected(ErrorChain(fmt::format(
          "{} and {} are not shards of one run: their headers differ in the shard count",
          options.shards.front(), options.shards[i])));
    // insert reports false for an index already in the set, which catches one shard passed under
    // two paths.
    if (!indices.insert(uint_member(shard, "index")).second)
      return std::unexpected(
          ErrorChain(fmt::format("{}: shard {}/{} is given twice", options.shards[i],
                                 uint_member(shard, "index"), count)));
  }
  return indices;
}

// Checks that no two shards hold one record and that none of the run's
// shards is missing.
[[nodiscard]] ProgramResult<void> check_shard_records(const MergeOptions& options,
                                                      const std::vector<ResultRecords>& shards,
                                                      const std::set<uint64_t>& indices,
                                                      uint64_t count) {
  std::map<RecordKey, size_t> holder;
  for (size_t i = 0; i < shards.size(); ++i)
    for (const ResultLine& record : shards[i].records) {
      // emplace leaves an existing entry alone, so at->second is the first shard that held the
      // key. A key repeated within one shard is accepted; only a second holder is an overlap.
      const auto [at, inserted] = holder.emplace(record_key(record.json), i);
      if (!inserted && at->second != i)
        return std::unexpected(ErrorChain(
            fmt::format("{} and {} overlap: both hold phase {} of {} under options \"{}\"",
                        options.shards[at->second], options.shards[i], std::get<2>(at->first),
                        std::get<0>(at->first), std::get<3>(at->first))));
    }
  // Indices run from 1 to count: with a count of 3 and files for 1 and 3, this reports shard 2/3.
  for (uint64_t index = 1; index <= count; ++index)
    if (!indices.contains(index))
      return std::unexpected(ErrorChain(fmt::format("shard {}/{} is missing", index, count)));
  return {};
}

// The shards' records in the order of the unsharded run, their summaries
// added up and the most jobs any shard ran.
struct MergedRecords {
  // Points into the shards passed to merged_records, which must outlive this and stay unmoved.
  std::vector<const ResultLine*> records;
  RunSummary summary;
  uint64_t jobs = 1;
};

[[nodiscard]] MergedRecords merged_records(const std::vector<ResultRecords>& shards) {
  const rapidjson::Value& first = shards.front().header.json;
  CorpusOrder order;
  // The map's size before the insertion is the next free position, so paths are numbered 0, 1, 2
  // in header order. A repeated path keeps its first number and uses up none.
  for (const rapidjson::Value& s : member(first, "snapshots")->GetArray())
    order.snapshots.emplace(string_member(s, "path").value_or(""), order.snapshots.size());
  for (const rapidjson::Value& o : member(first, "option_sets")->GetArray())
    if (o.IsString()) order.option_sets.emplace(o.GetString(), order.option_sets.size());
  MergedRecords merged;
  RunSummary& summary = merged.summary;
  for (const ResultRecords& shard : shards) {
    for (const ResultLine& record : shard.records) merged.records.push_back(&record);
    const rapidjson::Value& end = shard.summary->json;
    // Counts add up while times do not: shards with 2 and 3 failures that took 40 and 65 seconds
    // give 5 failures and 65 seconds.
    summary.phase_records += uint_member(end, "records");
    summary.failures += uint_member(end, "failures");
    // Shards run side by side: the whole took as long as the longest.
    summary.elapsed_seconds =
        std::max(summary.elapsed_seconds, double_member(end, "elapsed_seconds"));
    const rapidjson::Value* load = member(end, "load_end");
    // Each shard with a three-element array overwrites the one before, so the last such shard in
    // the given order sets the load.
    if (load != nullptr && load->IsArray() && load->Size() == 3)
      for (unsigned k = 0; k < 3; ++k)
        summary.load_end[k] = (*load)[k].IsNumber() ? (*load)[k].GetDouble() : 0;
    // Starts from 1, so a header without a usable "jobs", read as 0, cannot lower it.
    merged.jobs = std::max(merged.jobs, uint_member(shard.header.json, "jobs"));
  }
  // The sort must be stable: phases of one snapshot and option set compare equal, and only their
  // order in the shard's file keeps them in sequence.
  std::stable_sort(
      merged.records.begin(), merged.records.end(),
      [&](const ResultLine* a, const ResultLine* b) { return order(a->json) < order(b->json); });
  return merged;
}

// Outputs and quality join whatever ran them; timings of different
// machines do not, so the header lists them and compare judges no speed.
void record_machines(const std::vector<ResultRecords>& shards, rapidjson::Document& header,
                     std::FILE* err) {
  std::vector<const rapidjson::Value*> machines;
  std::set<std::string> seen;
  for (const ResultRecords& shard : shards) {
    const rapidjson::Value* machine = member(shard.header.json, "machine");
    // Machines are the same only if their whole JSON text matches, so the same processor with
    // another core count is listed separately.
    if (machine != nullptr && seen.insert(member_text(*machine)).second)
      machines.push_back(machine);
  }
  // With one machine the header gets no "machines" member and keeps the first shard's "machine" as
  // it is.
  if (machines.size() <= 1) return;
  rapidjson::Value list(rapidjson::kArrayType);
  std::string named;
  for (const rapidjson::Value* machine : machines) {
    // PushBack takes over the value it is given, and the shards are const, so each machine is
    // first copied with the allocator of the header that will own it.
    list.PushBack(rapidjson::Value(*machine, header.GetAllocator()), header.GetAllocator());
    named +=
        fmt::format("{}{} ({} cores)", named.empty() ? "" : ", ",
                    string_member(*machine, "cpu").value_or("?"), uint_member(*machine, "cores"));
  }
  header.AddMember("machines", list, header.GetAllocator());
  fmt::print(err,
             "warning: the shards ran on {} different machines: {}; the merged file's timings "
             "are not compared for speed\n",
             machines.size(), named);
}

}  // namespace

ProgramResult<void> merge_results(const MergeOptions& options, std::FILE* err) {
  VEXA_TRY(const std::vector<ResultRecords> shards, read_shards(options));
  const rapidjson::Value& first = shards.front().header.json;
  const uint64_t count = uint_member(*member(first, "shard"), "count");
  VEXA_TRY(const std::set<uint64_t> indices, shard_indices(options, shards, count));
  VEXA_TRY_VOID(check_shard_records(options, shards, indices, count));
  const MergedRecords merged = merged_records(shards);

  rapidjson::Document header;
  // Copied because the shards stay const while the header is edited. The operator[] lines below
  // overwrite members the header must already hold; they do not add any.
  header.CopyFrom(first, header.GetAllocator());
  // A null "shard" marks the file as a whole run; read_shards would refuse it as input to another
  // merge.
  header["shard"].SetNull();
  header["jobs"].SetUint64(merged.jobs);
  header["concurrent"].SetBool(merged.jobs > 1);
  record_machines(shards, header, err);

  // Created only after all checks have passed, so a rejected set of shards never touches the
  // output path.
  VEXA_TRY(LineFile out, LineFile::create(options.output));
  VEXA_TRY_VOID(out.write_line(member_text(header)));
  // The line goes out as it was read, not serialized again, so numbers and member order stay
  // exactly as the shard wrote them.
  for (const ResultLine* record : merged.records) VEXA_TRY_VOID(out.write_line(record->text));
  VEXA_TRY_VOID(out.write_line(summary_record(merged.summary)));
  // Closing can fail too, so its result is the merge's result.
  return out.close();
}

}  // namespace vexa
