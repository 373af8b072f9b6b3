#include "BlockPool.h"

#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#ifdef CARDLOOM_PLAIN_HEAP

namespace cardloom::detail::pool {
void* AllocateOutsideArena(std::size_t bytes) {
  return std::malloc(bytes ? bytes : 1);
}
void FreeOutsideArena(void* block, std::size_t) {
  std::free(block);
}
void* AllocateFixedOutsideArena() {
  return std::malloc(kFixedBlock);
}
void FreeFixedOutsideArena(void* block) {
  std::free(block);
}
void* TakeScratchChunk() {
  return std::malloc(kScratchChunkBytes);
}
void GiveScratchChunk(void* chunk) {
  std::free(chunk);
}
Arena::Arena(bool) {}
Arena::~Arena() {}
uint32_t OpenArenaTag() {
  return 0;
}
uint32_t OpenWholeTreeArenaTag() {
  return 0;
}
}  // namespace cardloom::detail::pool

#else

namespace cardloom::detail::pool {

// Pooled blocks carry no header. A block of up to kMaxBlock bytes lies in a
// chunk aligned to kChunkBytes, carved by an arena (whose serial the chunk's
// head holds) or by the thread lists (serial 0); the caller's size gives its
// class. Larger blocks, which the size tells as well, sit behind a LargeHead
// that ties them to the arena they were taken in: carved from its chunks
// (stream 2) up to kMaxCarvedBlock bytes, from the heap beyond that or
// outside an arena.

// The innermost arena open on this thread (read inline by BlockPool.h).
constinit thread_local Arena* detail::openArena = nullptr;

namespace {

constexpr std::size_t kGranule = detail::kGranule;
constexpr std::size_t kMaxBlock = detail::kMaxPooledBlock;
constexpr unsigned kClasses = kMaxBlock / kGranule;
static_assert(kClasses == Arena::kSizeClasses && kClasses <= 64);
static_assert(detail::ClassOfBlock(1) == 0 && detail::ClassOfBlock(8) == 0 && detail::ClassOfBlock(9) == 1 &&
              detail::ClassOfBlock(kMaxBlock) == kClasses - 1 &&
              detail::BlockSizeOfClass(kClasses - 1) == kMaxBlock);
// Chunks are mapped from the system directly, apart from the heap, aligned
// to their size (a block finds its chunk's head by its address), and kept
// once mapped: memory the process has not touched before costs a page
// fault per page, which on virtual machines costs more than converting the
// page's worth of text, so a conversion that had to fault in its whole tree
// would run several times slower than one that reuses the memory of an
// earlier one. A chunk is populated when first handed out: one trap for its
// 64 pages instead of one per page.
//
// Chunks are mapped a slab of kSlabChunks at a time. The slabs of a very
// large document (an arena already holding kHugeAfterChunks chunks, 32 MiB)
// are backed by huge pages where the system offers them: a tree of hundreds
// of megabytes otherwise spends much of its time in page faults and misses
// of the address translation cache. Smaller documents keep to plain pages,
// so that they never hold more than the chunks they use (a huge-paged slab
// is held whole from its first use).
constexpr std::size_t kArenaChunk = detail::kChunkBytes;
constexpr std::size_t kSlabChunks = 8;
constexpr std::size_t kSlab = kArenaChunk * kSlabChunks;  // 2 MiB, the huge page size of x86-64
constexpr unsigned kHugeAfterChunks = 128;
// A chunk's head: the link to the next chunk of its arena, the serial of
// that arena (read through ChunkSerialOf). Blocks start on a multiple of
// the granule; fixed blocks start on a cache line.
struct ChunkHead {
  void* next;
  uint32_t serial;
};
static_assert(offsetof(ChunkHead, serial) == 2 * sizeof(uint32_t));
constexpr std::size_t kBlockChunkHead = 16;
constexpr std::size_t kFixedChunkHead = 64;
static_assert(sizeof(ChunkHead) <= kBlockChunkHead && kBlockChunkHead % kGranule == 0);
static_assert(kFixedBlock == 64 && kArenaChunk % kFixedBlock == 0);
// A thread keeps at most kListLimit free blocks of a class; a longer list
// goes to the depot whole, as one batch, and comes back from it whole.
constexpr uint32_t kListLimit = 4096;

constexpr std::size_t BlockSize(unsigned cls) {
  return detail::BlockSizeOfClass(cls);
}

struct FreeBlock {
  FreeBlock* next;
};

struct ClassList {
  FreeBlock* head;
  FreeBlock* tail;
  uint32_t count;
};

inline void Push(ClassList& list, void* raw) {
  FreeBlock* b = static_cast<FreeBlock*>(raw);
  if (!list.head) list.tail = b;
  b->next = list.head;
  list.head = b;
  ++list.count;
}

inline FreeBlock* Pop(ClassList& list) {
  FreeBlock* b = list.head;
  if (b) {
    CARDLOOM_UNPOISON(b, sizeof(FreeBlock));  // a freed block is poisoned whole
    list.head = b->next;
    if (!list.head) list.tail = nullptr;
    --list.count;
  }
  return b;
}

// Blocks and unused chunk space that threads gave back: per class a stack of
// batches (whole free lists), so that a batch moves in constant time; and
// the chunks of closed arenas.
struct Depot {
  std::mutex lock;
  std::vector<ClassList> batches[kClasses];
  std::atomic<uint32_t> available[kClasses] = {};
  std::vector<std::pair<char*, char*> > regions;
  std::vector<void*> arenaChunks;  // populated chunks of closed arenas and given-back scratch
  std::vector<void*> freshChunks;  // chunks of mapped slabs, not yet touched
  std::atomic<uint32_t> arenaSerial{0};
  // Fixed blocks outside arenas (nodes of trees built without one): a list
  // shared by every thread, so that a block may be freed anywhere, carved
  // from chunks of serial 0.
  std::mutex fixedLock;
  void* fixedFree = nullptr;
  char* fixedBump = nullptr;
  char* fixedEnd = nullptr;
};

Depot& TheDepot() {
  // Never destroyed: threads may hand blocks back while the process ends.
  static Depot* depot = new Depot;
  return *depot;
}

// With the depot locked.
void DepositBatch(Depot& depot, unsigned cls, ClassList& list) {
  if (!list.head) return;
  depot.batches[cls].push_back(list);
  depot.available[cls].store(static_cast<uint32_t>(depot.batches[cls].size()), std::memory_order_relaxed);
  list = ClassList{};
}

struct Cache {
  ClassList lists[kClasses];
  char* bump;
  char* bumpEnd;
  int state;  // 0 unused, 1 live, 2 gone (the thread is ending)
};

thread_local Cache tlCache;  // zero-initialised, no constructor to run

void Donate(Cache& cache) {
  Depot& depot = TheDepot();
  std::lock_guard<std::mutex> guard(depot.lock);
  for (unsigned c = 0; c < kClasses; ++c) DepositBatch(depot, c, cache.lists[c]);
  if (cache.bumpEnd - cache.bump >= static_cast<std::ptrdiff_t>(kGranule))
    depot.regions.emplace_back(cache.bump, cache.bumpEnd);
  cache.bump = cache.bumpEnd = nullptr;
}

struct CacheReleaser {
  volatile int touched = 0;
  ~CacheReleaser() {
    Donate(tlCache);
    tlCache.state = 2;
  }
};

thread_local CacheReleaser tlReleaser;

inline Cache& LocalCache() {
  Cache& cache = tlCache;
  if (cache.state == 0) {
    cache.state = 1;
    tlReleaser.touched = 1;  // registers the hand-back at thread end
  }
  return cache;
}

// Cuts the rest of the current chunk into blocks of the largest classes
// that fit, so that no chunk space is lost when a new chunk is started.
void SpendRemainder(Cache& cache) {
  while (cache.bumpEnd - cache.bump >= static_cast<std::ptrdiff_t>(kGranule)) {
    std::size_t room = static_cast<std::size_t>(cache.bumpEnd - cache.bump);
    unsigned cls = room >= kMaxBlock ? kClasses - 1 : static_cast<unsigned>(room / kGranule - 1);
    Push(cache.lists[cls], cache.bump);
    cache.bump += BlockSize(cls);
  }
}

void* TakeChunk(bool huge);

// A chunk for the thread lists (or a thread that is ending): its head names
// no arena. Returns where its blocks start; the chunk ends kArenaChunk
// bytes past its head.
char* TakeListChunk() {
  char* chunk = static_cast<char*>(TakeChunk(false));
  ChunkHead* head = reinterpret_cast<ChunkHead*>(chunk);
  head->next = nullptr;
  head->serial = 0;  // kept by the thread lists for good
  return chunk + kBlockChunkHead;
}

// Kept out of line so that the common allocation stays a short leaf path.
__attribute__((noinline)) void* Refill(Cache& cache, unsigned cls) {
  Depot& depot = TheDepot();
  if (depot.available[cls].load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> guard(depot.lock);
    if (!depot.batches[cls].empty()) {
      cache.lists[cls] = depot.batches[cls].back();
      depot.batches[cls].pop_back();
      depot.available[cls].store(static_cast<uint32_t>(depot.batches[cls].size()), std::memory_order_relaxed);
    }
  }
  if (FreeBlock* b = Pop(cache.lists[cls])) return b;
  std::size_t size = BlockSize(cls);
  if (cache.bumpEnd - cache.bump < static_cast<std::ptrdiff_t>(size)) {
    SpendRemainder(cache);
    if (FreeBlock* b = Pop(cache.lists[cls])) return b;
    char* start = nullptr;
    char* end = nullptr;
    {
      std::lock_guard<std::mutex> guard(depot.lock);
      while (!depot.regions.empty() && !start) {
        auto region = depot.regions.back();
        depot.regions.pop_back();
        if (region.second - region.first >= static_cast<std::ptrdiff_t>(size)) {
          start = region.first;
          end = region.second;
        } else {
          // Too small for this class: keep it as smaller blocks.
          cache.bump = region.first;
          cache.bumpEnd = region.second;
          SpendRemainder(cache);
        }
      }
    }
    if (!start) {
      start = TakeListChunk();
      end = start - kBlockChunkHead + kArenaChunk;
    }
    cache.bump = start;
    cache.bumpEnd = end;
  }
  void* b = cache.bump;
  cache.bump += size;
  return b;
}

void* AllocateFromCache(unsigned cls) {
  Cache& cache = tlCache;
  if (cache.state != 1) LocalCache();  // a thread's first use
  void* raw = Pop(cache.lists[cls]);
  if (!raw) raw = Refill(cache, cls);
  return raw;
}

// The rarer ends of the thread lists, out of line so that the common paths
// stay short.
__attribute__((noinline)) void* AllocateWhileEnding(unsigned cls) {
  // The thread is ending and has given its lists away: a block of the
  // depot, from a batch or from unused chunk space, else from a new chunk.
  Depot& depot = TheDepot();
  const std::size_t size = BlockSize(cls);
  {
    std::lock_guard<std::mutex> guard(depot.lock);
    if (!depot.batches[cls].empty()) {
      ClassList& batch = depot.batches[cls].back();
      void* b = Pop(batch);
      if (!batch.head) {
        depot.batches[cls].pop_back();
        depot.available[cls].store(static_cast<uint32_t>(depot.batches[cls].size()),
                                   std::memory_order_relaxed);
      }
      return b;
    }
    for (auto& region : depot.regions) {
      if (region.second - region.first >= static_cast<std::ptrdiff_t>(size)) {
        void* b = region.first;
        region.first += size;
        return b;
      }
    }
  }
  char* start = TakeListChunk();
  std::lock_guard<std::mutex> guard(depot.lock);
  depot.regions.emplace_back(start + size, start - kBlockChunkHead + kArenaChunk);
  return start;
}

__attribute__((noinline)) void FreeWhileEnding(void* raw, unsigned cls) {
  // The thread is ending: straight to the depot, as a batch of one.
  Depot& depot = TheDepot();
  std::lock_guard<std::mutex> guard(depot.lock);
  ClassList one{};
  Push(one, raw);
  CARDLOOM_POISON(raw, BlockSize(cls));
  DepositBatch(depot, cls, one);
}

__attribute__((noinline)) void DepositFullList(unsigned cls, ClassList& list) {
  Depot& depot = TheDepot();
  std::lock_guard<std::mutex> guard(depot.lock);
  DepositBatch(depot, cls, list);
}

void FreeToCache(void* raw, unsigned cls) {
  Cache& cache = tlCache;
  if (cache.state != 1) LocalCache();
  if (cache.state != 1) {
    FreeWhileEnding(raw, cls);
    return;
  }
  ClassList& list = cache.lists[cls];
  Push(list, raw);
  CARDLOOM_POISON(raw, BlockSize(cls));
  if (list.count >= kListLimit) DepositFullList(cls, list);
}

}  // namespace

// --- Arenas ----------------------------------------------------------------------

namespace {

// A slab of kSlabChunks chunks, aligned to its size, so that its chunks are
// aligned to theirs; with `huge`, backed by huge pages where the system
// offers them. Its pages are not touched yet.
char* MapSlab(bool huge) {
  // Twice the size, trimmed to the aligned part.
  char* raw = static_cast<char*>(
      mmap(nullptr, 2 * kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (raw == MAP_FAILED) throw std::bad_alloc();
  char* slab = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kSlab - 1) &
                                       ~std::uintptr_t{kSlab - 1});
  if (slab > raw) munmap(raw, static_cast<std::size_t>(slab - raw));
  char* const end = raw + 2 * kSlab;
  if (end > slab + kSlab) munmap(slab + kSlab, static_cast<std::size_t>(end - (slab + kSlab)));
#ifdef MADV_HUGEPAGE
  if (huge) madvise(slab, kSlab, MADV_HUGEPAGE);
#else
  (void)huge;
#endif
  return slab;
}

// Faults in a fresh range at once (where the system can) rather than page by page.
void Populate(char* at, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (madvise(at, bytes, MADV_POPULATE_WRITE) == 0) return;
#endif
  for (std::size_t i = 0; i < bytes; i += 4096) at[i] = 0;
}

// A chunk of the depot: a used one first, else a fresh one of a slab
// mapped before, else one of a new slab (huge-paged with `huge`; the slab's
// other chunks wait in the depot). The chunk is populated.
void* TakeChunk(bool huge) {
  Depot& depot = TheDepot();
  {
    std::lock_guard<std::mutex> guard(depot.lock);
    if (!depot.arenaChunks.empty()) {
      void* chunk = depot.arenaChunks.back();
      depot.arenaChunks.pop_back();
      CARDLOOM_UNPOISON(chunk, kArenaChunk);  // poisoned whole when it was given back
      return chunk;
    }
  }
  char* chunk = nullptr;
  bool wholeSlab = false;
  {
    std::lock_guard<std::mutex> guard(depot.lock);
    if (!huge && !depot.freshChunks.empty()) {
      chunk = static_cast<char*>(depot.freshChunks.back());
      depot.freshChunks.pop_back();
    }
  }
  if (!chunk) {
    chunk = MapSlab(huge);
    wholeSlab = huge;
    std::lock_guard<std::mutex> guard(depot.lock);
    // Handed out in address order.
    for (std::size_t i = kSlabChunks - 1; i > 0; --i)
      (huge ? depot.arenaChunks : depot.freshChunks).push_back(chunk + i * kArenaChunk);
  }
  // A huge-paged slab is populated whole, the pages of its other chunks with it.
  Populate(chunk, wholeSlab ? kSlab : kArenaChunk);
  return chunk;
}

}  // namespace

struct ArenaAccess {
  static_assert(sizeof(Arena::freeCarved_) / sizeof(void*) == detail::kCarvedBins &&
                (std::size_t{1024} << (detail::kCarvedBins - 1)) == detail::kMaxCarvedBlock &&
                detail::kMaxCarvedBlock <= kArenaChunk - kBlockChunkHead);
  __attribute__((noinline)) static char* NewChunk(Arena& a, unsigned stream, std::size_t size) {
    void* chunk = TakeChunk(a.chunkCount_ >= kHugeAfterChunks);
    ChunkHead* head = static_cast<ChunkHead*>(chunk);
    head->next = a.chunks_;
    head->serial = a.serial_;
    a.chunks_ = chunk;
    ++a.chunkCount_;
    // Blocks start on a cache line in the stream of fixed blocks, on a
    // granule in the others.
    char* b = static_cast<char*>(chunk) + (stream == 0 ? kFixedChunkHead : kBlockChunkHead);
    a.bump_[stream] = b + size;
    a.end_[stream] = static_cast<char*>(chunk) + kArenaChunk;
    // What is not carved yet stays poisoned until it is.
    CARDLOOM_POISON(b + size, static_cast<std::size_t>(a.end_[stream] - (b + size)));
    return b;
  }

