// The buffer table of the filter: a fixed, process-wide array of slots in
// which the response of a WAP request is collected until it can be
// converted. One lock guards who owns which slot.
//
// Ownership and threads: a slot belongs to one connection (`owner`, the
// connection's HTTP_FILTER_CONTEXT pointer). Its data fields are read and
// written without the lock, and only by the thread that serves a
// notification of that connection and holds the slot through BufferAcquire
// (the server delivers one connection's notifications one after another).
// While a slot is acquired the expiry step leaves it alone; between
// notifications the expiry step may free it under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where the body of a chunked response stands between two pieces.
struct ChunkDecoder {
  enum class State : uint8_t {
    SizeStart,  // skipping to the first hex digit of a size line
    Size,       // reading hex digits
    SizeRest,   // skipping a chunk extension or the CR up to the line feed
    Data,       // copying `remaining` bytes of chunk data
    Last,       // the zero-size chunk has been read; the rest is trailer
  };
  State state = State::SizeStart;
  uint64_t size = 0;       // the size being read (saturates)
  uint64_t remaining = 0;  // chunk data still to come
};

struct ResponseBuffer {
  std::string body;             // the body collected so far (de-chunked); after conversion the deck
  std::string header;           // the header block: status line and header lines, then CR LF CR LF
  int32_t flushed = 0;          // 1 once the converted response was written
  int64_t allocatedAt = 0;      // seconds: when the slot was taken or reused
  const void* owner = nullptr;  // the connection; none means free

  // Below: what the capture keeps between pieces of one response.
  int64_t lastUsedAt = 0;       // seconds: last notification of the connection that used it
  bool busy = false;            // acquired by a notification now (guarded by the table lock)
  bool headerComplete = false;  // the blank line ending the header block has been seen
  bool chunked = false;         // Transfer-Encoding: chunked
  bool headRequest = false;     // the request method was HEAD
  bool hasContentLength = false;
  int64_t contentLength = 0;
  size_t headerScanFrom = 0;  // the blank-line search resumes here
  size_t tagScanFrom = 0;     // the closing-tag search resumes here
  ChunkDecoder chunk;

  int32_t bodyLength() const { return static_cast<int32_t>(body.size()); }
  int32_t headerLength() const { return static_cast<int32_t>(header.size()); }
};

constexpr int kBufferSlots = 25;
constexpr int64_t kBufferExpirySeconds = 60;

// Creates and deletes the table's lock; the library's load and unload
// functions call them. The table must not be used outside that span.
void BufferCreateLock();
void BufferDeleteLock();

// Releases every slot and its data.
void BufferInit();
// Takes a slot for the connection: first frees slots that have been unused
// for more than kBufferExpirySeconds (never one that is acquired), then
// reuses the connection's own slot, emptied, or takes the first free one.
// Gives the index, or -1 when the table is full.
int BufferAlloc(const void* owner);
// The index of the first slot that the connection holds, or -1.
int BufferFind(const void* owner);
// Frees the slot's data and makes it free. `takeLock` false means the caller
// holds the lock already, or holds the slot through BufferAcquire.
void BufferFree(int index, bool takeLock);

// Finds the connection's slot, marks it acquired and notes the time as its
// last use. Gives the index, or -1. Pair with BufferRelease.
int BufferAcquire(const void* owner);
// Ends an acquisition (the slot stays with its owner).
void BufferRelease(int index);
// Finds and frees the connection's slot in one step under the lock, so that
// the slot cannot change hands in between. Gives true when there was one.
bool BufferFreeOwned(const void* owner);

// The slot itself. Use its data only while it is acquired.
ResponseBuffer& BufferSlot(int index);
// How many slots are owned now (under the lock).
int BufferOwnedCount();

// The clock of the expiry, in seconds; the calendar time unless replaced.
using BufferClock = int64_t (*)();
void BufferSetClock(BufferClock clock);  // nullptr restores the calendar time
int64_t BufferNow();

// The most bytes one response may hold in a slot (header block plus body).
uint32_t BufferCaptureLimit();
// 0 restores the default; larger values than the maximum are lowered to it.
uint32_t BufferSetCaptureLimit(uint32_t bytes);
