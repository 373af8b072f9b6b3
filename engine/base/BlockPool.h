// Memory for the many small objects of a document tree (nodes and records).
//
// A conversion allocates two small blocks per token and frees them all at
// the end; the general-purpose heap spends far more on that pattern than the
// rest of the tokenizer does. Two sources serve it:
//
// - An Arena, opened by a conversion for its whole run. Blocks are carved in
//   allocation order from chunks the arena owns, so the tree lies in memory
//   in document order; a freed block is kept for reuse within the arena;
//   closing the arena hands its chunks back at once. Chunks are recycled
//   between arenas, so the memory held is bounded by the largest amount
//   ever in use at once.
// - Outside an arena, per-thread lists by size class, carved from larger
//   chunks. Blocks may be freed on any thread. Lists that grow long, and the
//   lists of a thread that ends, go to a shared depot from which every thread
//   refills.
//
// Under AddressSanitizer the pools stay in place and tell the sanitizer
// which of their bytes are handed out: a block is poisoned while it is free
// or not yet carved, so that a use after free or a read past a block inside
// a chunk is reported as it would be for the heap. Builds with the thread
// or memory sanitizer (or with CARDLOOM_PLAIN_HEAP defined) use the plain
// heap for every block, arena or not, so that the sanitizer sees them.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define CARDLOOM_PLAIN_HEAP 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CARDLOOM_POOL_POISONING 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CARDLOOM_PLAIN_HEAP 1
#endif
#if __has_feature(address_sanitizer)
#define CARDLOOM_POOL_POISONING 1
#endif
#endif

#if defined(CARDLOOM_POOL_POISONING) && !defined(CARDLOOM_PLAIN_HEAP)
#include <sanitizer/asan_interface.h>
// Marks `bytes` at `block` as not to be touched (free, or not carved yet) or
// as handed out again.
#define CARDLOOM_POISON(block, bytes) ASAN_POISON_MEMORY_REGION((block), (bytes))
#define CARDLOOM_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION((block), (bytes))
#else
#define CARDLOOM_POISON(block, bytes) ((void)(block), (void)(bytes))
#define CARDLOOM_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

