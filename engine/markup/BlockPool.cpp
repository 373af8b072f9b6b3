#include "BlockPool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CARDLOOM_PLAIN_HEAP 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CARDLOOM_PLAIN_HEAP 1
#endif
#endif

#ifdef CARDLOOM_PLAIN_HEAP

namespace cardloom_pool {
void* Allocate(std::size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void Free(void* block) { std::free(block); }
}  // namespace cardloom_pool

#else

namespace cardloom_pool {
namespace {

// Every block starts with a header that names its size class; the caller's
// part follows it, 16-byte aligned. Blocks of up to kMaxBlock bytes (header
// included) come from the pool, larger ones straight from the heap.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kGranule = 16;
constexpr std::size_t kMinBlock = 32;
constexpr std::size_t kMaxBlock = 512;
constexpr unsigned kClasses = (kMaxBlock - kMinBlock) / kGranule + 1;
constexpr uint32_t kHeapBlock = 0xFFFFFFFFu;
constexpr std::size_t kChunk = 64 * 1024;
// A thread keeps at most kListLimit free blocks of a class; a longer list
// goes to the depot whole, as one batch, and comes back from it whole.
constexpr uint32_t kListLimit = 4096;

struct FreeBlock {
  FreeBlock* next;
};

struct ClassList {
  FreeBlock* head;
  FreeBlock* tail;
  uint32_t count;
};

inline std::size_t BlockSize(unsigned cls) { return kMinBlock + cls * kGranule; }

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
    list.head = b->next;
    if (!list.head) list.tail = nullptr;
    --list.count;
  }
  return b;
}

// Blocks and unused chunk space that threads gave back: per class a stack of
// batches (whole free lists), so that a batch moves in constant time.
struct Depot {
  std::mutex lock;
  std::vector<ClassList> batches[kClasses];
  std::atomic<uint32_t> available[kClasses] = {};
  std::vector<std::pair<char*, char*>> regions;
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
  if (cache.bumpEnd - cache.bump >= static_cast<std::ptrdiff_t>(kMinBlock))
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
  while (cache.bumpEnd - cache.bump >= static_cast<std::ptrdiff_t>(kMinBlock)) {
    std::size_t room = static_cast<std::size_t>(cache.bumpEnd - cache.bump);
    unsigned cls = room >= kMaxBlock ? kClasses - 1 : static_cast<unsigned>((room - kMinBlock) / kGranule);
    Push(cache.lists[cls], cache.bump);
    cache.bump += BlockSize(cls);
  }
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
      start = static_cast<char*>(std::malloc(kChunk));
      end = start + kChunk;
    }
    cache.bump = start;
    cache.bumpEnd = end;
  }
  void* b = cache.bump;
  cache.bump += size;
  return b;
}

}  // namespace

void* Allocate(std::size_t bytes) {
  std::size_t total = bytes + kHeader + kGranule - 1;  // rounded down to granules below
  Cache& cache = tlCache;
  if (cache.state != 1) LocalCache();  // a thread's first use, or its end
  if (total >= kMaxBlock + kGranule || cache.state != 1) {
    char* raw = static_cast<char*>(std::malloc(bytes + kHeader));
    *reinterpret_cast<uint32_t*>(raw) = kHeapBlock;
    return raw + kHeader;
  }
  unsigned cls = total < kMinBlock + kGranule ? 0 : static_cast<unsigned>(total / kGranule - kMinBlock / kGranule);
  void* raw = Pop(cache.lists[cls]);
  if (!raw) raw = Refill(cache, cls);
  *static_cast<uint32_t*>(raw) = cls;
  return static_cast<char*>(raw) + kHeader;
}

namespace {

// The rarer ends of Free, out of line so that the common path stays short.
__attribute__((noinline)) void FreeWhileEnding(void* raw, uint32_t cls) {
  // The thread is ending: straight to the depot, as a batch of one.
  Depot& depot = TheDepot();
  std::lock_guard<std::mutex> guard(depot.lock);
  ClassList one{};
  Push(one, raw);
  DepositBatch(depot, cls, one);
}

__attribute__((noinline)) void DepositFullList(uint32_t cls, ClassList& list) {
  Depot& depot = TheDepot();
  std::lock_guard<std::mutex> guard(depot.lock);
  DepositBatch(depot, cls, list);
}

}  // namespace

void Free(void* block) {
  if (!block) return;
  char* raw = static_cast<char*>(block) - kHeader;
  uint32_t cls = *reinterpret_cast<uint32_t*>(raw);
  if (cls == kHeapBlock) {
    std::free(raw);
    return;
  }
  Cache& cache = tlCache;
  if (cache.state != 1) LocalCache();
  if (cache.state != 1) {
    FreeWhileEnding(raw, cls);
    return;
  }
  ClassList& list = cache.lists[cls];
  Push(list, raw);
  if (list.count >= kListLimit) DepositFullList(cls, list);
}

}  // namespace cardloom_pool

#endif
