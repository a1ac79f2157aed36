#include "support/try.h"

#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace vexa {
namespace {

// An inner error and an outer one it converts to implicitly, as an encoding
// error becomes a lowering error.
struct Inner {
  std::string text;
};
struct Outer {
  Outer(Inner inner) : text("outer: " + inner.text) {}
  std::string text;
};

[[nodiscard]] std::expected<std::unique_ptr<int>, std::unique_ptr<std::string>> owned(bool ok) {
  if (!ok) return std::unexpected(std::make_unique<std::string>("refused"));
  return std::make_unique<int>(7);
}

[[nodiscard]] std::expected<int, std::unique_ptr<std::string>> doubled(bool ok) {
  VEXA_TRY(std::unique_ptr<int> value, owned(ok));
  return *value * 2;
}

[[nodiscard]] std::expected<int, Inner> inner(bool ok) {
  if (!ok) return std::unexpected(Inner{"bad"});
  return 3;
}

[[nodiscard]] std::expected<void, Outer> outer_void(bool ok) {
  VEXA_TRY_VOID(inner(ok));
  return {};
}

[[nodiscard]] std::expected<int, Outer> outer_sum(bool first, bool second) {
  VEXA_TRY(const int a, inner(first));
  VEXA_TRY(const int b, inner(second));
  return a + b;
}

TEST(Try, DeclaresTheValueOrMovesTheErrorOut) {
  // Move-only value and error: the macro moves both out of a temporary.
  const auto good = doubled(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 14);
  const auto bad = doubled(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(*bad.error(), "refused");
}

template <class A, class B>
[[nodiscard]] std::expected<int, Outer> sum_of(A a, B b) {
  return a + b;
}

// An expression holding commas is taken whole.
[[nodiscard]] std::expected<int, Outer> commas() {
  VEXA_TRY(const int sum, sum_of<int, int>(1, 2));
  VEXA_TRY_VOID(sum_of<int, int>(sum, 2));
  return sum;
}

TEST(Try, ConvertsTheErrorAsAReturnWould) {
  EXPECT_EQ(commas().value(), 3);
  EXPECT_EQ(outer_sum(true, true).value(), 6);
  ASSERT_FALSE(outer_sum(true, false).has_value());
  EXPECT_EQ(outer_sum(true, false).error().text, "outer: bad");
  EXPECT_TRUE(outer_void(true).has_value());
  ASSERT_FALSE(outer_void(false).has_value());
  EXPECT_EQ(outer_void(false).error().text, "outer: bad");
}

// A cache handing out results by reference.
struct Cache {
  std::expected<std::string, std::string> entry;
  [[nodiscard]] std::expected<std::string, std::string>& get() { return entry; }
};

[[nodiscard]] std::expected<const std::string*, std::string> address_of(Cache& cache) {
  VEXA_TRY(const std::string& value, cache.get());
  return &value;
}

[[nodiscard]] std::expected<void, std::string> check(Cache& cache) {
  VEXA_TRY_VOID(cache.get());
  return {};
}

TEST(Try, LeavesAnLvalueResultAsItWas) {
  Cache cache{std::string("kept value")};
  // A reference declaration binds to the cached value itself.
  EXPECT_EQ(address_of(cache).value(), &*cache.entry);
  EXPECT_TRUE(check(cache).has_value());

  cache.entry = std::unexpected(std::string("kept error"));
  EXPECT_EQ(address_of(cache).error(), "kept error");
  EXPECT_EQ(check(cache).error(), "kept error");
  // Copied, not moved: the cache still holds its error.
  EXPECT_EQ(cache.entry.error(), "kept error");
}

}  // namespace
}  // namespace vexa