  static uint32_t Serial(const Arena& a) { return a.serial_; }
  static bool OwnsWholeTrees(const Arena& a) { return a.ownsWholeTrees_; }

  // A block over kMaxPooledBlock bytes with its header: carved from the
  // chunks of the arena open on this thread, or from the heap, where it goes
  // on that arena's list if there is one. Carving keeps the memory that
  // longer texts take within the chunks the process holds, so that a
  // conversion neither calls the heap for them nor makes it map memory
  // afresh after the last one gave it back.
  static void* AllocateLarge(std::size_t bytes) {
    using detail::LargeHead;
    Arena* a = detail::openArena;
    const std::size_t total = sizeof(LargeHead) + bytes;
    if (a && total <= detail::kMaxCarvedBlock) {
      const unsigned bin = total <= 1024 ? 0 : static_cast<unsigned>(std::bit_width(total - 1) - 10);
      const std::size_t size = std::size_t{1024} << bin;
      LargeHead* h = static_cast<LargeHead*>(a->freeCarved_[bin]);
      if (h) {
        CARDLOOM_UNPOISON(h, size);
        a->freeCarved_[bin] = h->next;
      } else {
        char* b = a->bump_[2];
        if (static_cast<std::size_t>(a->end_[2] - b) >= size) {
          a->bump_[2] = b + size;
          CARDLOOM_UNPOISON(b, size);
        } else {
          b = NewChunk(*a, 2, size);
        }
        h = reinterpret_cast<LargeHead*>(b);
      }
      h->prev = nullptr;
      h->next = nullptr;
      h->serial = a->serial_;
      h->bin = bin + 1;
      return h + 1;
    }
    auto* h = static_cast<LargeHead*>(std::malloc(total));
    if (!h) throw std::bad_alloc();
    h->prev = nullptr;
    h->next = nullptr;
    h->serial = 0;
    h->bin = 0;
    if (a) {
      h->serial = a->serial_;
      h->next = static_cast<LargeHead*>(a->large_);
      if (h->next) h->next->prev = h;
      a->large_ = h;
    }
    return h + 1;
  }

