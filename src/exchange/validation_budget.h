#pragma once
// The validation work a phase may spend on encoding tiles while transfers are
// placed. Every builder given the same budget spends from it, also from
// several threads.

#include <atomic>
#include <cstdint>

namespace vexa {

/// Validation work left; shared by reference, never copied.
class ValidationBudget {
 public:
  /// A budget of `work` units.
  explicit ValidationBudget(uint64_t work) : left_(work) {}
  ValidationBudget(const ValidationBudget&) = delete;
  ValidationBudget& operator=(const ValidationBudget&) = delete;

  /// Takes `work` when at least that much remains; otherwise takes nothing
  /// and returns false.
  [[nodiscard]] bool spend(uint64_t work);

  /// The work left.
  [[nodiscard]] uint64_t remaining() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> left_;
};

}  // namespace vexa
