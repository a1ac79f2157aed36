#pragma once
// A vector that keeps up to N elements inline and moves them to the heap only
// when it grows past N, for lists on hot paths that are nearly always short
// (the edits of one tile change, the receivers of one transfer) but have no
// fixed bound. Limited to trivially copyable elements, so that growing and
// copying are plain copies and nothing needs destroying.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/fatal.h"

namespace vexa {

/// Up to N elements inline, any number on the heap.
template <class T, size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVector holds trivially copyable elements");
  static_assert(N > 0, "SmallVector keeps at least one element inline");

 public:
  using value_type = T;
  using size_type = size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<T*>;
  using const_reverse_iterator = std::reverse_iterator<const T*>;

  /// Empty, with the inline capacity.
  SmallVector() = default;
  /// The elements of `values`, in order.
  SmallVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  /// `count` copies of `value`.
  SmallVector(size_t count, const T& value) { resize(count, value); }
  /// A copy of the elements (inline when they fit).
  SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
  /// Takes the heap storage of `other`, or copies its inline elements; `other` is left empty.
  SmallVector(SmallVector&& other) noexcept { take(std::move(other)); }
  ~SmallVector() { release(); }

  /// Copies the elements, reusing this vector's storage when it is large enough.
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  /// As the move constructor; the old heap storage of this vector is freed.
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this == &other) return *this;
    release();
    take(std::move(other));
    return *this;
  }

  /// Replaces the elements with [first, last), reusing the storage when it
  /// is large enough. The range must not lie inside this vector.
  template <class It>
  void assign(It first, It last) {
    const auto count = static_cast<size_t>(std::distance(first, last));
    size_ = 0;
    reserve(count);
    std::uninitialized_copy(first, last, data_);
    size_ = checked_count(count);
  }

  /// Appends a copy of `value` (which may be an element of this vector).
  void push_back(const T& value) {
    if (size_ == capacity_) {
      const T copy = value;
      grow(size_ + 1);
      std::construct_at(data_ + size_, copy);
    } else {
      std::construct_at(data_ + size_, value);
    }
    ++size_;
  }
  /// Appends an element made from `args`.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow(size_ + 1);
    T* made = std::construct_at(data_ + size_, std::forward<Args>(args)...);
    ++size_;
    return *made;
  }
  /// Removes the last element (the vector must not be empty).
  void pop_back() {
    internal_assert(size_ > 0, "small vector pop_back on empty");
    --size_;
  }
  /// Grows to `count` elements (new ones copies of `value`) or drops the tail.
  void resize(size_t count, const T& value = T{}) {
    if (count > size_) {
      const T copy = value;
      reserve(count);
      std::uninitialized_fill(data_ + size_, data_ + count, copy);
    }
    size_ = checked_count(count);
  }
  /// Makes room for `count` elements without changing the size.
  void reserve(size_t count) {
    if (count > capacity_) grow(count);
  }
  /// Removes every element; the storage, inline or on the heap, is kept.
  void clear() { size_ = 0; }

  /// Number of elements.
  size_t size() const { return size_; }
  /// True without elements.
  bool empty() const { return size_ == 0; }
  /// Elements the current storage holds without growing.
  size_t capacity() const { return capacity_; }
  /// True while the elements are stored inline.
  bool is_inline() const { return data_ == inline_data(); }

  /// Element i (i < size()).
  T& operator[](size_t i) { return data_[i]; }
  /// Element i (i < size()).
  const T& operator[](size_t i) const { return data_[i]; }
  /// The first element (the vector must not be empty).
  T& front() { return data_[0]; }
  /// The first element (the vector must not be empty).
  const T& front() const { return data_[0]; }
  /// The last element (the vector must not be empty).
  T& back() { return data_[size_ - 1]; }
  /// The last element (the vector must not be empty).
  const T& back() const { return data_[size_ - 1]; }
  /// The elements, contiguous.
  T* data() { return data_; }
  /// The elements, contiguous.
  const T* data() const { return data_; }

  /// First element.
  T* begin() { return data_; }
  /// Past the last element.
  T* end() { return data_ + size_; }
  /// First element.
  const T* begin() const { return data_; }
  /// Past the last element.
  const T* end() const { return data_ + size_; }
  /// Last element, iterating backwards.
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  /// Before the first element, iterating backwards.
  reverse_iterator rend() { return reverse_iterator(begin()); }
  /// Last element, iterating backwards.
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  /// Before the first element, iterating backwards.
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  /// Same elements in the same order (where they are stored does not matter).
  bool operator==(const SmallVector& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }
  /// Element-wise comparison with a std::vector (tests state expectations so).
  bool operator==(const std::vector<T>& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  T* inline_data() { return reinterpret_cast<T*>(inline_); }
  const T* inline_data() const { return reinterpret_cast<const T*>(inline_); }

  // Moves the elements to heap storage for at least `needed` elements; the
  // capacity at least doubles, so appending stays amortized constant.
  void grow(size_t needed) {
    const size_t capacity = std::max(needed, 2 * size_t{capacity_});
    T* storage = std::allocator<T>().allocate(capacity);
    std::uninitialized_copy(data_, data_ + size_, storage);
    release();
    data_ = storage;
    capacity_ = checked_count(capacity);
  }

  // A count as stored; no list of this kind comes near 2^32 elements.
  [[nodiscard]] static uint32_t checked_count(size_t count) {
    internal_assert(count <= UINT32_MAX, "small vector count fits 32 bits");
    return static_cast<uint32_t>(count);
  }

  // Frees heap storage, if any, and returns to the inline storage (empty).
  void release() {
    if (!is_inline()) std::allocator<T>().deallocate(data_, capacity_);
    data_ = inline_data();
    capacity_ = N;
  }

  // Takes over `other` (this vector holds nothing); leaves `other` empty and inline.
  void take(SmallVector&& other) {
    if (other.is_inline()) {
      std::uninitialized_copy(other.begin(), other.end(), inline_data());
      data_ = inline_data();
      capacity_ = N;
    } else {
      data_ = other.data_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_data();
      other.capacity_ = N;
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  alignas(T) std::byte inline_[N * sizeof(T)];
  T* data_ = inline_data();
  // 32-bit counts: an access's element list is kept for every placed
  // transfer, and two 64-bit counts were a sixth of it.
  uint32_t size_ = 0;
  uint32_t capacity_ = N;
};

}  // namespace vexa
