/*
 * Checks the hasher, error chains, overflow arithmetic, event sinks and CPU placement of the
 * support code. Most tests compare plain values, but the hash vectors come from a data file, one
 * test installs an event sink for a single scope, and the last one changes the affinity of the
 * running thread. That test leans on two helper structs whose destructors release the parked
 * thread and restore the mask, even when an assertion returns early.
 */
#include <sched.h>

#include <fstream>
#include <latch>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/checked.h"
#include "support/error_chain.h"
#include "support/event.h"
#include "support/siphash.h"
#include "support/usable_cpus.h"
#include "testing/capturing_event_sink.h"
#include "testing/test_data.h"

namespace vexa {
namespace {

// Takes two digits at a time, so "0aff" gives {10, 255}. Writing the bound as `i + 1 < size` keeps
// the empty string from wrapping below zero and ignores an odd last digit.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(SipHash13, MatchesReferenceVectors) {
  std::ifstream in(testing_data::kSipHashVectors);
  ASSERT_TRUE(in) << "cannot read " << testing_data::kSipHashVectors;
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string input, what, hash;
    // Tab-separated columns: the input bytes in hex, a label for failure messages, and the
    // expected hash in hex.
    std::getline(fields, input, '\t');
    std::getline(fields, what, '\t');
    std::getline(fields, hash, '\t');
    const std::vector<uint8_t> bytes = from_hex(input);
    SipHasher13 whole;
    whole.write(bytes);
    EXPECT_EQ(whole.finish(), std::stoull(hash, nullptr, 16)) << what;
    // Feeding byte by byte must not change the result.
    SipHasher13 split;
    for (uint8_t b : bytes) split.write(std::span<const uint8_t>(&b, 1));
    EXPECT_EQ(split.finish(), whole.finish()) << what;
    ++checked;
  }
  // Without this, a file holding only comments and blank lines would pass with nothing compared.
  EXPECT_GT(checked, 0);
}

TEST(SipHash13, IntegersAreLittleEndian) {
  SipHasher13 a;
  // Low byte first, the three writes unfold to 1..4, then 5 and 6, then 7..14. The 64-bit value
  // starts at offset 6, so it also straddles an eight-byte block.
  a.write_u32(0x04030201);
  a.write_u16(0x0605);
  a.write_u64(0x0e0d0c0b0a090807ULL);
  SipHasher13 b;
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  b.write(bytes);
  EXPECT_EQ(a.finish(), b.finish());
}

TEST(ErrorChain, LongForm) {
  EXPECT_EQ(ErrorChain("plain").long_form(), "plain");
  // A single cause is printed without a number; two or more are numbered from 0, outermost first.
  EXPECT_EQ(ErrorChain("No such file or directory (os error 2)").context("open x.json").long_form(),
            "open x.json\n\nCaused by:\n    No such file or directory (os error 2)");
  EXPECT_EQ(ErrorChain("inner").context("middle").context("outer").long_form(),
            "outer\n\nCaused by:\n    0: middle\n    1: inner");
  EXPECT_EQ(ErrorChain("line one\nline two").context("top").long_form(),
            "top\n\nCaused by:\n    line one\n    line two");
  // Continuation lines align with the text above them: seven spaces here, past the "1: ", against
  // four for an unnumbered cause.
  EXPECT_EQ(ErrorChain("a\nb").context("c").context("top").long_form(),
            "top\n\nCaused by:\n    0: c\n    1: a\n       b");
}

TEST(Checked, Arithmetic) {
  EXPECT_EQ(checked_add(0xFFFFFFFEu, 1u), 0xFFFFFFFFu);
  EXPECT_EQ(checked_add(0xFFFFFFFFu, 1u), std::nullopt);
  EXPECT_EQ(checked_sub(1u, 2u), std::nullopt);
  // 2^16 * 2^16 is 2^32, one more than 32 bits can hold.
  EXPECT_EQ(checked_mul(0x10000u, 0x10000u), std::nullopt);
  EXPECT_EQ(saturating_add(UINT64_MAX, uint64_t{1}), UINT64_MAX);
  EXPECT_EQ(saturating_mul(UINT64_MAX / 2, uint64_t{3}), UINT64_MAX);
  EXPECT_EQ(saturate_u32(uint64_t{1} << 40), 0xFFFFFFFFu);
}

