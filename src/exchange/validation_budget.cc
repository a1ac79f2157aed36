#include "exchange/validation_budget.h"

namespace vexa {

bool ValidationBudget::spend(uint64_t work) {
  uint64_t left = left_.load(std::memory_order_relaxed);
  // Subtract only when enough remains, even if another holder spends meanwhile.
  while (left >= work) {
    if (left_.compare_exchange_weak(left, left - work, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace vexa