  // A block of an arena is taken back here only while that arena is the one
  // open on this thread (its lists are the thread's to change); otherwise
  // its arena's release frees it.
  static void FreeLarge(void* block) {
    auto* h = static_cast<detail::LargeHead*>(block) - 1;
    if (h->serial) {
      Arena* a = detail::openArena;
      if (!a || a->serial_ != h->serial) return;
      if (h->bin) {
        h->next = static_cast<detail::LargeHead*>(a->freeCarved_[h->bin - 1]);
        a->freeCarved_[h->bin - 1] = h;
        CARDLOOM_POISON(h, std::size_t{1024} << (h->bin - 1));
        return;
      }
      if (h->prev)
        h->prev->next = h->next;
      else
        a->large_ = h->next;
      if (h->next) h->next->prev = h->prev;
    }
    std::free(h);
  }
};

Arena::Arena(bool ownsWholeTrees) : ownsWholeTrees_(ownsWholeTrees), outer_(detail::openArena) {
  uint32_t serial;
  do serial = TheDepot().arenaSerial.fetch_add(1, std::memory_order_relaxed) + 1;
  while (serial == 0);
  serial_ = serial;
  detail::openArena = this;
}

Arena::~Arena() {
  detail::openArena = outer_;
  for (auto* h = static_cast<detail::LargeHead*>(large_); h;) {
    auto* next = h->next;
    std::free(h);
    h = next;
  }
  if (!chunks_) return;
  Depot& depot = TheDepot();
  std::lock_guard<std::mutex> guard(depot.lock);
  for (void* c = chunks_; c;) {
    void* next = static_cast<ChunkHead*>(c)->next;
    depot.arenaChunks.push_back(c);
    CARDLOOM_POISON(c, kArenaChunk);  // every block of the arena is gone with it
    c = next;
  }
}

static_assert(kScratchChunkBytes == kArenaChunk);

void* TakeScratchChunk() {
  return TakeChunk(false);
}

void GiveScratchChunk(void* chunk) {
  if (!chunk) return;
  CARDLOOM_POISON(chunk, kArenaChunk);
  Depot& depot = TheDepot();
  std::lock_guard<std::mutex> guard(depot.lock);
  depot.arenaChunks.push_back(chunk);
}

char* detail::NewArenaChunk(Arena& a, unsigned stream, std::size_t size) {
  return ArenaAccess::NewChunk(a, stream, size);
}

void* detail::CutFreeBlock(Arena& a, unsigned cls) {
  const unsigned from = cls + static_cast<unsigned>(__builtin_ctzll(a.freeClasses_ >> cls));
  char* const b = static_cast<char*>(a.free_[from]);
  CARDLOOM_UNPOISON(b, BlockSize(from));
  void* const next = *reinterpret_cast<void**>(b);
  a.free_[from] = next;
  if (!next) a.freeClasses_ &= ~(uint64_t{1} << from);
  // The rest, at least one granule, is a block of its own class.
  const std::size_t size = BlockSize(cls);
  const unsigned rest = ClassOfBlock(BlockSize(from) - size);
  char* const tail = b + size;
  *reinterpret_cast<void**>(tail) = a.free_[rest];
  a.free_[rest] = tail;
  a.freeClasses_ |= uint64_t{1} << rest;
  CARDLOOM_POISON(tail, BlockSize(from) - size);
  return b;
}

// --- Fixed blocks outside arenas ----------------------------------------------------

void* AllocateFixedOutsideArena() {
  Depot& depot = TheDepot();
  {
    std::lock_guard<std::mutex> guard(depot.fixedLock);
    if (void* b = depot.fixedFree) {
      CARDLOOM_UNPOISON(b, kFixedBlock);
      depot.fixedFree = *static_cast<void**>(b);
      return b;
    }
    if (depot.fixedEnd - depot.fixedBump >= static_cast<std::ptrdiff_t>(kFixedBlock)) {
      void* b = depot.fixedBump;
      depot.fixedBump += kFixedBlock;
      return b;
    }
  }
  char* chunk = static_cast<char*>(TakeChunk(false));
  ChunkHead* head = reinterpret_cast<ChunkHead*>(chunk);
  head->next = nullptr;
  head->serial = 0;  // kept by the fixed pool for good
  std::lock_guard<std::mutex> guard(depot.fixedLock);
  // Any rest of the previous chunk is dropped (under a cache line).
  depot.fixedBump = chunk + kFixedChunkHead + kFixedBlock;
  depot.fixedEnd = chunk + kArenaChunk;
  return chunk + kFixedChunkHead;
}

void FreeFixedOutsideArena(void* block) {
  Depot& depot = TheDepot();
  std::lock_guard<std::mutex> guard(depot.fixedLock);
  *static_cast<void**>(block) = depot.fixedFree;
  depot.fixedFree = block;
  CARDLOOM_POISON(block, kFixedBlock);
}

// --- Allocate and Free -----------------------------------------------------------

// The common paths (a block of the open arena, from its free list or its
// newest chunk, and back) are inline (BlockPool.h); everything else is here.

void* AllocateOutsideArena(std::size_t bytes) {
  if (bytes > kMaxBlock) return ArenaAccess::AllocateLarge(bytes);
  const unsigned cls = detail::ClassOfBlock(bytes);
  void* const b = tlCache.state == 2 ? AllocateWhileEnding(cls) : AllocateFromCache(cls);
  CARDLOOM_UNPOISON(b, BlockSize(cls));
  return b;
}

void FreeOutsideArena(void* block, std::size_t bytes) {
  if (!block) return;
  if (bytes > kMaxBlock) {
    ArenaAccess::FreeLarge(block);
    return;
  }
  // A block of an arena is reused only within the arena open on this thread
  // (the inline Free takes those); otherwise its arena's release takes it.
  if (detail::ChunkSerialOf(block)) return;
  FreeToCache(block, detail::ClassOfBlock(bytes));
}

uint32_t OpenArenaTag() {
  const Arena* a = detail::openArena;
  return a ? ArenaAccess::Serial(*a) : 0;
}

uint32_t OpenWholeTreeArenaTag() {
  const Arena* a = detail::openArena;
  return a && ArenaAccess::OwnsWholeTrees(*a) ? ArenaAccess::Serial(*a) : 0;
}

}  // namespace cardloom::detail::pool

