// End-to-end runs of the built `vexa-bench`: the result file's records against
// vexa-tests' report lines, failures, shards and their merge, a killed run,
// the corpus listing, baselines and usage errors.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "app/worker_limit.h"
#include "support/sha256.h"
#include "testing/program_run.h"
#include "testing/test_data.h"
#include "testing/test_snapshots.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Splits at '\n' with getline, so a trailing newline adds no empty element: "a\nb\n" gives two
// strings and an empty text gives none, while a blank line in the middle stays as an empty string.
// The tests that count lines rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line of a result file, parsed; a line that is no JSON fails the test.
std::vector<rapidjson::Document> records(const fs::path& path) {
  std::vector<rapidjson::Document> out;
  for (const std::string& line : lines(slurp(path))) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // The document is appended even after a parse error, so indexes into the result still match
    // line numbers of the file.
    EXPECT_FALSE(d.HasParseError()) << line;
    // A rapidjson Document owns its allocator and cannot be copied, so it has to be moved into the
    // vector.
    out.push_back(std::move(d));
  }
  return out;
}

// Needs an object with a string member "record"; rapidjson's operator[] asserts when the member is
// absent. The tests below look for the values "header", "phase", "failure" and "summary".
std::string kind(const rapidjson::Value& record) { return record["record"].GetString(); }

// Gives compact JSON, so strings keep their quotes and null reads "null". Equal texts therefore
// also mean equal member order, which makes this a strict way to compare two records.
std::string text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// A record without its timings: what two runs of one build must share.
std::string deterministic(const rapidjson::Value& record) {
  // The record is const and belongs to another document, so a deep copy in the copy's own
  // allocator is what gets trimmed.
  rapidjson::Document copy;
  copy.CopyFrom(record, copy.GetAllocator());
  // RemoveMember does nothing for an absent name, so failure records and uncounted phases pass
  // through here as well. It fills the gap with the last member, which changes the order, but in
  // the same way for two records with the same members. "sample_rounds" stays in, so records only
  // match when their timed runs were spread over rounds alike.
  copy.RemoveMember("samples");
  copy.RemoveMember("reference_ms");
  copy.RemoveMember("instructions");
  return text(copy);
}

