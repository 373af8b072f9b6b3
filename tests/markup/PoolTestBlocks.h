// Blocks from the block pool filled with one byte value, to check that
// nothing else writes into a block while others are allocated and freed.
#pragma once

#include <cstddef>
#include <cstring>

#include "BlockPool.h"

using namespace cardloom::detail;

namespace pooltest {

struct Block {
  unsigned char* p;
  size_t size;
  unsigned char fill;
};

inline Block Make(size_t size, unsigned char fill) {
  auto* p = static_cast<unsigned char*>(cardloom::detail::pool::Allocate(size));
  std::memset(p, fill, size);
  return {p, size, fill};
}

inline bool Intact(const Block& b) {
  for (size_t i = 0; i < b.size; ++i)
    if (b.p[i] != b.fill) return false;
  return true;
}

}  // namespace pooltest
