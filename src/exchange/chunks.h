#pragma once
// A shared chunked sequence. Encoded programs are kept and extended later: a
// copy shares all storage, and a push or truncate copies at most the last
// chunk when it is still shared, so the unchanged prefix of a program is
// shared between successive encodings instead of being copied.
//
// Elements live in chunks of 128 (every chunk but the last full), each
// reference-counted. The full chunks before the last one are held by a
// persistent tree of chunk pointers (32 per node), so that copying a sequence
// costs the same however long it is, and changing its end copies only the
// nodes on the path to it; the last chunk is held directly, which makes "is
// it shared" a plain reference-count test.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/fatal.h"

namespace vexa {

namespace detail {

/// One chunk: its reference count, length, capacity and elements in a single
/// allocation (a shared vector would take two, and chunks are made for every
/// tile encoding that changes).
template <class T>
class ChunkStorage {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "chunk elements are copied as bytes");

 public:
  /// A new chunk with room for `capacity` elements, held once.
  [[nodiscard]] static ChunkStorage* create(uint32_t capacity) {
    void* raw = ::operator new (elements_offset() + size_t{capacity} * sizeof(T));
    return new (raw) ChunkStorage(capacity);
  }

  [[nodiscard]] uint32_t size() const { return size_; }
  [[nodiscard]] uint32_t capacity() const { return capacity_; }
  [[nodiscard]] T* data() {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(this) + elements_offset());
  }
  [[nodiscard]] const T* data() const {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(this) + elements_offset());
  }
  [[nodiscard]] std::span<const T> elements() const { return {data(), size_}; }

  /// Appends within the capacity.
  void push_back(const T& value) {
    internal_assert(size_ < capacity_, "chunk element within capacity");
    new (data() + size_) T(value);
    ++size_;
  }
  /// Appends the `count` elements at `values`, within the capacity.
  void append(const T* values, size_t count) {
    internal_assert(count <= capacity_ - size_, "chunk elements within capacity");
    if (count == 0) return;
    std::memcpy(static_cast<void*>(data() + size_), values, count * sizeof(T));
    size_ += static_cast<uint32_t>(count);
  }
  /// Keeps the first `n` elements (n <= size()).
  void shrink(uint32_t n) { size_ = std::min(size_, n); }

  void hold() { refs_.fetch_add(1, std::memory_order_relaxed); }
  /// Drops one holder; frees the chunk with the last.
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    this->~ChunkStorage();
    ::operator delete(static_cast<void*>(this));
  }
  [[nodiscard]] uint32_t holders() const { return refs_.load(std::memory_order_acquire); }

 private:
  explicit ChunkStorage(uint32_t capacity) : capacity_(capacity) {}

  [[nodiscard]] static constexpr size_t elements_offset() {
    return (sizeof(ChunkStorage) + alignof(T) - 1) / alignof(T) * alignof(T);
  }

  std::atomic<uint32_t> refs_{1};
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

/// A counted reference to a `ChunkStorage`, as a shared pointer is to its object.
template <class T>
class ChunkRef {
 public:
  ChunkRef() = default;
  /// Takes over the one hold of a chunk just created.
  explicit ChunkRef(ChunkStorage<T>* adopted) : chunk_(adopted) {}
  ChunkRef(const ChunkRef& other) : chunk_(other.chunk_) {
    if (chunk_) chunk_->hold();
  }
  ChunkRef(ChunkRef&& other) noexcept : chunk_(std::exchange(other.chunk_, nullptr)) {}
  ChunkRef& operator=(ChunkRef other) noexcept {
    std::swap(chunk_, other.chunk_);
    return *this;
  }
  ~ChunkRef() {
    if (chunk_) chunk_->release();
  }
  ChunkRef& operator=(std::nullptr_t) {
    ChunkRef().swap_with(*this);
    return *this;
  }

  [[nodiscard]] ChunkStorage<T>* get() const { return chunk_; }
  ChunkStorage<T>* operator->() const { return chunk_; }
  explicit operator bool() const { return chunk_ != nullptr; }
  /// Number of references to the chunk (0 for none).
  [[nodiscard]] uint32_t use_count() const { return chunk_ ? chunk_->holders() : 0; }

 private:
  void swap_with(ChunkRef& other) noexcept { std::swap(chunk_, other.chunk_); }

