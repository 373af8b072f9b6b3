// Memory for the many small objects of a document tree (nodes and records).
//
// A conversion allocates two small blocks per token and frees them all at
// the end; the general-purpose heap spends far more on that pattern than the
// rest of the tokenizer does. The pool keeps freed blocks in per-thread lists
// by size class and carves new ones from larger chunks. Blocks may be freed
// on any thread. Lists that grow long, and the lists of a thread that ends,
// go to a shared depot from which every thread refills, so the memory held
// is bounded by the largest amount ever in use at once.
//
// Builds with AddressSanitizer (or with CARDLOOM_PLAIN_HEAP defined) use the
// plain heap, so that the sanitizer sees every block.
#pragma once

#include <cstddef>

namespace cardloom_pool {

// A block of at least `bytes` bytes, aligned for any fundamental type.
void* Allocate(std::size_t bytes);
// Frees a block from Allocate (null is ignored).
void Free(void* block);

}  // namespace cardloom_pool