// "initialHorizonCycles" -> "initial_horizon_cycles".
std::string snake(const std::string& camel) {
  std::string out;
  for (char c : camel) {
    // Only ASCII capitals are handled, and each one gets its own underscore: "aBC" becomes
    // "a_b_c", and a leading capital would give a leading underscore. Digits and other characters
    // pass unchanged.
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The result fields of vexa-tests' report lines, keyed by phase, as the
// result record writes them.
std::map<uint32_t, std::map<std::string, std::string>> report_fields(const std::string& out) {
  std::map<uint32_t, std::map<std::string, std::string>> phases;
  for (const std::string& line : lines(out)) {
    // Lines that do not start with "phase=" are no phase reports and are left out.
    if (!line.starts_with("phase=")) continue;
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      // The first '=' splits the word, so a value may itself contain one: "a=b=c" gives key "a"
      // and value "b=c". Without any '=', find returns npos and npos + 1 wraps to 0, so the whole
      // word becomes both key and value.
      const std::string key = word.substr(0, eq);
      // The suffix is tested on the camel-case key, before snake() would turn "Ms" into "_ms".
      if (key.ends_with("Ms")) continue;  // timings
      fields[snake(key)] = word.substr(eq + 1);
    }
    // Keyed by number, so a caller that iterates over the map meets the phases in ascending order,
    // whatever the order of the lines.
    phases[static_cast<uint32_t>(std::stoul(fields["phase"]))] = fields;
    // The phase is the map's key and not part of the record's "result", so it is dropped from the
    // fields. rbegin() is the entry with the greatest key, which is the one just stored as long as
    // the report lines come in ascending phase order.
    phases.rbegin()->second.erase("phase");
  }
  return phases;
}

// Writes a JSON value the way a key=value report line does: a string without its quotes, a boolean
// as a word, and a number as its JSON text, so 8 becomes "8". This lets the result record be
// compared with report_fields() as plain strings.
std::string plain(const rapidjson::Value& v) {
  if (v.IsString()) return v.GetString();
  if (v.IsBool()) return v.GetBool() ? "true" : "false";
  return text(v);
}

// Serves `text` once through the FIFO `path` to the first reader that opens
// it; never blocks, so a reader that does not come cannot hang the test.
class FifoServer {
 public:
  // The FIFO is made in the initialiser of made_, before thread_ starts and tries to open it. The
  // thread gets its own copies of the path and the text, so it does not depend on the caller's
  // strings.
  FifoServer(const fs::path& path, std::string text)
      : made_(mkfifo(path.c_str(), 0600) == 0),
        thread_([path, text = std::move(text)](std::stop_token stop) {
          // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, where
          // a plain open would block and could not be stopped. The loop polls each millisecond
          // until the open succeeds or the destructor of thread_ requests a stop.
          int fd = -1;
          // No reader yet: ENXIO; try again.
          while (!stop.stop_requested() && (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Stopped before any reader came, so there is nothing to write or close.
          if (fd < 0) return;
          // Clears O_NONBLOCK again. A text longer than the pipe's buffer then waits for the
          // reader to drain it instead of failing with EAGAIN part of the way through.
          fcntl(fd, F_SETFL, 0);
          // write() may take only part of the bytes, so the loop continues from the count already
          // written.
          for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          // Closing the only write end is what gives the reader its end of file.
          close(fd);
        }) {
    EXPECT_TRUE(made_);
  }

 private:
  // Must stay declared before thread_: members are initialised in declaration order, and the FIFO
  // has to exist before the thread opens it.
  bool made_ = false;
  // A jthread requests a stop and joins in its destructor, so destroying the server ends the
  // polling loop and waits for the thread.
  std::jthread thread_;
};

// A run of vexa-bench whose standard streams `streams` rearranges after
// pointing them at /dev/null (input) and files (output, error).
ProgramRun bench_with(const std::vector<std::string>& args, const fs::path& scratch,
                      const std::function<void(posix_spawn_file_actions_t&)>& streams) {
  // Unlike BenchEndToEnd::bench(), this starts the program itself, so that a test can choose its
  // standard streams. The result's texts are filled in only when the program ends by itself within
  // two minutes.
  ProgramRun r;
  r.out_file = scratch / "stdout.txt";
  const fs::path err = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, r.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions are carried out in the order they were added, so whatever `streams` adds for
  // descriptors 0 to 2 replaces the defaults above. When it redirects output, stdout.txt has still
  // been created and emptied by the earlier action, and r.out is then empty.
  streams(actions);
  const std::optional<pid_t> pid = spawn(VEXA_BENCH_BIN, args, actions);
  if (!pid) return r;
  int wstatus = 0;
  // The steady clock keeps the two-minute limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // With WNOHANG, waitpid returns 0 while the child still runs. The child's ID, or -1 on an error,
  // ends the loop.
  while (waitpid(*pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "vexa-bench hangs; killed";
      // After SIGKILL a blocking waitpid reaps the child, so that no zombie remains and it no
      // longer writes to the scratch files.
      kill(*pid, SIGKILL);
      waitpid(*pid, &wstatus, 0);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(WIFEXITED(wstatus)) << "vexa-bench must exit, not crash";
  // A program ended by a signal gets -1, which no exit status from 0 to 255 can equal.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // Read only after the exit, when the program has written everything it is going to write.
  r.out = slurp(r.out_file);
  r.err = slurp(err);
  return r;
}

// Gives each test an empty scratch folder, dir_, with a `corpus` folder in it, and an environment
// without shard variables. Tests put snapshots under dir_/corpus, run the program through bench()
// or a variant of it, and read the files it leaves in dir_.
class BenchEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run side by side out of each other's folders.
    dir_ = fs::path(testing::TempDir()) / ("vexa_bench_e2e_" + std::to_string(getpid()));
    // An earlier process with the same ID may have ended before its TearDown, so leftovers are
    // removed before the folder is made.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "corpus");
    // A run takes its shard from these when present: a test run inside a
    // job array must still cover the whole corpus.
    for (const char* name : kShardVariables) unsetenv(name);
  }
  // Runs even after a failed ASSERT has left a test early, so a shard variable that was still set
  // does not reach the next test in this process.
  void TearDown() override {
    for (const char* name : kShardVariables) unsetenv(name);
    fs::remove_all(dir_);
  }

  // The variables a shard index can come from. One that the program starts to read must be added
  // here as well, or a value from the surrounding job would cut the corpus short in these tests.
  static constexpr const char* kShardVariables[] = {"VEXA_BENCH_SHARD", "SLURM_ARRAY_TASK_ID",
                                                    "SLURM_ARRAY_TASK_COUNT",
                                                    "SLURM_ARRAY_TASK_MIN", "JOB_COMPLETION_INDEX"};

  // `name` may contain folders, such as "corpus/broken.json", but they must exist already. An
  // existing file is replaced. The temporary stream closes at the end of its statement, so the
  // bytes are in the file before the path is returned.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A corpus folder of three golden snapshots, one of them paired.
  fs::path corpus() {
    // overwrite_existing lets a test call corpus() more than once, as the record test does inside
    // its loop. Other files in the folder are left alone, so snapshots that a test added stay part
    // of the corpus.
    for (const char* name : {"g1-small-mixed.json", "g3-paired.json", "g5-point-to-point.json"})
      fs::copy_file(testing_data::golden_snapshot_path(name), dir_ / "corpus" / name,
                    fs::copy_options::overwrite_existing);
    return dir_ / "corpus";
  }

  ProgramRun bench(const std::vector<std::string>& args) {
    return run_program(VEXA_BENCH_BIN, args, dir_);
  }

  fs::path dir_;
};

// Uses vexa-tests as the reference: it is run once per snapshot and option set, and its report
// lines are walked in step with the result file. `at` is the index of the next record not yet
// matched.
TEST_F(BenchEndToEnd, RecordsFollowTheCorpusAndMatchTheReportLines) {
  const fs::path results = dir_ / "r.jsonl";
  const std::vector<std::string> option_sets = {"", "--first-iteration-only"};
  // No --warmup is given, so the default of 1 applies; the vexa-tests runs below spell out the
  // same value.
  const ProgramRun r = bench({"run", corpus().string(), "-o", results.string(), "--iterations", "3",
                              "--options", "", "--options", option_sets[1]});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "no progress when standard error is no terminal";
  const std::vector<rapidjson::Document> got = records(results);
  // A header, at least one phase and a summary. Checked with ASSERT, because front() and back()
  // are used right after.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(kind(got.front()), "header");
  EXPECT_EQ(got.front()["snapshots"].Size(), 3u);
  EXPECT_EQ(kind(got.back()), "summary");

  // Snapshots in sorted order, each under every option set, phases in
  // snapshot order; each equal to vexa-tests' line for it.
  size_t at = 1;
  for (const char* name : {"g1-small-mixed.json", "g3-paired.json", "g5-point-to-point.json"}) {
    // The record must carry the path exactly as the run found it, so the same spelling goes to
    // vexa-tests and into the comparison.
    const std::string path = (corpus() / name).generic_string();
    for (const std::string& options : option_sets) {
      std::vector<std::string> args = {path, "--warmup", "1", "--iterations", "3"};
      // The option list is passed as a single argument, which works because each set here holds at
      // most one option. An empty argument would be taken as a word of its own, so it is left out.
      if (!options.empty()) args.push_back(options);
      const ProgramRun tests = run_program(VEXA_TESTS_BIN, args, dir_);
      ASSERT_EQ(tests.status, 0) << tests.err;
      const auto expected = report_fields(tests.out);
      // With no report lines the loop below would compare nothing and still pass.
      ASSERT_FALSE(expected.empty());
      for (const auto& [phase, fields] : expected) {
        // Keeps the index inside the file and off the summary in the last place, so a missing
        // record ends the test here and is not read out of range.
        ASSERT_LT(at, got.size() - 1);
        const rapidjson::Value& record = got[at++];
        ASSERT_EQ(kind(record), "phase") << text(record);
        EXPECT_EQ(record["snapshot"].GetString(), path);
        EXPECT_EQ(record["options"].GetString(), options);
        EXPECT_EQ(record["phase"].GetUint(), phase);
        std::map<std::string, std::string> recorded;
        for (const auto& m : record["result"].GetObject())
          recorded[m.name.GetString()] = plain(m.value);
        // Comparing whole maps fails in both directions: for a field that only the record has and
        // for one that only the report line has.
        EXPECT_EQ(recorded, fields) << path << " " << options << " phase " << phase;
        EXPECT_EQ(record["samples"]["schedule_codegen_ms"].Size(), 3u);
        EXPECT_EQ(record["samples"]["validation_ms"].Size(), 3u);
        EXPECT_EQ(record["reference_ms"].Size(), 3u) << "one reference sample per timed run";
      }
    }
  }
  // The walk must stop exactly at the summary; any record left over has no report line that
  // explains it.
  EXPECT_EQ(at, got.size() - 1) << "records beyond vexa-tests' lines";
  // All lines but the header and the summary: a file of 14 lines must report 12 records.
  EXPECT_EQ(got.back()["records"].GetUint(), got.size() - 2);
  EXPECT_EQ(got.back()["failures"].GetUint(), 0u);
}

// One run meets three kinds of trouble: a snapshot that does not parse, one that does not exist,
// and a paired one that the option set rejects. It must still record the good phases, end with a
// summary and exit with status 1.
TEST_F(BenchEndToEnd, FailuresAreRecordedAndTheRunGoesOn) {
  corpus();
  // The text ends before its object is closed, so the file can be read but is no valid JSON.
  const fs::path broken = write("corpus/broken.json", "{\"schema_version\": 3,");
  const fs::path results = dir_ / "r.jsonl";
  const ProgramRun r =
      bench({"run", (dir_ / "corpus").string(), (dir_ / "missing.json").string(), "-o",
             results.string(), "--iterations", "1", "--options", "--select-widths"});
  EXPECT_EQ(r.status, 1);
  const std::vector<rapidjson::Document> got = records(results);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(kind(got.back()), "summary");

  // Each failure's text is what vexa-tests prints after "Error: ".
  const auto tests_error = [&](const std::string& path) {
    const ProgramRun t = run_program(VEXA_TESTS_BIN, {path, "--select-widths"}, dir_);
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(t.err.starts_with("Error: ")) << t.err;
    // "Error: " has 7 characters and the text ends in a newline, so 8 are dropped in all: from
    // "Error: x\n", 9 characters long, substr(7, 1) leaves "x".
    return t.err.substr(7, t.err.size() - 8);
  };
  std::map<std::string, std::string> failures;
  size_t phases = 0;
  for (const rapidjson::Value& record : got) {
    if (kind(record) == "phase") ++phases;
    if (kind(record) != "failure") continue;
    // Keyed by file name alone, so two failures of one snapshot would fall together here. The
    // summary's count of 3, checked below, excludes that.
    failures[fs::path(record["snapshot"].GetString()).filename().string()] =
        record["error"].GetString();
  }
  EXPECT_EQ(failures.size(), 3u);
  // vexa-tests must be given the path in the same spelling as the record, because its messages can
  // contain the path.
  EXPECT_EQ(failures["broken.json"], tests_error(broken.generic_string()));
  EXPECT_EQ(failures["missing.json"], tests_error((dir_ / "missing.json").string()));
  EXPECT_EQ(failures["g3-paired.json"],
            tests_error((dir_ / "corpus" / "g3-paired.json").generic_string()));
  EXPECT_GE(phases, 3u) << "the good snapshots and phases are recorded";
  EXPECT_EQ(got.back()["failures"].GetUint(), 3u);
  // The summary counts the two apart: "records" covers the phase records only and leaves the three
  // failures out.
  EXPECT_EQ(got.back()["records"].GetUint(), phases);
}

// Runs the same corpus three ways: whole, on three threads, and as three shards that are then
// merged. Apart from the timings, the merged file must match the whole run record by record and in
// order, while the threaded file must hold the same records in any order.
TEST_F(BenchEndToEnd, MergedShardsEqualTheWholeRun) {
  const std::string folder = corpus().string();
  for (const char* name : {"g2-hazards-repeat.json", "g4-pairable.json", "g6-mixed.json"})
    fs::copy_file(testing_data::golden_snapshot_path(name), dir_ / "corpus" / name);
  // Appended to each of the runs below, so that they differ only in how the work is split. One
  // timed run without warm-up is enough, as timings are not compared.
  const std::vector<std::string> common = {"--iterations", "1", "--warmup",  "0",
                                           "--options",    "",  "--options", "--select-widths"};
  const auto run = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"run", folder, "-o", (dir_ / out).string()};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return bench(args).status;
  };
  EXPECT_EQ(run("whole.jsonl", {}), 1) << "g3-paired fails under --select-widths";
  EXPECT_EQ(run("threads.jsonl", {"--jobs", "3"}), 1);
  std::vector<std::string> merge = {"merge"};
  for (int k = 1; k <= 3; ++k) {
    const std::string name = fmt::format("shard{}.jsonl", k);
    // Only a shard that holds g3-paired.json exits with 1 and the others exit with 0. Which one
    // that is depends on the split, so both are accepted, while 2 would mean a refused command
    // line.
    EXPECT_LE(run(name, {"--shard", fmt::format("{}/3", k)}), 1);
    merge.push_back((dir_ / name).string());
  }
  merge.insert(merge.end(), {"-o", (dir_ / "merged.jsonl").string()});
  const ProgramRun merged = bench(merge);
  // Merging succeeds although the shards contain failure records; those are data to the merge and
  // not errors of its own.
  ASSERT_EQ(merged.status, 0) << merged.err;

  const std::vector<rapidjson::Document> whole = records(dir_ / "whole.jsonl");
  const std::vector<rapidjson::Document> joined = records(dir_ / "merged.jsonl");
  ASSERT_EQ(joined.size(), whole.size());
  // Skips the header and the summary, which are compared separately below. Writing i + 1 < size()
  // instead of i < size() - 1 avoids an unsigned wrap-around for an empty file.
  for (size_t i = 1; i + 1 < whole.size(); ++i)
    EXPECT_EQ(deterministic(joined[i]), deterministic(whole[i])) << i;
  // Threads finish in any order, with the same records.
  const auto sorted_records = [](const std::vector<rapidjson::Document>& file) {
    std::vector<std::string> out;
    // Sorting removes the order in which the threads finished, and duplicates are kept, so a
    // record written twice would still show.
    for (size_t i = 1; i + 1 < file.size(); ++i) out.push_back(deterministic(file[i]));
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<rapidjson::Document> threads = records(dir_ / "threads.jsonl");
  EXPECT_EQ(sorted_records(threads), sorted_records(whole));
  EXPECT_TRUE(threads.front()["concurrent"].GetBool());
  // The merged file covers the whole corpus, so its header names no shard, just like that of an
  // unsplit run.
  EXPECT_TRUE(joined.front()["shard"].IsNull());
  EXPECT_FALSE(joined.front().HasMember("machines")) << "one machine ran every shard";
  EXPECT_EQ(merged.err, "");
  for (const char* member : {"snapshots", "option_sets", "iterations", "warmup", "commit"})
    EXPECT_EQ(text(joined.front()[member]), text(whole.front()[member])) << member;
  EXPECT_EQ(text(joined.back()["records"]), text(whole.back()["records"]));
  EXPECT_EQ(text(joined.back()["failures"]), text(whole.back()["failures"]));
}

// Builds shard files that do not belong together and checks that merge names the reason:
// overlapping records, different settings, a shard given twice, or one left out.
TEST_F(BenchEndToEnd, MergeRefusesOverlapsAndMismatchedRuns) {
  const std::string folder = corpus().string();
  const auto run = [&](const std::string& out, const std::string& shard,
                       const std::string& iterations) {
    return bench({"run", folder, "-o", (dir_ / out).string(), "--iterations", iterations,
                  "--warmup", "0", "--shard", shard})
        .status;
  };
  // s2-other.jsonl is the same shard as s2.jsonl but with two iterations, so only its settings
  // make it unfit to join s1.jsonl.
  EXPECT_EQ(run("s1.jsonl", "1/2", "1"), 0);
  EXPECT_EQ(run("s2.jsonl", "2/2", "1"), 0);
  EXPECT_EQ(run("s2-other.jsonl", "2/2", "2"), 0);
  // A shard's records under a header that claims the other shard.
  const std::string s1 = (dir_ / "s1.jsonl").string(), s2 = (dir_ / "s2.jsonl").string();
  // The split may leave one of the two shards without phase records, and an empty file could not
  // show an overlap. The shard that has some is used for the forgery.
  const bool first_holds = slurp(s1).find("\"record\":\"phase\"") != std::string::npos;
  std::string relabelled = slurp(first_holds ? s1 : s2);
  ASSERT_THAT(relabelled, HasSubstr("\"record\":\"phase\"")) << "a shard holds a record";
  const std::string index = first_holds ? "\"index\":1" : "\"index\":2";
  // find() returns the first match, which lies in the header on the first line. Both texts have
  // the same length, so nothing else in the file moves.
  relabelled.replace(relabelled.find(index), index.size(),
                     first_holds ? "\"index\":2" : "\"index\":1");
  const std::string holder = first_holds ? s1 : s2;
  // The two files now claim shards 1/2 and 2/2, which looks complete. Only the records they share
  // show that the same part of the corpus is there twice.
  const std::string impostor = write("impostor.jsonl", relabelled).string();

  struct Case {
    std::vector<std::string> shards;
    std::string error;
  };
  for (const Case& c : {
           Case{{holder, impostor}, " overlap: both hold phase "},
           Case{{s1, (dir_ / "s2-other.jsonl").string()}, "their headers differ in \"iterations\""},
           Case{{s1, s1}, "shard 1/2 is given twice"},
           Case{{s1}, "shard 2/2 is missing"},
       }) {
    std::vector<std::string> args = {"merge"};
    args.insert(args.end(), c.shards.begin(), c.shards.end());
    args.insert(args.end(), {"-o", (dir_ / "m.jsonl").string()});
    const ProgramRun r = bench(args);
    // Status 1, not the 2 of a usage error: the command line is well formed and it is the files
    // that do not fit together.
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
}

// Each source of the shard index gives the shard --shard would, with the
// same records; a malformed one is a usage error naming it.
TEST_F(BenchEndToEnd, ShardIndexComesFromTheEnvironment) {
  const std::string folder = corpus().string();
  const auto run = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"run",          folder, "-o",       (dir_ / out).string(),
                                     "--iterations", "1",    "--warmup", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return bench(args);
  };
  // Reduces a result file to its shard and the snapshot and phase of each record, failures
  // included. Timings and results are left out, so equal lists mean the same choice of work in the
  // same order.
  const auto subjects = [&](const std::string& out) {
    std::vector<std::string> got;
    for (const rapidjson::Document& record : records(dir_ / out))
      if (kind(record) == "header")
        got.push_back(text(record["shard"]));
      else if (kind(record) != "summary")
        got.push_back(text(record["snapshot"]) + " " + text(record["phase"]));
    return got;
  };
  // The shard chosen with the plain option is the yardstick for the cases below.
  ASSERT_EQ(run("option.jsonl", {"--shard", "2/3"}).status, 0);
  const std::vector<std::string> want = subjects("option.jsonl");
  ASSERT_EQ(want.front(), R"({"index":2,"count":3})");

  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> extra;
    std::string error;  // empty: shard 2/3
  };
  // In the SLURM case, tasks are numbered from the minimum: task 5 with minimum 4 is shard 5 - 4 +
  // 1 = 2 of 3. JOB_COMPLETION_INDEX counts from 0, so 1 with --shards 3 is also shard 2, and 3 is
  // already out of range because 2 is the last valid value.
  for (const Case& c : std::vector<Case>{
           {{{"VEXA_BENCH_SHARD", "2/3"}}, {}, ""},
           {{{"SLURM_ARRAY_TASK_ID", "5"},
             {"SLURM_ARRAY_TASK_COUNT", "3"},
             {"SLURM_ARRAY_TASK_MIN", "4"}},
            {},
            ""},
           {{{"JOB_COMPLETION_INDEX", "1"}}, {"--shards", "3"}, ""},
           {{{"VEXA_BENCH_SHARD", "3/2"}}, {}, "VEXA_BENCH_SHARD: 3/2 is not K/N"},
           {{{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
            {},
            "SLURM_ARRAY_TASK_MIN is not set"},
           {{{"JOB_COMPLETION_INDEX", "3"}}, {"--shards", "3"}, "JOB_COMPLETION_INDEX: 3 is not"},
       }) {
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    const ProgramRun r = run("env.jsonl", c.extra);
    // Unset right after the run and before any check, so that the sources of one case cannot mix
    // with those of the next.
    for (const auto& [name, value] : c.env) unsetenv(name);
    const std::string shown = c.env.front().first;
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 2) << shown;
      EXPECT_THAT(r.err, HasSubstr(c.error)) << shown;
      EXPECT_FALSE(fs::exists(dir_ / "env.jsonl")) << shown;
      continue;
    }
    ASSERT_EQ(r.status, 0) << shown << r.err;
    EXPECT_EQ(subjects("env.jsonl"), want) << shown;
    // Removed so that the next case cannot find this result file in place of its own: a refused
    // case checks that no file exists.
    fs::remove(dir_ / "env.jsonl");
  }
}

// Shards of two machines join, outputs and all, with both machines in the
// header and a warning; compare then judges no speed of the file.
TEST_F(BenchEndToEnd, MergeOfDifferentMachinesWithholdsSpeed) {
  const std::string folder = corpus().string();
  std::vector<std::string> merge = {"merge"};
  for (int k = 1; k <= 2; ++k) {
    const std::string out = (dir_ / fmt::format("s{}.jsonl", k)).string();
    ASSERT_EQ(bench({"run", folder, "-o", out, "--iterations", "1", "--warmup", "0", "--shard",
                     fmt::format("{}/2", k)})
                  .status,
              0);
    merge.push_back(out);
  }
  ASSERT_EQ(bench({"run", folder, "-o", (dir_ / "whole.jsonl").string(), "--iterations", "1",
                   "--warmup", "0"})
                .status,
            0);
  // The second shard as another machine would have written it.
  std::string second = slurp(merge[2]);
  // The pattern expects exactly "cpu" and then "cores" in the machine object. A change to that
  // layout leaves the text as it was, which the ASSERT below catches.
  second = std::regex_replace(second, std::regex(R"("machine":\{"cpu":"[^"]*","cores":[0-9]+\})"),
                              R"("machine":{"cpu":"Other CPU","cores":3})",
                              std::regex_constants::format_first_only);
  ASSERT_THAT(second, HasSubstr("Other CPU"));
  // Overwrites the second shard file in place, so the path already listed in `merge` now leads to
  // the changed version.
  write("s2.jsonl", second);
  const std::string merged = (dir_ / "merged.jsonl").string();
  merge.insert(merge.end(), {"-o", merged});
  const ProgramRun r = bench(merge);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<rapidjson::Document> whole = records(dir_ / "whole.jsonl");
  const std::vector<rapidjson::Document> joined = records(merged);
  const std::string first_machine = text(records(merge[1]).front()["machine"]);
  // The machines are listed in the order of the shards, while the single "machine" member keeps
  // the first one.
  EXPECT_EQ(text(joined.front()["machines"]),
            "[" + first_machine + R"(,{"cpu":"Other CPU","cores":3}])");
  EXPECT_EQ(text(joined.front()["machine"]), first_machine);
  // Copied into a std::string, because the vector that records() returns is gone at the end of the
  // statement, and a bare character pointer into it would dangle.
  const std::string cpu = records(merge[1]).front()["machine"]["cpu"].GetString();
  const unsigned cores = records(merge[1]).front()["machine"]["cores"].GetUint();
  // The whole text of standard error is compared, so any second warning would fail as well.
  EXPECT_EQ(r.err, fmt::format("warning: the shards ran on 2 different machines: {} ({} cores), "
                               "Other CPU (3 cores); the merged file's timings are not compared "
                               "for speed\n",
                               cpu, cores));
  ASSERT_EQ(joined.size(), whole.size());
  for (size_t i = 1; i + 1 < whole.size(); ++i)
    EXPECT_EQ(deterministic(joined[i]), deterministic(whole[i])) << i;

  const fs::path script = fs::path(VEXA_BENCH_BIN).parent_path() / "compare.py";
  // Probes for the script and its Python module. GTEST_SKIP leaves the test here, but the checks
  // of the merge above have already been made.
  if (!fs::exists(script) ||
      run_program("/usr/bin/python3", {"-c", "import jsonschema"}, dir_).status != 0)
    GTEST_SKIP() << "the comparison script cannot run here";
  const ProgramRun compared = bench({"compare", (dir_ / "whole.jsonl").string(), merged});
  EXPECT_EQ(compared.status, 0) << compared.err;
  EXPECT_THAT(compared.out, HasSubstr("not judged: timings from different machines (new merges "
                                      "shards run on 2 machines: "));
  EXPECT_THAT(compared.out, HasSubstr("Outputs"));
}

// ab --shard K/N measures the share run --shard K/N takes of the same corpus,
// and each side's shard files merge into the whole corpus.
TEST_F(BenchEndToEnd, AbShardsSplitLikeRunAndMerge) {
  const fs::path script = fs::path(VEXA_BENCH_BIN).parent_path() / "compare.py";
  if (!fs::exists(script) ||
      run_program("/usr/bin/python3", {"-c", "import jsonschema, scipy"}, dir_).status != 0)
    GTEST_SKIP() << "the comparison script cannot run here";
  // Added before corpus() brings the other three, so the folder holds six snapshots and both
  // halves of the split get some work.
  for (const char* name : {"g2-hazards-repeat.json", "g4-pairable.json", "g6-mixed.json"})
    fs::copy_file(testing_data::golden_snapshot_path(name), dir_ / "corpus" / name);
  const std::string folder = corpus().string();
  const auto subjects = [](const fs::path& path) {
    std::set<std::string> got;
    for (const rapidjson::Document& record : records(path))
      if (kind(record) == "phase" || kind(record) == "failure")
        got.insert(text(record["snapshot"]) + " " + text(record["phase"]));
    return got;
  };
  std::set<std::string> all;
  // Two command lines built side by side: index 0 collects the shard files of the base side and
  // index 1 those of the new side.
  std::vector<std::string> merges[2] = {{"merge"}, {"merge"}};
  for (int k = 1; k <= 2; ++k) {
    const std::string shard = fmt::format("{}/2", k);
    const fs::path run = dir_ / fmt::format("run{}.jsonl", k);
    EXPECT_LE(bench({"run", folder, "-o", run.string(), "--iterations", "1", "--warmup", "0",
                     "--shard", shard})
                  .status,
              1);
    const std::string prefix = (dir_ / fmt::format("ab{}", k)).string();
    // The same program stands on both sides, so the files of base and new must cover the same
    // subjects, and only the splitting is under test. The prefix after -o is extended to
    // PREFIX.base.jsonl and PREFIX.new.jsonl.
    const ProgramRun ab =
        bench({"ab", VEXA_TESTS_BIN, VEXA_TESTS_BIN, folder, "--rounds", "1", "--iterations", "1",
               "--warmup", "0", "--shard", shard, "-o", prefix});
    EXPECT_THAT(ab.err, testing::Not(HasSubstr("Traceback")));
    const std::set<std::string> share = subjects(run);
    // An empty share would make the comparisons below pass without showing anything.
    EXPECT_FALSE(share.empty()) << shard;
    for (const char* side : {"base", "new"}) {
      const fs::path file = prefix + "." + side + ".jsonl";
      EXPECT_EQ(subjects(file), share) << shard << " " << side;
      EXPECT_EQ(text(records(file).front()["shard"]),
                fmt::format(R"({{"index":{},"count":2}})", k));
    }
    merges[0].push_back(prefix + ".base.jsonl");
    merges[1].push_back(prefix + ".new.jsonl");
    // The union of the shares is what each merged side has to cover in the end.
    all.insert(share.begin(), share.end());
  }
  for (std::vector<std::string>& merge : merges) {
    const fs::path merged = dir_ / "merged.jsonl";
    // Extends the command line in place through the reference. Both sides merge into the same
    // output path, so the second merge replaces the file of the first, which has been checked by
    // then.
    merge.insert(merge.end(), {"-o", merged.string()});
    const ProgramRun r = bench(merge);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(subjects(merged), all);
  }
}

// Stops a run between its first and second phase and checks what is on disk. Each line must
// already be complete JSON, since a result file that was cut short should still be usable up to
// that point.
TEST_F(BenchEndToEnd, AKilledRunLeavesAValidPrefix) {
  const fs::path snapshot = write("two.json", quick_then_slow_snapshot());
  const fs::path results = dir_ / "killed.jsonl";
  // Killed as soon as phase 1's record is in the file. One round, so that
  // phase 1's record is written before phase 2 starts (with several rounds
  // it would wait for phase 2's earlier rounds).
  const StoppedRun run =
      run_until_lines(VEXA_BENCH_BIN,
                      {"run", snapshot.string(), "-o", results.string(), "--iterations", "50000",
                       "--rounds", "1", "--warmup", "0"},
                      results, 2, dir_);
  EXPECT_TRUE(run.killed) << "phase 2 ended before the kill";
  const std::vector<rapidjson::Document> got = records(results);
  // The header and phase 1, and no summary: a file without one comes from a run that did not
  // finish. records() has also checked that there is no half-written line.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(kind(got[0]), "header");
  EXPECT_EQ(kind(got[1]), "phase");
  EXPECT_EQ(got[1]["phase"].GetUint(), 1u);
}

// Lists the bundled example and a path that does not exist. The missing file gets its own line in
// the listing, and the exit status becomes 1 without holding back the other entry.
TEST_F(BenchEndToEnd, ListShowsTilesAndPhases) {
  const std::string example = std::string(VEXA_SOURCE_DIR) + "/examples/example.json";
  const ProgramRun r = bench({"list", example, (dir_ / "missing.json").string()});
  EXPECT_EQ(r.status, 1);
  // Compared in full, so these figures are tied to examples/example.json: a change to that file
  // needs a change here.
  EXPECT_EQ(r.out, example +
                       " tiles=8 phases=5\n"
                       "  phase=1 transfers=8 destinations=8 widths=Word32 repeats=1\n"
                       "  phase=2 transfers=16 destinations=48 widths=Word32 repeats=1\n"
                       "  phase=3 transfers=16 destinations=16 widths=Word32 repeats=1\n"
                       "  phase=4 transfers=16 destinations=19 widths=Word32 repeats=8\n"
                       "  phase=5 transfers=16 destinations=60 widths=Paired64 repeats=3\n" +
                       (dir_ / "missing.json").string() + " error: open " +
                       (dir_ / "missing.json").string() +
                       ": No such file or directory (os error 2)\n");
}

// Saves a baseline during a run and then lists it, with the data folder moved into the scratch
// folder. The stored copy must equal the result file byte for byte.
TEST_F(BenchEndToEnd, BaselinesAreSavedAndListed) {
  const fs::path data_home = dir_ / "data";
  // Baselines are kept under XDG_DATA_HOME. Pointing it into dir_ keeps the test away from those
  // of the user who runs it.
  ASSERT_EQ(setenv("XDG_DATA_HOME", data_home.c_str(), 1), 0);
  const fs::path results = dir_ / "r.jsonl";
  const ProgramRun r = bench({"run", corpus().string(), "-o", results.string(), "--iterations", "1",
                              "--save-baseline", "before-fix_1.0"});
  const ProgramRun listed = bench({"baselines"});
  // Unset before the first ASSERT on the runs, since a failing one would leave the test with the
  // variable still set.
  unsetenv("XDG_DATA_HOME");
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path stored = data_home / "vexa-bench" / "baselines" / "before-fix_1.0.jsonl";
  EXPECT_EQ(slurp(stored), slurp(results));
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Six phase records for three snapshots, as there is one option set. The commit is either a full
  // hash of 40 digits or the word "none".
  EXPECT_THAT(listed.out,
              testing::MatchesRegex("before-fix_1.0 date=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z "
                                    "commit=([0-9a-f]{40}|none) snapshots=3 phaseRecords=6\n"));
}

// Each command line has a fault that parsing alone can find. x.json does not exist, and an
// unreadable snapshot would give status 1, so status 2 also shows that the refusal comes before
// any snapshot is read.
TEST_F(BenchEndToEnd, UsageErrorsExitTwo) {
  const std::string out = (dir_ / "r.jsonl").string();
  // Some of these are limits between two options: 4 rounds do not fit 3 iterations, and callgrind
  // does not go with 2 jobs. Shards count from 1, so both 0/3 and 4/3 lie outside the range.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"run", "x.json"},   // no -o
      {"run", "-o", out},  // no PATH
      {"run", "x.json", "-o", out, "--quiet=0"},
      {"run", "x.json", "-o", out, "--quiet=true"},
      {"run", "x.json", "-o", out, "-q"},
      {"run", "x.json", "-o", out, "--options", "--bogus"},
      {"run", "x.json", "-o", out, "--options", "--phase 1"},
      {"run", "x.json", "-o", out, "--options", "", "--options", ""},
      {"run", "x.json", "-o", out, "--iterations", "0"},
      {"run", "x.json", "-o", out, "--jobs", "0"},
      {"run", "x.json", "-o", out, "--rounds", "0"},
      {"run", "x.json", "-o", out, "--iterations", "3", "--rounds", "4"},
      {"run", "x.json", "-o", out, "--counter", "cycles"},
      {"run", "x.json", "-o", out, "--counter", "callgrind", "--jobs", "2"},
      {"run", "x.json", "-o", out, "--shard", "0/3"},
      {"run", "x.json", "-o", out, "--shard", "4/3"},
      {"run", "x.json", "-o", out, "--save-baseline", "a/b"},
      {"merge", "-o", out},
      {"list"},
      {"compare", "--baseline", "../etc"},
      {"nosuch"},
  };
  for (const std::vector<std::string>& args : cases) {
    // The cases share one set of checks, so the joined words tell which command line failed.
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    const ProgramRun r = bench(args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_NE(r.err, "") << shown;
    // All cases name the same output file. That works without cleaning up because none of them may
    // create it.
    EXPECT_FALSE(fs::exists(out)) << shown;
  }
}

// A snapshot is read once, its digest and its runs taken from the same
// bytes: a FIFO and standard input from a file or a pipe give the digest
// and the records of the file itself.
TEST_F(BenchEndToEnd, EachSnapshotIsReadOnceForItsDigestAndItsRuns) {
  const fs::path snapshot = testing_data::golden_snapshot_path("g1-small-mixed.json");
  const std::string bytes = slurp(snapshot);
  const auto run = [&](const std::string& path, const std::string& out,
                       const std::function<void(posix_spawn_file_actions_t&)>& streams) {
    return bench_with({"run", path, "-o", (dir_ / out).string(), "--iterations", "1", "--warmup",
                       "0", "--options", "", "--options", "--select-widths"},
                      dir_, streams);
  };
  // Keeps what must not depend on how the snapshot was delivered: its size and digest from the
  // header, then each record without timings. The snapshot's path is removed too, because it is
  // different in each case.
  const auto results = [&](const std::string& out) {
    std::vector<std::string> got;
    for (const rapidjson::Document& record : records(dir_ / out)) {
      if (kind(record) == "header") {
        got.push_back(text(record["snapshots"][0]["size"]) + " " +
                      text(record["snapshots"][0]["sha256"]));
      } else if (kind(record) != "summary") {
        rapidjson::Document copy;
        copy.CopyFrom(record, copy.GetAllocator());
        copy.RemoveMember("snapshot");
        got.push_back(deterministic(copy));
      }
    }
    return got;
  };
  // A plain file without any redirection sets the expected lines for the other three ways of
  // reading.
  ASSERT_EQ(run(snapshot.string(), "file.jsonl", [](auto&) {}).status, 0);
  const std::vector<std::string> expected = results("file.jsonl");
  ASSERT_EQ(expected.size(), 5u) << "a header and two phases under two option sets";
  Sha256 digest;
  // The digest is computed here from the test's own copy of the bytes, so the header is checked
  // against the content and not merely against another run.
  digest.write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(expected[0], fmt::format("{} \"{}\"", bytes.size(), sha256_hex(digest.finish())));

  // The stdin-pipe case holds these by reference and reads them only when the program is started,
  // after the loop has filled them in. They must therefore outlive `cases`.
  int pipe_ends[2] = {-1, -1};
  struct Case {
    std::string name;
    std::string path;
    std::function<void(posix_spawn_file_actions_t&)> streams;
  };
  const fs::path fifo = dir_ / "fifo.json";
  const Case cases[] = {
      // Read twice, a FIFO hung: its writer had gone.
      {"fifo", fifo.string(), [](auto&) {}},
      {"stdin-file", "/dev/stdin",
       [&](posix_spawn_file_actions_t& a) {
         // Opens the snapshot as descriptor 0 in place of /dev/null; the file is then named only
         // as /dev/stdin on the command line.
         posix_spawn_file_actions_addopen(&a, 0, snapshot.c_str(), O_RDONLY, 0);
       }},
      // Read twice, a pipe was empty the second time.
      {"stdin-pipe", "/dev/stdin",
       [&](posix_spawn_file_actions_t& a) {
         // dup2 gives descriptor 0 without the close-on-exec flag, so it survives into the
         // program, while the two original ends made with O_CLOEXEC do not.
         posix_spawn_file_actions_adddup2(&a, pipe_ends[0], 0);
       }},
  };
  for (const Case& c : cases) {
    // Lives for one turn of the loop. Its destructor stops and joins the thread, so a program that
    // did not open the FIFO cannot hold up the next case.
    std::optional<FifoServer> server;
    if (c.name == "fifo") server.emplace(fifo, bytes);
    if (c.name == "stdin-pipe") {
      ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
      // The snapshot fits the pipe's buffer: written whole before the run,
      // whose reads then end at the end of the bytes.
      ASSERT_EQ(::write(pipe_ends[1], bytes.data(), bytes.size()),
                static_cast<ssize_t>(bytes.size()));
      // The program sees the end of its input only when no write end is open any more, so this one
      // is closed before the run starts.
      close(pipe_ends[1]);
    }
    const ProgramRun r = run(c.path, c.name + ".jsonl", c.streams);
    if (c.name == "stdin-pipe") close(pipe_ends[0]);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(results(c.name + ".jsonl"), expected) << c.name;
  }
}

// Bytes from outside that are no UTF-8 (a file name with byte 0xff) are
// written as U+FFFD: the result file stays JSON that strict readers decode.
TEST_F(BenchEndToEnd, ResultFilesAreValidUtf8WhateverThePaths) {
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so each is replaced on its own: one bad
  // name turns into two U+FFFD in a row, which is what `repaired` spells out.
  const std::string odd =
      "bad\xff\xfe"
      "name";
  fs::create_directories(dir_ / ("corpus-" + odd));
  fs::copy_file(testing_data::golden_snapshot_path("g1-small-mixed.json"),
                dir_ / ("corpus-" + odd) / (odd + ".json"));
  write("corpus-" + odd + "/broken" + odd + ".json", "[");
  const fs::path missing = dir_ / ("missing" + odd + ".json");
  const fs::path results = dir_ / "r.jsonl";
  const ProgramRun r = bench({"run", (dir_ / ("corpus-" + odd)).string(), missing.string(), "-o",
                              results.string(), "--iterations", "1", "--warmup", "0"});
  EXPECT_EQ(r.status, 1) << "two snapshots fail";
  const std::string repaired = "bad\xEF\xBF\xBD\xEF\xBF\xBDname";
  size_t phases = 0, failures = 0;
  for (const std::string& line : lines(slurp(results))) {
    rapidjson::Document d;
    // By default rapidjson copies string bytes without checking them. This flag turns invalid
    // UTF-8 into a parse error, and without it the test would accept the raw bytes.
    d.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str());
    ASSERT_FALSE(d.HasParseError()) << "no valid UTF-8 JSON: " << line;
    if (kind(d) == "header") {
      EXPECT_THAT(text(d["command"]), HasSubstr(repaired));
      // The header lists the good, the broken and the missing snapshot, so a path needs repair
      // even where nothing could be read.
      ASSERT_EQ(d["snapshots"].Size(), 3u);
      for (const rapidjson::Value& s : d["snapshots"].GetArray())
        EXPECT_THAT(s["path"].GetString(), HasSubstr(repaired));
    }
    if (kind(d) == "phase") {
      ++phases;
      EXPECT_THAT(d["snapshot"].GetString(), HasSubstr(repaired));
    }
    if (kind(d) == "failure") {
      ++failures;
      EXPECT_THAT(d["snapshot"].GetString(), HasSubstr(repaired));
      EXPECT_THAT(d["error"].GetString(), HasSubstr(repaired));
    }
  }
  // Two phases come from the good snapshot, and the two failures are the broken and the missing
  // one.
  EXPECT_EQ(phases, 2u);
  EXPECT_EQ(failures, 2u);
  // The comparison script reads it (when it can run here).
  const fs::path script = fs::path(VEXA_BENCH_BIN).parent_path() / "compare.py";
  if (!fs::exists(script) ||
      run_program("/usr/bin/python3", {"-c", "import jsonschema"}, dir_).status != 0)
    GTEST_SKIP() << "the comparison script cannot run here";
  // The file is compared with itself: only the reading matters here, and Python's strict UTF-8
  // decoding would end in a traceback on a bad byte.
  const ProgramRun compared = bench({"compare", results.string(), results.string()});
  EXPECT_EQ(compared.status, 0) << compared.err;
  EXPECT_THAT(compared.err, testing::Not(HasSubstr("Traceback")));
}

