/*
 * Keeps one capture state per connection, hung on the connection's filter context, and links every
 * state into a doubly linked list guarded by one process-wide mutex, so that the expiry sweep and
 * the count can reach them. BufferAlloc sweeps at most once per clock second, then reuses or
 * creates the connection's state and marks it busy. BufferAcquire and BufferRelease bracket each
 * later notification, and BufferFreeOwned unlinks and deletes the state. The mutex must exist,
 * through BufferCreateLock, before any locking call. Byte accounting is separate: one atomic
 * counter shared by all states, raised by compare-and-swap against the budget and lowered on
 * release.
 */
#include "Bufferhandler.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <new>

#include "FilterStatistics.h"

namespace {

// Every function that locks dereferences this pointer, so it is null outside the span between
// BufferCreateLock and BufferDeleteLock.
std::mutex* g_lock = nullptr;
ResponseBuffer* g_first = nullptr;  // the list of every state
int g_count = 0;
// The clock second of the last sweep; BufferInit sets it to 0 so the next BufferAlloc sweeps.
int64_t g_lastSweep = 0;

int64_t CalendarSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

// Atomic so that BufferSetClock can replace the function while other threads call BufferNow.
std::atomic<BufferClock> g_clock{&CalendarSeconds};
std::atomic<uint32_t> g_captureLimit{DECKFERRY_DEFAULT_CAPTURE_LIMIT};
std::atomic<uint64_t> g_budget{DECKFERRY_DEFAULT_CAPTURE_BUDGET};
std::atomic<uint64_t> g_captured{0};

void Link(ResponseBuffer* slot) {
  slot->prev = nullptr;
  slot->next = g_first;
  if (g_first) g_first->prev = slot;
  g_first = slot;
  ++g_count;
}

void Unlink(ResponseBuffer* slot) {
  if (slot->prev) slot->prev->next = slot->next;
  if (slot->next) slot->next->prev = slot->prev;
  // The head has no prev, so the head pointer itself must move on to the next state.
  if (g_first == slot) g_first = slot->next;
  slot->prev = slot->next = nullptr;
  --g_count;
}

// Drops the state's data and returns its budget. The strings are swapped
// out so that their memory goes back, not kept as spare capacity.
void EmptyData(ResponseBuffer& slot) {
  std::string().swap(slot.body);
  std::string().swap(slot.header);
  // Zeroing after the release means a second EmptyData on the same state gives back nothing more.
  BufferReleaseLoose(slot.reserved);
  slot.reserved = 0;
}

// Empties the states whose connections have been quiet for too long. Runs
// under the lock.
void ExpireQuietStates(int64_t now) {
  for (ResponseBuffer* slot = g_first; slot; slot = slot->next) {
    // The data of a state that is acquired is its connection's alone.
    if (slot->busy || now - slot->lastUsedAt <= kBufferExpirySeconds) continue;
    // Only a state still mid-response is emptied and marked expired. With the 60-second limit, a
    // state last used at 100 is skipped at 160 and emptied at 161.
    const bool capturing = !slot->flushed && !slot->expired && (slot->reserved || !slot->header.empty());
    if (capturing) {
      EmptyData(*slot);
      slot->expired = true;
      NoteUnconverted(nullptr, PassReason::Expired, "");
    }
  }
}

}  // namespace

void BufferCreateLock() {
  if (!g_lock) g_lock = new std::mutex;
}

void BufferDeleteLock() {
  delete g_lock;
  g_lock = nullptr;
}

void BufferInit() {
  std::lock_guard<std::mutex> hold(*g_lock);
  while (g_first) {
    ResponseBuffer* slot = g_first;
    Unlink(slot);
    EmptyData(*slot);
    delete slot;
  }
  g_lastSweep = 0;
}

ResponseBuffer* BufferAlloc(HTTP_FILTER_CONTEXT* pfc) {
  if (!pfc) return nullptr;
  const int64_t now = BufferNow();
  auto* slot = static_cast<ResponseBuffer*>(pfc->pFilterContext);
  // The state is made before the lock is taken, and only when the connection has none; a failed
  // nothrow new returns nullptr below without linking anything.
  ResponseBuffer* fresh = slot ? nullptr : new (std::nothrow) ResponseBuffer;
  {
    std::lock_guard<std::mutex> hold(*g_lock);
    // Two allocations in the same second sweep once.
    if (now != g_lastSweep) {
      g_lastSweep = now;
      ExpireQuietStates(now);
    }
    if (!slot) {
      if (!fresh) return nullptr;
      slot = fresh;
      Link(slot);
    }
    slot->busy = true;
    slot->lastUsedAt = now;
  }
  // BufferReset runs after the lock is dropped; busy is already set, so the sweep leaves the state
  // alone meanwhile.
  BufferReset(*slot);
  slot->owner = pfc;
  slot->allocatedAt = now;
  pfc->pFilterContext = slot;
  return slot;
}

