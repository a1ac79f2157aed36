#pragma once
// A vector with inline storage of a fixed capacity, for small lists on hot
// paths (the events of one instruction row) that must not touch the heap.
// Kept beside SmallVector for lists with a hard bound: it is trivially
// copyable, with no storage pointer to set, and a receive row's timing, copied
// and returned several times per placed receive, places receives measurably
// faster with it.

#include <array>
#include <cstddef>
#include <vector>

#include "support/fatal.h"

namespace vexa {

/// Up to N elements stored inline.
template <class T, size_t N>
class FixedVector {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  /// Appends; more than N elements is a fatal internal error.
  void push_back(const T& value) {
    internal_assert(size_ < N, "fixed vector capacity");
    items_[size_++] = value;
  }
  /// Accepted for interface parity with std::vector; the capacity is fixed.
  void reserve(size_t) {}
  void clear() { size_ = 0; }

  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  [[nodiscard]] T* begin() { return items_.data(); }
  [[nodiscard]] T* end() { return items_.data() + size_; }
  [[nodiscard]] const T* begin() const { return items_.data(); }
  [[nodiscard]] const T* end() const { return items_.data() + size_; }

  bool operator==(const FixedVector& other) const { return equal_to(other); }
  /// Element-wise comparison with a std::vector (tests state expectations so).
  bool operator==(const std::vector<T>& other) const { return equal_to(other); }

 private:
  template <class Other>
  [[nodiscard]] bool equal_to(const Other& other) const {
    if (size_ != other.size()) return false;
    for (size_t i = 0; i < size_; ++i)
      if (!(items_[i] == other[i])) return false;
    return true;
  }

  std::array<T, N> items_{};
  size_t size_ = 0;
};

}  // namespace vexa