// history and bisect are the comparison script's: their words reach it
// untouched, so the script's own help answers.
TEST_F(BenchEndToEnd, HistoryAndBisectArePassedToTheScript) {
  const fs::path script = fs::path(VEXA_BENCH_BIN).parent_path() / "history.py";
  if (!fs::exists(script) ||
      run_program("/usr/bin/python3", {"-c", "import jsonschema"}, dir_).status != 0)
    GTEST_SKIP() << "the comparison script cannot run here";
  // The expected usage line comes from the script, which shows that --help was passed on and not
  // answered by the parser of vexa-bench.
  const ProgramRun help = bench({"history", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("usage: vexa-bench history add RESULTS... [--allow-dirty]"));
  const ProgramRun unknown = bench({"history", "add", "--no-such-option"});
  // Status 2 is the status argparse gives for a usage error, and it comes through to the caller
  // unchanged.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("unrecognized arguments: --no-such-option"));
  // argparse's usage (lowercase), whether or not the script knows bisect yet.
  const ProgramRun bisect = bench({"bisect", "--help"});
  EXPECT_THAT(bisect.out + bisect.err, HasSubstr("usage: vexa-bench"));
}

// A listing that cannot reach standard output fails with the system's
// reason; a reader that went away (SIGPIPE ignored) ends it quietly.
TEST_F(BenchEndToEnd, ListingsFailWhenStandardOutputCannotBeWritten) {
  const fs::path data_home = dir_ / "data";
  fs::create_directories(data_home / "vexa-bench" / "baselines");
  // The files are empty: the listing only has to have something to print for each of them.
  for (int i = 0; i < 200; ++i) write(fmt::format("data/vexa-bench/baselines/b{:03}.jsonl", i), "");
  ASSERT_EQ(setenv("XDG_DATA_HOME", data_home.c_str(), 1), 0);
  const std::string example = std::string(VEXA_SOURCE_DIR) + "/examples/example.json";
  std::vector<std::string> list = {"list"};
  for (int i = 0; i < 100; ++i) list.push_back(example);

  // Three ways for a write to fail: /dev/full reports that no space is left (error 28), a closed
  // descriptor is invalid (error 9), and a pipe without a reader gives EPIPE.
  enum class Output { Full, Closed, BrokenPipe };
  struct Case {
    std::vector<std::string> args;
    Output output;
    std::string err;
  };
  const std::string full =
      "Error: write standard output\n\nCaused by:\n    No space left on device (os error 28)\n";
  const std::string closed =
      "Error: write standard output\n\nCaused by:\n    Bad file descriptor (os error 9)\n";
  const Case cases[] = {
      {list, Output::Full, full},
      {list, Output::Closed, closed},
      {list, Output::BrokenPipe, ""},
      {{"baselines"}, Output::Full, full},
      {{"baselines"}, Output::Closed, closed},
      {{"baselines"}, Output::BrokenPipe, ""},
  };
  for (const Case& c : cases) {
    int pipe_ends[2] = {-1, -1};
    if (c.output == Output::BrokenPipe) {
      ASSERT_EQ(pipe(pipe_ends), 0);
      // Closed before the program starts, so even its first write finds no reader.
      close(pipe_ends[0]);  // no reader
    }
    // An ignored signal stays ignored in the program started.
    const auto old = signal(SIGPIPE, SIG_IGN);
    const ProgramRun r = bench_with(c.args, dir_, [&](posix_spawn_file_actions_t& a) {
      if (c.output == Output::Full)
        posix_spawn_file_actions_addopen(&a, 1, "/dev/full", O_WRONLY, 0);
      if (c.output == Output::Closed) posix_spawn_file_actions_addclose(&a, 1);
      if (c.output == Output::BrokenPipe) {
        // The pipe was made without close-on-exec, so the extra copy of its write end is closed in
        // the child and only descriptor 1 remains.
        posix_spawn_file_actions_adddup2(&a, pipe_ends[1], 1);
        posix_spawn_file_actions_addclose(&a, pipe_ends[1]);
      }
    });
    // Restored right after the run, since an ignored SIGPIPE would otherwise stay in force for the
    // tests that follow in this process.
    signal(SIGPIPE, old);
    if (pipe_ends[1] >= 0) close(pipe_ends[1]);
    // The status is 1 in the broken-pipe case as well: that one is quiet on standard error but
    // still not a success.
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << static_cast<int>(c.output);
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << static_cast<int>(c.output);
  }
  unsetenv("XDG_DATA_HOME");
  // A run writes nothing to standard output; its result file is checked.
  const ProgramRun run =
      bench({"run", example, "-o", "/dev/full", "--iterations", "1", "--warmup", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: write /dev/full\n\nCaused by:\n    No space left on device (os error 28)\n");
}

// Refused before anything runs: no result file, no baseline.
TEST_F(BenchEndToEnd, RunsThatCanOnlyFailOrSpoilTheNextAreRefused) {
  const fs::path data_home = dir_ / "data";
  ASSERT_EQ(setenv("XDG_DATA_HOME", data_home.c_str(), 1), 0);
  const std::string folder = corpus().string();
  // One character over the limit. The error text allows 255 bytes for a file name and 241 for the
  // baseline's name, so 14 are kept back: 6 for ".jsonl" and 8 more for the temporary copy.
  const std::string too_long(242, 'n');
  // The limit depends on the hardware threads of the machine, so the smallest refused number is
  // computed with the program's own worker_limit().
  const std::string jobs = std::to_string(worker_limit(std::thread::hardware_concurrency()) + 1);
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string error;
  };
  const std::string inside = folder + "/r.json", nested = folder + "/deeper/r.json";
  // The folder has to exist, or the nested output could fail for lack of a folder instead of being
  // refused.
  fs::create_directories(folder + "/deeper");
  // The corpus check must see through spelling: a deeper folder, a trailing slash, and a relative
  // output name that only the working directory places inside an absolute corpus path.
  const Case cases[] = {
      {{"run", folder, "-o", inside},
       inside,
       "-o " + inside + " lies in the corpus folder " + folder +
           ": the next run would read it as a snapshot (name it .jsonl or write it elsewhere)\n"},
      {{"run", folder + "/", "-o", nested},
       nested,
       "-o " + nested + " lies in the corpus folder " + folder + "/: the next run"},
      {{"run", dir_.string(), "-o", "r.json"},
       (dir_ / "r.json").string(),
       "-o r.json lies in the corpus folder " + dir_.string() + ":"},
      {{"run", folder, "-o", "r.jsonl", "--save-baseline", too_long},
       (dir_ / "r.jsonl").string(),
       "--save-baseline: the name has 242 characters, more than the 241 that fit a file name "
       "(NAME.jsonl and its temporary copy, 255 bytes at most)\n"},
      {{"run", folder, "-o", "r.jsonl", "--jobs", jobs},
       (dir_ / "r.jsonl").string(),
       "--jobs " + jobs + " is more than "},
  };
  // Relative outputs such as "r.json" are meant to land in dir_. The test itself does not change
  // directory, which is why Case::output holds full paths.
  const ProgramRunOptions in_dir{.working_directory = dir_};
  for (const Case& c : cases) {
    const ProgramRun r = run_program(VEXA_BENCH_BIN, c.args, dir_, in_dir);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(c.output)) << c.error;
  }
  // Not even the data folder was created, so the refusals came before any preparation for saving.
  EXPECT_FALSE(fs::exists(data_home)) << "no baseline saved";
  // The longest name that fits is saved; a result file named *.json outside
  // the corpus is written.
  const std::string longest(241, 'n');
  // The corpus is dir_/corpus and r.json lies beside it in dir_, so the .json ending is accepted
  // here, unlike in the refused cases.
  const ProgramRun saved = run_program(VEXA_BENCH_BIN,
                                       {"run", folder, "-o", "r.json", "--iterations", "1",
                                        "--warmup", "0", "--save-baseline", longest},
                                       dir_, in_dir);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(slurp(data_home / "vexa-bench" / "baselines" / (longest + ".jsonl")),
            slurp(dir_ / "r.json"));
}

// Each of two runs saving one baseline at once replaces it whole: it is
// always one run's result file, and no temporary is left. Many snapshots
// with long names (unreadable ones: quick to fail) make result files long
// enough for the two saves to overlap.
TEST_F(BenchEndToEnd, ConcurrentSavesOfOneBaselineLeaveOneWholeRun) {
  const fs::path data_home = dir_ / "data";
  ASSERT_EQ(setenv("XDG_DATA_HOME", data_home.c_str(), 1), 0);
  const fs::path corpus = dir_ / "corpus";
  for (int i = 0; i < 500; ++i)
    write(fmt::format("corpus/{}{}.json", std::string(200, 's'), i), "[");
  const fs::path folder = data_home / "vexa-bench" / "baselines";
  // Whether the two saves overlap is a matter of timing, so the race is tried ten times. Each
  // round replaces the baseline that the round before left.
  for (int round = 0; round < 10; ++round) {
    std::vector<pid_t> runs;
    // Both programs are started before either is waited for, as that is the only way their saves
    // can collide.
    for (const char* name : {"a", "b"}) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, (dir_ / (name + std::string(".err"))).c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const std::optional<pid_t> pid =
          spawn(VEXA_BENCH_BIN,
                {"run", corpus.string(), "-o", (dir_ / (name + std::string(".jsonl"))).string(),
                 "--quiet", "--save-baseline", "shared"},
                actions);
      ASSERT_TRUE(pid);
      runs.push_back(*pid);
    }
    for (pid_t pid : runs) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Status 1 comes from the unreadable snapshots. The baseline is stored all the same, and
      // that is what this test looks at.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the snapshots fail";
    }
    // Only the snapshots' failures, one line each; the saves say nothing.
    const std::vector<std::string> said = lines(slurp(dir_ / "a.err") + slurp(dir_ / "b.err"));
    // 500 failing snapshots in each of two runs make 1000 lines. The error files are truncated at
    // each start, so no lines carry over from an earlier round.
    EXPECT_EQ(said.size(), 1000u) << "round " << round;
    for (const std::string& line : said)
      ASSERT_TRUE(line.starts_with("vexa-bench run: " + corpus.string() + "/")) << line;
    const std::string stored = slurp(folder / "shared.jsonl");
    // Either run may win, but the stored bytes must all come from one of them; a mixture or a
    // shortened file equals neither.
    EXPECT_TRUE(stored == slurp(dir_ / "a.jsonl") || stored == slurp(dir_ / "b.jsonl"))
        << "round " << round << ": a torn baseline of " << stored.size() << " bytes";
    // Counts the directory's entries: only shared.jsonl may remain, so a leftover temporary copy
    // raises the number to 2.
    const auto files = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    EXPECT_EQ(files, 1) << "a temporary is left";
  }
  unsetenv("XDG_DATA_HOME");
}