  ChunkStorage<T>* chunk_ = nullptr;
};

}  // namespace detail

/// A sequence of T stored as shared chunks of at most 128 elements.
template <class T>
class Chunks {
  using ChunkPtr = detail::ChunkRef<T>;

 public:
  /// Elements per chunk.
  static constexpr size_t kChunkCapacity = 128;

  /// Forward iteration over the elements of all chunks in order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    /// Iterator at element `index` of `owner`.
    const_iterator(const Chunks* owner, size_t index) : owner_(owner), index_(index) { load(); }
    /// The element.
    reference operator*() const { return chunk_[index_ % kChunkCapacity]; }
    /// Pointer to the element.
    pointer operator->() const { return &**this; }
    /// Next element.
    const_iterator& operator++() {
      ++index_;
      if (index_ % kChunkCapacity == 0) load();
      return *this;
    }
    /// Next element (postfix).
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    /// Same position.
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    void load() {
      chunk_ =
          index_ < owner_->size() ? owner_->chunk(index_ / kChunkCapacity) : std::span<const T>{};
    }
    const Chunks* owner_ = nullptr;
    size_t index_ = 0;
    std::span<const T> chunk_;
  };

  /// Appends one element; opens a new chunk at every multiple of 128 and
  /// copies the last chunk first when another sequence shares it.
  void push(const T& value) {
    if (len_ > 0 && len_ % kChunkCapacity == 0) {
      full_.push_back(std::move(last_));
      // A sequence that has filled a chunk is likely to fill the next one.
      last_ = new_chunk(kChunkCapacity);
    } else if (!last_) {
      last_ = new_chunk(kFirstReserve);
    } else {
      make_last_unique(len_ % kChunkCapacity);
      if (last_->size() == last_->capacity()) grow_last();
    }
    last_->push_back(value);
    ++len_;
  }

  /// Pushes every element of `values` in order, as `push` would one by one:
  /// after the push that makes room in the last chunk, the elements that fit
  /// in it are written without checking again.
  void append(std::span<const T> values) {
    size_t i = 0;
    while (i < values.size()) {
      push(values[i++]);
      const size_t room = last_->capacity() - last_->size();
      const size_t take = std::min(room, values.size() - i);
      last_->append(values.data() + i, take);
      len_ += take;
      i += take;
    }
  }

  /// Keeps the first n elements: the first ceil(n / 128) chunks remain, and a
  /// partial last chunk is made unique before it is cut.
  void truncate(size_t n) { cut(n, 0); }

  /// Keeps the first n elements, as `truncate`, with room for `more` pushes
  /// after them up to the end of their chunk: a last chunk that is shared or
  /// too small is copied once, to the size that pushing would have grown it
  /// to, instead of growing through them.
  void truncate_for(size_t n, size_t more) {
    const size_t tail = n % kChunkCapacity;
    const bool fills_from_start = n > 0 && tail == 0;  // the next push opens a whole chunk
    cut(n, more == 0 || fills_from_start ? 0 : std::min(kChunkCapacity, tail + more));
  }

  /// Keeps the first n elements and appends `values`, as `truncate_for(n,
  /// values.size())` and then `append(values)`: where the cut lands inside a
  /// last chunk held only here with room for them, the elements are written
  /// there at once (an extended encoding usually replaces a short tail).
  void replace_from(size_t n, std::span<const T> values) {
    const size_t tail = n % kChunkCapacity;
    if (tail != 0 && n <= len_ && n / kChunkCapacity == full_.size() && last_.use_count() == 1 &&
        tail + values.size() <= last_->capacity()) {
      last_->shrink(static_cast<uint32_t>(tail));
      last_->append(values.data(), values.size());
      len_ = n + values.size();
      return;
    }
    truncate_for(n, values.size());
    append(values);
  }

  /// Number of elements.
  [[nodiscard]] size_t size() const { return len_; }
  /// True without elements.
  [[nodiscard]] bool empty() const { return len_ == 0; }
  /// Element i (i < size()).
  const T& operator[](size_t i) const { return chunk(i / kChunkCapacity)[i % kChunkCapacity]; }
  /// The last element (size() > 0).
  [[nodiscard]] const T& back() const { return last_->data()[last_->size() - 1]; }

  /// First element.
  [[nodiscard]] const_iterator begin() const { return const_iterator(this, 0); }
  /// Past the last element.
  [[nodiscard]] const_iterator end() const { return const_iterator(this, len_); }

  /// Number of chunks.
  [[nodiscard]] size_t chunk_count() const { return len_ == 0 ? 0 : full_.size() + 1; }
  /// The elements of chunk i.
  [[nodiscard]] std::span<const T> chunk(size_t i) const { return chunk_at(i)->elements(); }
  /// Identity of chunk i's storage: two sequences share a chunk exactly when
  /// these pointers are equal.
  [[nodiscard]] const void* chunk_ptr(size_t i) const { return chunk_at(i).get(); }

  /// All elements in one vector.
  [[nodiscard]] std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(len_);
    append_prefix_to(out, len_);
    return out;
  }

  /// Appends the first n elements (n <= size()) to `out`, a chunk at a time.
  void append_prefix_to(std::vector<T>& out, size_t n) const {
    for (size_t c = 0; c < chunk_count() && n > 0; ++c) {
      const std::span<const T> whole = chunk(c);
      const std::span<const T> part = whole.first(std::min(n, whole.size()));
      out.insert(out.end(), part.begin(), part.end());
      n -= part.size();
    }
  }

  /// Element-wise equality (chunk identity does not matter).
  bool operator==(const Chunks& other) const {
    if (len_ != other.len_) return false;
    for (size_t c = 0; c < chunk_count(); ++c) {
      if (chunk_ptr(c) == other.chunk_ptr(c)) continue;
      const std::span<const T> a = chunk(c);
      const std::span<const T> b = other.chunk(c);
      if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
    }
    return true;
  }

 private:
  // A persistent vector of chunk pointers: nodes of up to 32 children are
  // never changed once shared; an update copies the path from the root.
  class ChunkTree {
    static constexpr size_t kBits = 5;
    static constexpr size_t kFanout = size_t{1} << kBits;

    // A bottom node holds its chunks inline, so that copying one (every time
    // a program's full chunks change) is one allocation; the levels above it
    // appear only for programs of more than 32 chunks.
    struct Node {
      std::vector<std::shared_ptr<const Node>> children;  // above the bottom level
      std::array<ChunkPtr, kFanout> chunks;               // bottom level: the first `count`
      size_t count = 0;
    };
    using NodePtr = std::shared_ptr<const Node>;

   public:
    [[nodiscard]] size_t size() const { return count_; }

    [[nodiscard]] const ChunkPtr& get(size_t i) const {
      const Node* node = root_.get();
      for (size_t level = depth_; level > 1; --level)
        node = node->children[(i >> (kBits * (level - 1))) & (kFanout - 1)].get();
      return node->chunks[i & (kFanout - 1)];
    }

    void push_back(ChunkPtr chunk) {
      if (count_ == capacity(depth_)) {
        auto root = std::make_shared<Node>();
        if (root_) root->children.push_back(std::move(root_));
        root_ = std::move(root);
        ++depth_;
      }
      root_ = with_pushed(root_.get(), depth_, count_, std::move(chunk));
      ++count_;
    }

    void truncate(size_t count) {
      if (count >= count_) return;
      count_ = count;
      if (count == 0) {
        root_ = nullptr;
        depth_ = 0;
        return;
      }
      // A root with a single child below it is dropped.
      while (depth_ > 1 && count <= capacity(depth_ - 1)) {
        root_ = root_->children.front();
        --depth_;
      }
      root_ = with_cut(root_.get(), depth_, count);
    }

   private:
    [[nodiscard]] static size_t capacity(size_t depth) {
      return depth == 0 ? 0 : size_t{1} << (kBits * depth);
    }

    // A copy of `node` (or a new node) with `chunk` appended at `index`.
    [[nodiscard]] static NodePtr with_pushed(const Node* node, size_t level, size_t index,
                                             ChunkPtr chunk) {
      auto copy = node ? std::make_shared<Node>(*node) : std::make_shared<Node>();
      if (level == 1) {
        copy->chunks[copy->count++] = std::move(chunk);
        return copy;
      }
      const size_t slot = (index >> (kBits * (level - 1))) & (kFanout - 1);
      const size_t below = index & (capacity(level - 1) - 1);
      if (slot < copy->children.size()) {
        copy->children[slot] =
            with_pushed(copy->children[slot].get(), level - 1, below, std::move(chunk));
      } else {
        copy->children.push_back(with_pushed(nullptr, level - 1, below, std::move(chunk)));
      }
      return copy;
    }

    // A copy of `node` keeping its first `keep` chunks (1 <= keep).
    [[nodiscard]] static NodePtr with_cut(const Node* node, size_t level, size_t keep) {
      if (level == 1) {
        auto copy = std::make_shared<Node>();
        std::copy_n(node->chunks.begin(), keep, copy->chunks.begin());
        copy->count = keep;
        return copy;
      }
      auto copy = std::make_shared<Node>(*node);
      const size_t per_child = capacity(level - 1);
      const size_t last = (keep - 1) / per_child;
      copy->children.resize(last + 1);
      copy->children[last] =
          with_cut(copy->children[last].get(), level - 1, keep - last * per_child);
      return copy;
    }

    NodePtr root_;
    size_t depth_ = 0;
    size_t count_ = 0;
  };

  [[nodiscard]] const ChunkPtr& chunk_at(size_t i) const {
    return i < full_.size() ? full_.get(i) : last_;
  }

  // Keeps the first n elements; a last chunk left partial has room for
  // `need` elements in all when `need` is not 0.
  void cut(size_t n, size_t need) {
    internal_assert(n <= len_, "assertion failed: len <= self.len");
    const size_t chunks = (n + kChunkCapacity - 1) / kChunkCapacity;
    len_ = n;
    // The capacity a chunk doubled from the first reserve would have reached.
    const size_t room = std::min(kChunkCapacity, std::max(kFirstReserve, std::bit_ceil(need)));
    if (chunks == 0) {
      full_ = {};
      // A first chunk held by nothing else is kept, emptied, for the next push.
      if (last_ && last_.use_count() == 1 && last_->capacity() >= need) {
        last_->shrink(0);
      } else {
        last_ = need == 0 ? ChunkPtr() : new_chunk(room);
      }
      return;
    }
    if (chunks - 1 < full_.size()) {
      last_ = full_.get(chunks - 1);
      full_.truncate(chunks - 1);
    }
    const size_t tail = n % kChunkCapacity;
    if (tail == 0) return;
    if (need == 0) {
      make_last_unique(tail);
    } else if (last_.use_count() != 1 || last_->capacity() < need) {
      last_ = copied(last_, tail, room);
    }
    last_->shrink(static_cast<uint32_t>(tail));
  }

  // Copies the first `keep` elements of a shared last chunk into a chunk of
  // its own, so that writing to it cannot disturb another sequence.
  void make_last_unique(size_t keep) {
    if (last_.use_count() == 1) return;
    last_ =
        copied(last_, keep, std::min(kChunkCapacity, std::max(kFirstReserve, keep + keep / 2 + 1)));
  }

  // The last chunk, held only here and full below 128, moved into one twice
  // as large (at most 128).
  void grow_last() {
    const size_t size = last_->size();
    last_ = copied(last_, size, std::min(kChunkCapacity, std::max(kFirstReserve, 2 * size)));
  }

  [[nodiscard]] static ChunkPtr new_chunk(size_t capacity) {
    return ChunkPtr(detail::ChunkStorage<T>::create(static_cast<uint32_t>(capacity)));
  }

  // A new chunk of `capacity` holding the first `keep` elements of `from`.
  [[nodiscard]] static ChunkPtr copied(const ChunkPtr& from, size_t keep, size_t capacity) {
    ChunkPtr copy = new_chunk(capacity);
    for (size_t i = 0; i < keep; ++i) copy->push_back(from->data()[i]);
    return copy;
  }

  // A chunk grows up to 128 elements from 512 bytes' worth instead of
  // reserving them at once: most tiles' checkpoint lists are short, and every
  // schedule state keeps its own last chunk. A chunk of words starts whole.
  static constexpr size_t kFirstReserve =
      std::clamp<size_t>(std::bit_floor(512 / sizeof(T)), 8, kChunkCapacity);

  ChunkTree full_;  // every chunk but the last (all full)
  ChunkPtr last_;   // the last chunk; null or empty when the sequence is
  size_t len_ = 0;
};

/// All elements of a chunked sequence in one vector.
template <class T>
[[nodiscard]] std::vector<T> flatten(const Chunks<T>& chunks) {
  return chunks.to_vector();
}

}  // namespace vexa