#endif

// --- Mapped scratch blocks (every build, sanitizer builds included) ---------

namespace cardloom::detail::pool {

namespace {

// The blocks a thread gave back and keeps for reuse; unmapped when the
// thread ends.
struct SpareMappings {
  static constexpr int kSlots = 8;
  void* block[kSlots] = {};
  std::size_t bytes[kSlots] = {};
  int count = 0;
  std::size_t total = 0;
  ~SpareMappings() {
    for (int i = 0; i < count; ++i) munmap(block[i], bytes[i]);
  }
};
thread_local SpareMappings tlSpares;

}  // namespace

void* MapBlock(std::size_t bytes) {
  SpareMappings& s = tlSpares;
  for (int i = s.count - 1; i >= 0; --i) {
    if (s.bytes[i] != bytes) continue;
    void* b = s.block[i];
    --s.count;
    s.total -= bytes;
    s.block[i] = s.block[s.count];
    s.bytes[i] = s.bytes[s.count];
    return b;
  }
  void* b = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (b == MAP_FAILED) throw std::bad_alloc();
  return b;
}

void UnmapBlock(void* block, std::size_t bytes) {
  if (!block) return;
  SpareMappings& s = tlSpares;
  if (s.count < SpareMappings::kSlots && s.total + bytes <= kSpareMappedBytes) {
    s.block[s.count] = block;
    s.bytes[s.count] = bytes;
    ++s.count;
    s.total += bytes;
    return;
  }
  munmap(block, bytes);
}

}  // namespace cardloom::detail::pool