// The example's first phase, quick to run.
std::string example_snapshot() { return std::string(VEXA_SOURCE_DIR) + "/examples/example.json"; }

// The header says what made the file: the tree's state beside the commit,
// the build type, the allocator, the rounds, the counter and the reference
// helper, whose samples come one per timed run. Without the helper beside
// vexa-bench the run fails before it writes anything.
TEST_F(BenchEndToEnd, HeaderNamesTheBuildAndTheReferenceHelperTimesEachRun) {
  const fs::path results = dir_ / "r.jsonl";
  const ProgramRun r =
      bench({"run", example_snapshot(), "-o", results.string(), "--iterations", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<rapidjson::Document> got = records(results);
  ASSERT_GE(got.size(), 3u);
  const rapidjson::Value& header = got.front();
  // Both are null or neither is: the tree's state means nothing without a commit, and a known
  // commit comes with its state.
  EXPECT_EQ(header["commit"].IsNull(), header["dirty"].IsNull()) << "a checkout says both";
  EXPECT_TRUE(header["dirty"].IsBool() || header["dirty"].IsNull());
  EXPECT_NE(std::string(header["build_type"].GetString()), "");
  EXPECT_THAT((std::set<std::string>{"mimalloc", "system"}),
              testing::Contains(std::string(header["allocator"].GetString())));
  // --rounds is not given, so the default applies: min(3, 5) = 3.
  EXPECT_EQ(header["rounds"].GetUint(), 3u);
  EXPECT_TRUE(header["counter"].IsNull());
  EXPECT_THAT(header["reference"]["version"].GetString(), testing::StartsWith("1 ("));
  for (const rapidjson::Value& record : got) {
    if (kind(record) != "phase") continue;
    ASSERT_EQ(record["reference_ms"].Size(), 3u);
    for (const rapidjson::Value& ms : record["reference_ms"].GetArray())
      EXPECT_GT(ms.GetDouble(), 0) << "a timed reference run";
    EXPECT_FALSE(record.HasMember("instructions")) << "not counted";
  }

  const fs::path alone = dir_ / "alone";
  fs::create_directories(alone);
  // Only the main program is copied, into a folder of its own, so it finds no vexa-bench-reference
  // beside itself.
  fs::copy_file(VEXA_BENCH_BIN, alone / "vexa-bench");
  const fs::path lost = dir_ / "lost.jsonl";
  const ProgramRun missing = run_program((alone / "vexa-bench").string(),
                                         {"run", example_snapshot(), "-o", lost.string()}, dir_);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: start the machine reference helper " +
                             (alone / "vexa-bench-reference").string() +
                             "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // The helper is started before the output is opened, so the failure leaves no empty result file
  // behind.
  EXPECT_FALSE(fs::exists(lost)) << "no result file without its reference";
}

// --rounds R spreads each phase's timed runs over R rounds through the whole
// corpus (the remainder in the first rounds; default min(iterations, 5)),
// with one thread or two.
TEST_F(BenchEndToEnd, RoundsSpreadEachPhasesTimedRuns) {
  struct Case {
    std::vector<std::string> args;
    size_t rounds;
    // For each timed run, in order, the round it belongs to, counted from 1.
    std::vector<unsigned> sample_rounds;
  };
  // 7 runs over 3 rounds are 2 each with 1 left over, hence 3, 2 and 2. 12 runs without --rounds
  // use 5 rounds: 2 each with 2 left over, hence 3, 3, 2, 2 and 2. The cases with --jobs 2 must
  // spread them in the same way.
  const std::vector<Case> cases = {
      {{"--iterations", "7", "--rounds", "3"}, 3, {1, 1, 1, 2, 2, 3, 3}},
      {{"--iterations", "7", "--rounds", "3", "--jobs", "2"}, 3, {1, 1, 1, 2, 2, 3, 3}},
      {{"--iterations", "3"}, 3, {1, 2, 3}},
      {{"--iterations", "12", "--jobs", "2"}, 5, {1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 5}},
      {{"--iterations", "2", "--rounds", "1"}, 1, {1, 1}},
  };
  const std::string folder = corpus().string();
  for (const Case& c : cases) {
    const fs::path results = dir_ / "r.jsonl";
    std::vector<std::string> args = {"run", folder, "-o", results.string(), "--warmup", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    const ProgramRun r = bench(args);
    ASSERT_EQ(r.status, 0) << shown << ": " << r.err;
    const std::vector<rapidjson::Document> got = records(results);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front()["rounds"].GetUint(), c.rounds) << shown;
    std::set<std::string> phases;
    for (const rapidjson::Value& record : got) {
      if (kind(record) != "phase") continue;
      // insert() reports false for a pair already present. The rounds visit a phase several times,
      // yet its samples have to be gathered in one record.
      EXPECT_TRUE(phases
                      .insert(fmt::format("{} {}", record["snapshot"].GetString(),
                                          record["phase"].GetUint()))
                      .second)
          << shown << ": one record per phase";
      std::vector<unsigned> sample_rounds;
      for (const rapidjson::Value& round : record["sample_rounds"].GetArray())
        sample_rounds.push_back(round.GetUint());
      EXPECT_EQ(sample_rounds, c.sample_rounds) << shown << " " << text(record["phase"]);
      // Each list of samples runs parallel to sample_rounds, so entry i of all of them belongs to
      // the same timed run.
      EXPECT_EQ(record["samples"]["schedule_codegen_ms"].Size(), c.sample_rounds.size());
      EXPECT_EQ(record["samples"]["validation_ms"].Size(), c.sample_rounds.size());
      EXPECT_EQ(record["reference_ms"].Size(), c.sample_rounds.size());
    }
    EXPECT_GE(phases.size(), 3u) << shown;
    EXPECT_EQ(got.back()["records"].GetUint(), phases.size()) << shown;
  }
}

// Every program's --version names the commit and the tree's state, the same
// the header of a result file records.
TEST_F(BenchEndToEnd, VersionNamesTheCommitAndTheTreeState) {
  const fs::path results = dir_ / "r.jsonl";
  ASSERT_EQ(bench({"run", example_snapshot(), "-o", results.string(), "--iterations", "1"}).status,
            0);
  // Moved out of the temporary vector, because a reference to its first element would dangle after
  // this statement. The document takes its allocator along.
  const rapidjson::Document header = std::move(records(results).front());
  const std::string state =
      header["commit"].IsNull()
          ? "commit unknown"
          : fmt::format("commit {}{}", std::string(header["commit"].GetString()).substr(0, 12),
                        header["dirty"].GetBool() ? ", dirty" : "");
  for (const auto& [program, name] : std::vector<std::pair<std::string, std::string>>{
           {VEXA_BENCH_BIN, "vexa-bench"}, {VEXA_TESTS_BIN, "vexa-tests"}}) {
    const ProgramRun r = run_program(program, {"--version"}, dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, name + " 0.1.0 (" + state + ")\n");
    // The comparison above takes its expected text from the header, so this pattern checks
    // independently that the text has the right form.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(name + R"( 0\.1\.0 \(commit ([0-9a-f]{12}(, dirty)?|unknown)\)\n)")))
        << r.out;
  }
}

// A corpus without a single snapshot is a mistake in the command line: status
// 2, naming the folders, and no result file.
TEST_F(BenchEndToEnd, AnEmptyCorpusIsRefused) {
  fs::create_directories(dir_ / "a");
  // Folder b has a subfolder and a file that is no *.json, so neither of them may be counted as a
  // snapshot.
  fs::create_directories(dir_ / "b" / "deeper");
  write("b/notes.txt", "not a snapshot");
  const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{a}, a},
      {{a, b}, a + ", " + b},
  };
  for (const auto& [paths, named] : cases) {
    const fs::path results = dir_ / "r.jsonl";
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), paths.begin(), paths.end());
    args.insert(args.end(), {"-o", results.string()});
    const ProgramRun r = bench(args);
    EXPECT_EQ(r.status, 2) << named;
    // The folders are named as typed, in command-line order and joined with ", ".
    EXPECT_EQ(r.err, "Error: no snapshot (*.json) found in " + named + "\n");
    EXPECT_FALSE(fs::exists(results));
  }
}