TEST(Events, OnlyFormattedWhenASinkListens) {
  int formatted = 0;
  // Counts its own calls, so a zero count proves that the fields were never built.
  auto fields = [&] {
    ++formatted;
    return std::vector<EventField>{{"transfers", "3"}};
  };
  emit_event("vexa_exchange", EventLevel::Debug, "nobody listens", fields);
  EXPECT_EQ(formatted, 0);
  {
    CapturingEventSink sink;
    emit_event("vexa_exchange", EventLevel::Info, "heard", fields);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].target, "vexa_exchange");
    EXPECT_EQ(*sink.events[0].field("transfers"), "3");
  }
  // The sink's destructor has put back the previous state, which was no sink at all.
  EXPECT_FALSE(event_sink_installed());
}

// A thread that waits until it goes out of scope.
struct WaitingThread {
  // The latch is declared before the thread so that it exists when the thread starts waiting and
  // outlives the join in the jthread's destructor. The count-down runs before that join, which
  // would otherwise never return.
  std::latch done{1};
  std::jthread thread{[this] { done.wait(); }};
  ~WaitingThread() { done.count_down(); }
};

// Gives the calling thread back the mask it had.
struct AffinityRestore {
  // Must be filled before the scope ends, since the destructor applies whatever it holds.
  cpu_set_t mask;
  ~AffinityRestore() { sched_setaffinity(0, sizeof(mask), &mask); }
};

[[nodiscard]] cpu_set_t mask_of(std::span<const unsigned> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

[[nodiscard]] cpu_set_t thread_mask(std::jthread& thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(thread.native_handle(), sizeof(set), &set);
  return set;
}

// The test thread's own mask stands for the process's: it is narrowed to one
// CPU, then to two.
TEST(UsableCpus, AThreadBesideTheCallerKeepsOffTheCallersCpu) {
  AffinityRestore original;
  CPU_ZERO(&original.mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof(original.mask), &original.mask), 0);
  if (CPU_COUNT(&original.mask) < 2) GTEST_SKIP() << "needs two CPUs";
  std::vector<unsigned> two;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE && two.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &original.mask)) two.push_back(cpu);
  // Started before the mask is narrowed: a new thread inherits its creator's mask, and the check
  // below expects this one to still have the original.
  WaitingThread beside;

  const cpu_set_t one = mask_of(std::span(two).first(1));
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(usable_cpus(), 1u);
  EXPECT_FALSE(keep_off_caller_cpu(beside.thread.native_handle()).has_value());
  cpu_set_t kept = thread_mask(beside.thread);
  EXPECT_TRUE(CPU_EQUAL(&kept, &original.mask)) << "with one CPU the thread keeps its mask";

  const cpu_set_t both = mask_of(two);
  ASSERT_EQ(sched_setaffinity(0, sizeof(both), &both), 0);
  EXPECT_EQ(usable_cpus(), 2u);
  const std::optional<unsigned> caller = keep_off_caller_cpu(beside.thread.native_handle());
  ASSERT_TRUE(caller.has_value());
  ASSERT_TRUE(*caller == two[0] || *caller == two[1]);
  // The scheduler may run the caller on either CPU, so the expected mask is worked out from the
  // one reported.
  const unsigned other = *caller == two[0] ? two[1] : two[0];
  const cpu_set_t expected = mask_of(std::span(&other, 1));
  kept = thread_mask(beside.thread);
  EXPECT_TRUE(CPU_EQUAL(&kept, &expected));
}

}  // namespace
}  // namespace vexa
