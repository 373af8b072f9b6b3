// The stack of an iterative walk over a tree of any depth. The first
// kInline entries lie in the object itself, so a walk over an ordinary page
// allocates nothing; deeper entries go into scratch chunks of the block
// pool, one chunk after the other. A chunk is never copied or moved as the
// stack grows (a growing array copies everything at each doubling), its
// entries stay put while the stack lives, and the chunks go back to the
// pool, which keeps them for the next deep walk instead of handing them
// back to the system and faulting them in again.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "BlockPool.h"

namespace cardloom::detail {

template <class T, std::size_t kInline = 64>
class CSegmentedStack {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "entries are copied as bytes and never destroyed");
  static constexpr std::size_t kPerChunk = pool::kScratchChunkBytes / sizeof(T);

 public:
  CSegmentedStack() = default;
  ~CSegmentedStack() {
    for (T* chunk : chunks_) pool::GiveScratchChunk(chunk);
  }
  CSegmentedStack(const CSegmentedStack&) = delete;
  CSegmentedStack& operator=(const CSegmentedStack&) = delete;

  // Empty only in the inline segment: every segment below the current one
  // is full, and the current one is empty only when the whole stack is.
  bool empty() const { return top_ == inline_; }
  std::size_t size() const { return base_ + static_cast<std::size_t>(top_ - begin_); }
  T& back() { return top_[-1]; }
  const T& back() const { return top_[-1]; }
  // Walks index near the top, which is mostly in the current segment.
  T& operator[](std::size_t i) {
    if (i >= base_) return begin_[i - base_];
    if (i < kInline) return inline_[i];
    i -= kInline;
    return chunks_[i / kPerChunk][i % kPerChunk];
  }

  void push_back(const T& entry) {
    if (top_ == end_) Next();
    *top_++ = entry;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    push_back(T{std::forward<Args>(args)...});
    return back();
  }
  void pop_back() {
    if (--top_ == begin_ && base_ != 0) Enter(segment_ - 1, segment_ == 1 ? kInline : kPerChunk);
  }
  // Empties the stack; the chunks stay for its next entries.
  void clear() { Enter(0, 0); }

 private:
  T inline_[kInline];
  std::vector<T*> chunks_;   // segment s > 0 is chunks_[s - 1]
  std::size_t segment_ = 0;  // the segment top_ is in
  std::size_t base_ = 0;     // the index of its first entry
  T* begin_ = inline_;
  T* end_ = inline_ + kInline;
  T* top_ = inline_;

  void Enter(std::size_t segment, std::size_t used) {
    segment_ = segment;
    base_ = segment == 0 ? 0 : kInline + (segment - 1) * kPerChunk;
    begin_ = segment == 0 ? inline_ : chunks_[segment - 1];
    end_ = begin_ + (segment == 0 ? kInline : kPerChunk);
    top_ = begin_ + used;
  }
  __attribute__((noinline)) void Next() {
    if (segment_ == chunks_.size()) {
      chunks_.reserve(chunks_.size() + 1);
      chunks_.push_back(static_cast<T*>(pool::TakeScratchChunk()));
    }
    Enter(segment_ + 1, 0);
  }
};

}  // namespace cardloom::detail