// Each failure is also told on standard error as it happens, one line naming
// the snapshot, the phase and the option set, then its messages.
TEST_F(BenchEndToEnd, FailuresAreToldOnStandardErrorOneLineEach) {
  corpus();
  write("corpus/broken.json", "{\"schema_version\": 3,");
  const fs::path results = dir_ / "r.jsonl";
  const ProgramRun r =
      bench({"run", (dir_ / "corpus").string(), (dir_ / "missing.json").string(), "-o",
             results.string(), "--iterations", "2", "--options", "--select-widths"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> expected;
  // The expected lines are built from the result file itself, so the two accounts of a failure are
  // held to the same text and, with one job, to the same order.
  for (const rapidjson::Value& record : records(results)) {
    if (kind(record) != "failure") continue;
    std::string line = std::string("vexa-bench run: ") + record["snapshot"].GetString();
    // The phase is null when the snapshot failed as a whole, and the line then goes straight from
    // the path to the options.
    if (!record["phase"].IsNull()) line += fmt::format(" phase {}", record["phase"].GetUint());
    line += " with options \"--select-widths\": ";
    std::string error = record["error"].GetString();
    // The long form's messages, on one line.
    error = std::regex_replace(error, std::regex("\n\nCaused by:\n +(\\d+: )?"), ": ");
    error = std::regex_replace(error, std::regex("\n +(\\d+: )?"), ": ");
    expected.push_back(line + error);
  }
  EXPECT_EQ(expected.size(), 3u);
  EXPECT_EQ(lines(r.err), expected);
}

// "command -v" exits with 0 when the shell finds the program, so this tells whether valgrind is
// installed without starting it. A free function has no dir_, hence the system's temporary folder
// as scratch space.
bool valgrind_runs() {
  return run_program("/bin/sh", {"-c", "command -v valgrind"}, fs::temp_directory_path()).status ==
         0;
}

// callgrind counts exactly: the same build gives the same instructions for
// the same phase, run after run.
TEST_F(BenchEndToEnd, CallgrindCountsTheSameInstructionsEveryRun) {
#ifdef VEXA_BENCH_SANITIZED
  GTEST_SKIP() << "valgrind cannot run a sanitized build";
#endif
  if (!valgrind_runs()) GTEST_SKIP() << "valgrind is not installed (tools/install-deps.sh)";
  std::vector<std::vector<uint64_t>> counts;
  for (int run = 0; run < 2; ++run) {
    const fs::path results = dir_ / fmt::format("c{}.jsonl", run);
    // --phase 1 limits the run to one phase, so the file has exactly three lines: header, phase
    // and summary.
    const ProgramRun r = bench({"run", example_snapshot(), "-o", results.string(), "--phase", "1",
                                "--warmup", "0", "--iterations", "2", "--counter", "callgrind"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<rapidjson::Document> got = records(results);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::string(got[0]["counter"].GetString()), "callgrind");
    ASSERT_EQ(kind(got[1]), "phase");
    std::vector<uint64_t> instructions;
    for (const rapidjson::Value& count : got[1]["instructions"].GetArray())
      instructions.push_back(count.GetUint64());
    ASSERT_EQ(instructions.size(), 2u);
    for (uint64_t count : instructions) EXPECT_GT(count, 1000u) << "the timed run is counted";
    counts.push_back(instructions);
  }
  // Compares run with run, position by position. The two timed runs inside one run are not
  // required to match each other.
  EXPECT_EQ(counts[0], counts[1]);
}

// The kernel's counter, where there is one, counts each timed run; where the
// kernel refuses (no hardware counters), the run fails at once and points
// to callgrind.
TEST_F(BenchEndToEnd, HardwareInstructionCountsOrAClearRefusal) {
  const fs::path results = dir_ / "r.jsonl";
  const ProgramRun r = bench({"run", example_snapshot(), "-o", results.string(), "--phase", "1",
                              "--iterations", "2", "--counter", "instructions"});
  // Whether the counter exists depends on the kernel and the machine, so both outcomes pass, each
  // with its own checks.
  if (r.status == 0) {
    const std::vector<rapidjson::Document> got = records(results);
    ASSERT_EQ(got.size(), 3u);
    // The option is called "instructions", but the header records the source of the counts,
    // "perf".
    EXPECT_EQ(std::string(got[0]["counter"].GetString()), "perf");
    ASSERT_EQ(got[1]["instructions"].Size(), 2u);
    for (const rapidjson::Value& count : got[1]["instructions"].GetArray())
      EXPECT_GT(count.GetUint64(), 1000u);
    return;
  }
  EXPECT_EQ(r.status, 1);
  // The system's own reason stands between the fixed beginning and end of the message and varies,
  // so the two ends are matched separately.
  EXPECT_THAT(r.err, testing::StartsWith("Error: --counter instructions: the kernel refuses to "
                                         "count instructions (perf_event_open: "));
  EXPECT_THAT(r.err,
              testing::EndsWith("); use --counter callgrind to count them under valgrind\n"));
  EXPECT_FALSE(fs::exists(results)) << "refused before the result file";
}

// The schema is the one description of the records, and it describes them
// closed: every field required, none beside them. Every kind of record the
// program writes (a run's header, phases, failures of a snapshot, of an
// unreadable one and of one phase, the summary; shard headers; a merge; a run
// of the bundled example) validates against it, with python3's jsonschema at
// hand, so that a field added, renamed or dropped on one side alone fails.
TEST_F(BenchEndToEnd, RecordsValidateAgainstTheSchema) {
  const fs::path schema = fs::path(VEXA_SOURCE_DIR) / "src/bench/compare/results.schema.json";
  if (!fs::exists(schema)) GTEST_SKIP() << schema << " is not in this tree";
  if (run_program("/usr/bin/python3", {"-c", "import jsonschema"}, dir_).status != 0)
    GTEST_SKIP() << "python3 with jsonschema is not installed";
  const std::string folder = corpus().string();
  write("corpus/broken.json", "[");
  const fs::path results = dir_ / "r.jsonl";
  // This one run yields most kinds of record: the missing file, the broken one, the paired
  // snapshot that fails under --select-widths, and the good phases.
  EXPECT_EQ(
      bench({"run", folder, (dir_ / "missing.json").string(), "-o", results.string(),
             "--iterations", "2", "--options", "", "--options", "--select-widths", "--jobs", "2"})
          .status,
      1);
  // Collects each result file written below; all of them go to the validator in one call at the
  // end.
  std::vector<std::string> files = {results.string()};
  std::vector<std::string> merge = {"merge"};
  for (int k = 1; k <= 2; ++k) {
    const std::string shard = (dir_ / fmt::format("shard{}.jsonl", k)).string();
    EXPECT_LE(bench({"run", folder, "-o", shard, "--iterations", "1", "--warmup", "0", "--shard",
                     fmt::format("{}/2", k)})
                  .status,
              1);
    merge.push_back(shard);
    files.push_back(shard);
  }
  files.push_back((dir_ / "merged.jsonl").string());
  // files.back() is the merged file's path only because it was appended on the line before; the
  // same pattern serves the runs that follow.
  merge.insert(merge.end(), {"-o", files.back()});
  const ProgramRun merged = bench(merge);
  EXPECT_EQ(merged.status, 0) << merged.err;
  files.push_back((dir_ / "example.jsonl").string());
  const ProgramRun example = bench({"run", std::string(VEXA_SOURCE_DIR) + "/examples/example.json",
                                    "-o", files.back(), "--iterations", "1", "--warmup", "0"});
  EXPECT_EQ(example.status, 0) << example.err;
#ifndef VEXA_BENCH_SANITIZED
  // A counted run adds the "instructions" member and a counter in the header. It is checked only
  // where valgrind is available, and it adds no new kind to the set below.
  if (valgrind_runs()) {
    files.push_back((dir_ / "counted.jsonl").string());
    const ProgramRun counted = bench({"run", example_snapshot(), "-o", files.back(), "--iterations",
                                      "1", "--phase", "1", "--counter", "callgrind"});
    EXPECT_EQ(counted.status, 0) << counted.err;
  }
#endif

  // With -c, sys.argv[1] is the first argument after the program text, so the schema comes first
  // and the result files follow. Each violation is printed with its file and line number.
  std::vector<std::string> args = {
      "-c",
      "import json, sys, jsonschema\n"
      "v = jsonschema.Draft202012Validator(json.load(open(sys.argv[1])),\n"
      "    format_checker=jsonschema.FormatChecker())\n"
      "for path in sys.argv[2:]:\n"
      "    for n, line in enumerate(open(path), 1):\n"
      "        for e in v.iter_errors(json.loads(line)): print(path, n, e.message)\n",
      schema.string()};
  args.insert(args.end(), files.begin(), files.end());
  const ProgramRun checked = run_program("/usr/bin/python3", args, dir_);
  EXPECT_EQ(checked.status, 0) << checked.err;
  // The script exits with 0 even when it finds violations, so it is the empty output that shows
  // the records to be valid.
  EXPECT_EQ(checked.out, "");

  // Every kind of record is among those checked.
  std::set<std::string> kinds;
  for (const std::string& file : files)
    for (const rapidjson::Document& record : records(file)) {
      std::string name = kind(record);
      if (name == "header" && record["shard"].IsObject()) name += " of a shard";
      // A null digest means the bytes could not be read. With a digest but a null phase the
      // snapshot was read and then rejected, and otherwise a single phase failed.
      if (name == "failure")
        name += record["sha256"].IsNull()  ? " of an unreadable snapshot"
                : record["phase"].IsNull() ? " of a snapshot"
                                           : " of a phase";
      kinds.insert(name);
    }
  // Compared as a whole set, so the test also fails when the runs above stop producing one of
  // these kinds and its part of the schema would go unchecked.
  EXPECT_EQ(kinds, (std::set<std::string>{"failure of a phase", "failure of a snapshot",
                                          "failure of an unreadable snapshot", "header",
                                          "header of a shard", "phase", "summary"}));
}

}  // namespace
}  // namespace vexa