namespace cardloom::detail::pool {

// Tree nodes are the most numerous blocks, all of one size: they come as
// fixed blocks of kFixedBlock bytes without a header (a header would cost
// each node an eighth of its size), 64-byte aligned in an arena, so that a
// node is one cache line. Every fixed block lies in a chunk aligned to its
// size whose head names the arena it belongs to (0: none), which is how
// FreeFixed tells where a block goes back to.
constexpr std::size_t kFixedBlock = 64;
inline void* AllocateFixed();
inline void FreeFixed(void* block);
void* AllocateFixedOutsideArena();
void FreeFixedOutsideArena(void* block);
// Whether a fixed block belongs to the arena of `tag` (from OpenArenaTag).
inline bool FixedCarriesArenaTag(const void* block, uint32_t tag);

// Page-aligned scratch blocks mapped from the system, for memory a
// conversion uses in large runs and gives back before it ends (the deck's
// chunks). Each thread keeps a few given-back
// blocks, up to kSpareMappedBytes, for the next conversion to take again, so
// that a stream of ordinary pages maps, faults in and unmaps nothing; any
// block beyond that goes back to the system at once. `bytes` must be the
// same in both calls.
constexpr std::size_t kSpareMappedBytes = 320 * 1024;
void* MapBlock(std::size_t bytes);
void UnmapBlock(void* block, std::size_t bytes);

// Scratch chunks of kScratchChunkBytes for the stacks of deep walks: taken
// from the chunks the arenas use, which the process keeps once it has
// touched them, and given back there, so that a deep tree's walks fault in
// nothing when an earlier conversion has had as much memory (the heap gives
// large blocks back to the system between conversions). Any thread may
// give back a chunk that any thread took.
constexpr std::size_t kScratchChunkBytes = 256 * 1024;
void* TakeScratchChunk();
void GiveScratchChunk(void* chunk);

// Blocks of any size: the caller gives the block's size again when it frees
// it (a record knows its size; a header would cost each of them an eighth
// of its bytes). A block of at least `bytes` bytes, 8-byte aligned; blocks
// of up to kMaxPooledBlock bytes come in size classes 8 bytes apart, without
// a header. Larger ones carry a small header that names the arena they were
// taken in (0: none). An arena carves those of up to kMaxCarvedBlock bytes
// from its chunks, in bins of powers of two whose freed blocks it reuses,
// and takes still larger ones from the heap, keeping them on a list that it
// frees when it closes; outside an arena they come from the heap.
inline void* Allocate(std::size_t bytes);
// Frees a block from Allocate of that same `bytes` (null is ignored).
inline void Free(void* block, std::size_t bytes);
// Their out-of-line parts: every block but one of the arena open on this
// thread taken from its free lists or its newest chunk (or given back).
void* AllocateOutsideArena(std::size_t bytes);
void FreeOutsideArena(void* block, std::size_t bytes);

// Whether blocks (from Allocate) belong to the arena open on this thread,
// whose closing will release them without a Free (never so in plain-heap
// builds, where every block must be freed), for many blocks in a row (a
// tree being torn down): the tag of that arena, asked once (0 when none is
// open, and always 0 in plain-heap builds), and whether a block of `bytes`
// carries it.
uint32_t OpenArenaTag();
// The same tag, but only while the innermost arena was opened as one that
// owns whole trees (see Arena), and 0 otherwise: a tree whose top node
// carries it may be dropped without a walk.
uint32_t OpenWholeTreeArenaTag();
inline bool CarriesArenaTag(const void* block, std::size_t bytes, uint32_t tag);

// For a walk that visits blocks in the order they were allocated, such as a
// walk in document order over a tree an arena holds: asks the processor for
// the memory kReadAheadBytes past `block`, where the blocks the walk reaches
// next lie. The walk reads each node through a pointer in the one before,
// so the processor sees the next address only as each read completes; on a
// tree larger than its caches every node would wait for memory in turn.
// Nothing is read here: the address may lie past the block's chunk, even
// outside any mapping, which a prefetch ignores.
//
// The distance: these walks spend a few nanoseconds on most nodes, and a
// line from memory takes a hundred or more, so the read must start some
// dozens of nodes ahead. 4 KiB is 64 nodes, or about 35 records. At 1 KiB
// the fastest of the walks (the cells') still waited on memory: 4 KiB made
// the conversion of a 2 MB page 3% faster, and 8 or 16 KiB gained nothing
// more.
constexpr std::size_t kReadAheadBytes = 4096;
inline void ReadAhead(const void* block) {
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(block) + kReadAheadBytes));
}

class Arena;
namespace detail {
// Out of line: a block of class `cls` cut from a freed block of the
// smallest larger class that holds one; the rest goes to its own class.
void* CutFreeBlock(Arena& a, unsigned cls);
}  // namespace detail

