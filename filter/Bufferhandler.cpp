#include "Bufferhandler.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>

#include "FilterApi.h"

namespace {

ResponseBuffer g_slots[kBufferSlots];
std::mutex* g_lock = nullptr;

int64_t CalendarSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

std::atomic<BufferClock> g_clock{&CalendarSeconds};
std::atomic<uint32_t> g_captureLimit{DECKFERRY_DEFAULT_CAPTURE_LIMIT};

// Empties a slot. The strings are swapped out so that their memory is
// returned, not kept as spare capacity in an idle slot.
void ClearSlot(ResponseBuffer& slot) {
  std::string().swap(slot.body);
  std::string().swap(slot.header);
  slot = ResponseBuffer{};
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
  for (ResponseBuffer& slot : g_slots) ClearSlot(slot);
}

int BufferAlloc(const void* owner) {
  const int64_t now = BufferNow();
  std::lock_guard<std::mutex> hold(*g_lock);

  // A slot that is acquired is being filled or converted right now; it is
  // not idle, whatever its age.
  for (int i = 0; i < kBufferSlots; ++i) {
    ResponseBuffer& slot = g_slots[i];
    if (slot.owner && !slot.busy && now - slot.lastUsedAt > kBufferExpirySeconds) {
      BufferFree(i, false);
    }
  }

  int index = -1;
  for (int i = 0; i < kBufferSlots && index < 0; ++i) {
    if (g_slots[i].owner == owner) index = i;
  }
  for (int i = 0; i < kBufferSlots && index < 0; ++i) {
    if (!g_slots[i].owner) index = i;
  }
  if (index < 0) return -1;

  BufferFree(index, false);
  ResponseBuffer& slot = g_slots[index];
  slot.owner = owner;
  slot.allocatedAt = now;
  slot.lastUsedAt = now;
  return index;
}

int BufferFind(const void* owner) {
  std::lock_guard<std::mutex> hold(*g_lock);
  for (int i = 0; i < kBufferSlots; ++i) {
    if (g_slots[i].owner == owner) return i;
  }
  return -1;
}

void BufferFree(int index, bool takeLock) {
  if (index < 0 || index >= kBufferSlots) return;
  if (takeLock) {
    std::lock_guard<std::mutex> hold(*g_lock);
    ClearSlot(g_slots[index]);
  } else {
    ClearSlot(g_slots[index]);
  }
}

int BufferAcquire(const void* owner) {
  const int64_t now = BufferNow();
  std::lock_guard<std::mutex> hold(*g_lock);
  for (int i = 0; i < kBufferSlots; ++i) {
    ResponseBuffer& slot = g_slots[i];
    if (slot.owner == owner) {
      slot.busy = true;
      slot.lastUsedAt = now;
      return i;
    }
  }
  return -1;
}

void BufferRelease(int index) {
  if (index < 0 || index >= kBufferSlots) return;
  std::lock_guard<std::mutex> hold(*g_lock);
  g_slots[index].busy = false;
}

bool BufferFreeOwned(const void* owner) {
  std::lock_guard<std::mutex> hold(*g_lock);
  for (int i = 0; i < kBufferSlots; ++i) {
    if (g_slots[i].owner == owner) {
      ClearSlot(g_slots[i]);
      return true;
    }
  }
  return false;
}

ResponseBuffer& BufferSlot(int index) {
  return g_slots[index];
}

int BufferOwnedCount() {
  std::lock_guard<std::mutex> hold(*g_lock);
  int count = 0;
  for (const ResponseBuffer& slot : g_slots) count += slot.owner != nullptr;
  return count;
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