ResponseBuffer* BufferFind(HTTP_FILTER_CONTEXT* pfc) {
  return pfc ? static_cast<ResponseBuffer*>(pfc->pFilterContext) : nullptr;
}

ResponseBuffer* BufferAcquire(HTTP_FILTER_CONTEXT* pfc) {
  ResponseBuffer* slot = BufferFind(pfc);
  if (!slot) return nullptr;
  const int64_t now = BufferNow();
  std::lock_guard<std::mutex> hold(*g_lock);
  slot->busy = true;
  slot->lastUsedAt = now;
  return slot;
}

void BufferRelease(ResponseBuffer* slot) {
  if (!slot) return;
  std::lock_guard<std::mutex> hold(*g_lock);
  slot->busy = false;
}

bool BufferFreeOwned(HTTP_FILTER_CONTEXT* pfc) {
  ResponseBuffer* slot = BufferFind(pfc);
  if (!slot) return false;
  {
    std::lock_guard<std::mutex> hold(*g_lock);
    // Unlinked under the lock first, so the sweep can no longer reach the state once it is deleted
    // outside the lock.
    Unlink(slot);
  }
  EmptyData(*slot);
  delete slot;
  pfc->pFilterContext = nullptr;
  return true;
}

void BufferReset(ResponseBuffer& slot) {
  // Only what the capture of one response keeps; the fields the lock
  // guards (the list, busy, lastUsedAt) stay as they are.
  EmptyData(slot);
  slot.flushed = 0;
  slot.expired = false;
  slot.headerComplete = false;
  slot.chunked = false;
  slot.headRequest = false;
  slot.hasContentLength = false;
  slot.coding = ContentCoding::Identity;
  slot.contentLength = 0;
  slot.headerScanFrom = 0;
  slot.tagScan = ClosingTagScan{};
  slot.chunk = ChunkDecoder{};
}

int BufferOwnedCount() {
  std::lock_guard<std::mutex> hold(*g_lock);
  return g_count;
}

void BufferSetClock(BufferClock clock) {
  g_clock.store(clock ? clock : &CalendarSeconds);
}

int64_t BufferNow() {
  return g_clock.load()();
}

uint32_t BufferCaptureLimit() {
  return g_captureLimit.load(std::memory_order_relaxed);
}

uint32_t BufferSetCaptureLimit(uint32_t bytes) {
  if (bytes == 0) bytes = DECKFERRY_DEFAULT_CAPTURE_LIMIT;
  if (bytes > DECKFERRY_MAX_CAPTURE_LIMIT) bytes = DECKFERRY_MAX_CAPTURE_LIMIT;
  g_captureLimit.store(bytes, std::memory_order_relaxed);
  return bytes;
}

uint64_t BufferCaptureBudget() {
  return g_budget.load(std::memory_order_relaxed);
}

uint64_t BufferSetCaptureBudget(uint64_t bytes) {
  if (bytes == 0) bytes = DECKFERRY_DEFAULT_CAPTURE_BUDGET;
  g_budget.store(bytes, std::memory_order_relaxed);
  return bytes;
}

uint64_t BufferCapturedBytes() {
  return g_captured.load(std::memory_order_relaxed);
}

bool BufferReserve(ResponseBuffer& slot, uint64_t total) {
  // With 4000 reserved, a total of 6000 takes 2000 more; a total of 3000 returns true and takes
  // nothing, since reserved never shrinks here.
  if (total <= slot.reserved) return true;
  if (!BufferReserveLoose(total - slot.reserved)) return false;
  slot.reserved = total;
  return true;
}

bool BufferReserveLoose(uint64_t bytes) {
  const uint64_t budget = BufferCaptureBudget();
  uint64_t held = g_captured.load(std::memory_order_relaxed);
  do {
    // Written so that held + bytes cannot overflow: with budget 100 and held 90, 20 bytes fail
    // because 90 > 80. On a lost race, compare_exchange_weak reloads held and the check repeats.
    if (bytes > budget || held > budget - bytes) return false;
  } while (!g_captured.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void BufferReleaseLoose(uint64_t bytes) {
  if (bytes) g_captured.fetch_sub(bytes, std::memory_order_relaxed);
}