// The blocks of one conversion. While an arena is open on a thread (from its
// construction to its destruction; arenas nest), Allocate on that thread
// takes blocks from it. Closing it releases every block it handed out: each
// of them must have been freed by then, or be abandoned for good (an object
// in it must not be used, nor freed, afterwards). A block of the arena freed
// on another thread, or while an inner arena is open, is simply left to the
// arena's release.
//
// An arena opened with `ownsWholeTrees` is a promise by its opener: every
// tree node that carries its tag heads a subtree whose nodes all carry it
// too, no node of such a subtree holds working variables, and every block
// their records use comes from Allocate. Such a subtree may then be
// dropped without visiting it (see CXmlNode): closing the arena releases
// all of it. A conversion keeps this promise, since it builds its whole
// tree while its arena is open; the tree goes as a whole when the
// conversion ends, and the large parts its steps delete are never walked.
class Arena {
 public:
  explicit Arena(bool ownsWholeTrees = false);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Number of size classes the arena keeps freed blocks in (the pool's).
  static constexpr unsigned kSizeClasses = 64;  // one bit each in a word

 private:
  friend struct ArenaAccess;
  friend void* Allocate(std::size_t bytes);
  friend void Free(void* block, std::size_t bytes);
  friend void* detail::CutFreeBlock(Arena& a, unsigned cls);
  friend void* AllocateFixed();
  friend void FreeFixed(void* block);
  void* chunks_ = nullptr;  // the chunks, linked through their first word
  unsigned chunkCount_ = 0;
  // Unused space of the newest chunk of each stream: fixed blocks (nodes),
  // pooled blocks (records with their text) and carved blocks (longer
  // texts) are carved apart, so that the walks over the tree, which touch
  // nodes most, read dense memory.
  char* bump_[3] = {};
  char* end_[3] = {};
  void* free_[kSizeClasses] = {};  // freed blocks by size class
  uint64_t freeClasses_ = 0;       // bit c: free_[c] holds a block
  void* freeFixed_ = nullptr;      // freed fixed blocks
  void* large_ = nullptr;          // its heap blocks (over kMaxCarvedBlock), linked through their headers
  void* freeCarved_[6] = {};       // freed carved blocks by bin (1 KiB << bin, see kCarvedBins)
  uint32_t serial_ = 0;            // tags its blocks (never 0)
  bool ownsWholeTrees_ = false;
  Arena* outer_ = nullptr;  // the arena open before this one
};

// --- The common paths, inline ----------------------------------------------------
//
// A conversion allocates and frees a block per node and per record, so the
// paths that serve a block of the open arena from its free list or its
// newest chunk, and take one back, are inline at every call: a node's size
// is known where it is made, and its class is worked out when compiling.
// No block carries a header: every block of up to kMaxPooledBlock bytes,
// in an arena or not, lies in a chunk aligned to kChunkBytes whose head
// names its arena (0 for the chunks of the thread lists), and the caller
// tells its size.

namespace detail {
// The innermost arena open on this thread.
extern constinit thread_local Arena* openArena;
constexpr std::size_t kGranule = 8;
constexpr std::size_t kMaxPooledBlock = 512;
// Blocks of an arena over kMaxPooledBlock bytes, header included, up to
// this size come from its chunks (stream 2), in kCarvedBins bins.
constexpr std::size_t kMaxCarvedBlock = 32 * 1024;
constexpr unsigned kCarvedBins = 6;  // 1, 2, 4, 8, 16 and 32 KiB
// Chunks are aligned to their size; a chunk's head holds the link to the
// next chunk of its arena and then the arena's serial.
constexpr std::size_t kChunkBytes = 256 * 1024;
inline uint32_t ChunkSerialOf(const void* block) {
  const auto base = reinterpret_cast<std::uintptr_t>(block) & ~std::uintptr_t{kChunkBytes - 1};
  return reinterpret_cast<const uint32_t*>(base)[2];
}
// Out of line: a new chunk for a stream of the arena, whose first block is returned.
char* NewArenaChunk(Arena& a, unsigned stream, std::size_t size);
// Size classes kGranule bytes apart, from kGranule to kMaxPooledBlock bytes.
constexpr unsigned ClassOfBlock(std::size_t bytes) {
  return bytes <= kGranule ? 0 : static_cast<unsigned>((bytes - 1) / kGranule);
}
constexpr std::size_t BlockSizeOfClass(unsigned cls) {
  return (std::size_t{cls} + 1) * kGranule;
}
// The header in front of a block larger than kMaxPooledBlock. A heap block
// of an arena is on the arena's list (prev, next); a block carved from an
// arena's chunks names its bin, plus one (0 for a heap block); a freed
// carved block waits in its bin's list (next).
struct LargeHead {
  LargeHead* prev;
  LargeHead* next;
  uint32_t serial;  // the arena's, 0 outside any
  uint32_t bin;
};
static_assert(sizeof(LargeHead) % kGranule == 0);
inline uint32_t LargeSerialOf(const void* block) {
  return (static_cast<const LargeHead*>(block) - 1)->serial;
}
}  // namespace detail

inline void* Allocate(std::size_t bytes) {
#ifndef CARDLOOM_PLAIN_HEAP
  Arena* const a = detail::openArena;
  if (a && bytes <= detail::kMaxPooledBlock) {
    const unsigned cls = detail::ClassOfBlock(bytes);
    char* b = static_cast<char*>(a->free_[cls]);
    if (b) {
      CARDLOOM_UNPOISON(b, detail::BlockSizeOfClass(cls));
      void* const next = *reinterpret_cast<void**>(b);
      a->free_[cls] = next;
      if (!next) a->freeClasses_ &= ~(uint64_t{1} << cls);
      return b;
    }
    // A freed block of a larger class is cut to size before new space is
    // taken, so that what a pass frees serves what it makes in its place.
    if (a->freeClasses_ >> cls) return detail::CutFreeBlock(*a, cls);
    const std::size_t size = detail::BlockSizeOfClass(cls);
    b = a->bump_[1];
    if (static_cast<std::size_t>(a->end_[1] - b) < size) return detail::NewArenaChunk(*a, 1, size);
    a->bump_[1] = b + size;
    CARDLOOM_UNPOISON(b, size);
    return b;
  }
#endif
  return AllocateOutsideArena(bytes);
}

inline void Free(void* block, std::size_t bytes) {
#ifndef CARDLOOM_PLAIN_HEAP
  if (!block) return;
  if (bytes <= detail::kMaxPooledBlock) {
    const uint32_t serial = detail::ChunkSerialOf(block);
    if (serial) {
      // A block of another arena (an outer one, or one on another thread)
      // is left to that arena's release.
      Arena* const a = detail::openArena;
      if (a && serial == a->serial_) {
        const unsigned cls = detail::ClassOfBlock(bytes);
        *static_cast<void**>(block) = a->free_[cls];
        a->free_[cls] = block;
        a->freeClasses_ |= uint64_t{1} << cls;
        CARDLOOM_POISON(block, detail::BlockSizeOfClass(cls));
      }
      return;
    }
  }
#endif
  FreeOutsideArena(block, bytes);
}

inline bool CarriesArenaTag(const void* block, std::size_t bytes, uint32_t tag) {
#ifdef CARDLOOM_PLAIN_HEAP
  (void)block;
  (void)bytes;
  (void)tag;
  return false;
#else
  if (!tag || !block) return false;
  return bytes <= detail::kMaxPooledBlock ? detail::ChunkSerialOf(block) == tag
                                          : detail::LargeSerialOf(block) == tag;
#endif
}

inline void* AllocateFixed() {
#ifndef CARDLOOM_PLAIN_HEAP
  if (Arena* const a = detail::openArena) {
    if (void* b = a->freeFixed_) {
      CARDLOOM_UNPOISON(b, kFixedBlock);
      a->freeFixed_ = *static_cast<void**>(b);
      return b;
    }
    char* b = a->bump_[0];
    if (static_cast<std::size_t>(a->end_[0] - b) < kFixedBlock)
      return detail::NewArenaChunk(*a, 0, kFixedBlock);
    a->bump_[0] = b + kFixedBlock;
    CARDLOOM_UNPOISON(b, kFixedBlock);
    return b;
  }
#endif
  return AllocateFixedOutsideArena();
}

inline void FreeFixed(void* block) {
#ifndef CARDLOOM_PLAIN_HEAP
  if (!block) return;
  const uint32_t serial = detail::ChunkSerialOf(block);
  if (serial) {
    // A block of another arena (an outer one, or one on another thread) is
    // left to that arena's release.
    Arena* const a = detail::openArena;
    if (a && serial == a->serial_) {
      *static_cast<void**>(block) = a->freeFixed_;
      a->freeFixed_ = block;
      CARDLOOM_POISON(block, kFixedBlock);
    }
    return;
  }
#endif
  FreeFixedOutsideArena(block);
}

inline bool FixedCarriesArenaTag(const void* block, uint32_t tag) {
#ifdef CARDLOOM_PLAIN_HEAP
  (void)block;
  (void)tag;
  return false;
#else
  return tag && block && detail::ChunkSerialOf(block) == tag;
#endif
}

}  // namespace cardloom::detail::pool
