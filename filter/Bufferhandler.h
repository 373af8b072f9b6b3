// The filter's capture states: one for each connection whose current
// request is a WAP request, in which that request's response is collected
// until it can be converted, and the process-wide budget of bytes that all
// of them may hold together.
//
// There is no fixed number of states: every WAP connection gets one. The
// state hangs on the connection's HTTP_FILTER_CONTEXT (pFilterContext), so
// finding it takes no lock and a connection without one costs nothing. A
// list under one lock knows every state, for the expiry step and the counts.
//
// Ownership and threads: a state belongs to one connection (`owner`). Its
// data fields are read and written without the lock, and only by the thread
// that serves a notification of that connection and holds the state through
// BufferAcquire (the server delivers one connection's notifications one
// after another). While a state is acquired the expiry step leaves it
// alone; between notifications the expiry step may empty it under the lock
// (it then drops the rest of that response). Only the connection itself
// deletes its state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FilterApi.h"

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

// Where the search for the end-of-document tag stands in a body without
// framing: the tags inside comments do not count.
struct ClosingTagScan {
  size_t from = 0;         // the next body byte to look at
  bool inComment = false;  // between "<!--" and "-->"
};

// The content coding of a captured body.
enum class ContentCoding : uint8_t { Identity, Gzip, Deflate };

struct ResponseBuffer {
  std::string body;             // the body collected so far (de-chunked); after conversion the deck
  std::string header;           // the header block: status line and header lines, then CR LF CR LF
  int32_t flushed = 0;          // 1 once the response was answered: later pieces are dropped
  int64_t allocatedAt = 0;      // seconds: when the state was taken or reused
  const void* owner = nullptr;  // the connection (its HTTP_FILTER_CONTEXT)

  // Below: what the capture keeps between pieces of one response.
  int64_t lastUsedAt = 0;       // seconds: last notification of the connection
  bool busy = false;            // acquired by a notification now (guarded by the lock)
  bool expired = false;         // emptied by the expiry step: the rest of the response is dropped
  bool headerComplete = false;  // the blank line ending the header block has been seen
  bool chunked = false;         // Transfer-Encoding: chunked
  bool headRequest = false;     // the request method was HEAD
  bool hasContentLength = false;
  ContentCoding coding = ContentCoding::Identity;
  int64_t contentLength = 0;
  uint64_t reserved = 0;      // bytes of the budget this state holds
  size_t headerScanFrom = 0;  // the blank-line search resumes here
  ClosingTagScan tagScan;
  ChunkDecoder chunk;

  // The list of every state (guarded by the lock).
  ResponseBuffer* prev = nullptr;
  ResponseBuffer* next = nullptr;

  int32_t bodyLength() const { return static_cast<int32_t>(body.size()); }
  int32_t headerLength() const { return static_cast<int32_t>(header.size()); }
};

constexpr int64_t kBufferExpirySeconds = 60;

// Creates and deletes the lock; the library's load and unload functions
// call them. The states must not be used outside that span.
void BufferCreateLock();
void BufferDeleteLock();

// Deletes every state and its data. Only while no connection is open: the
// connections' pFilterContext would point at deleted states.
void BufferInit();

// Gives the connection a state for a new response, acquired (pair with
// BufferRelease): first empties states that have been unused for more than
// kBufferExpirySeconds (never one that is acquired; at most once a second),
// then reuses the connection's own state, emptied, or makes a new one.
// Gives nullptr only when memory ran out: the response then passes
// unconverted.
ResponseBuffer* BufferAlloc(HTTP_FILTER_CONTEXT* pfc);
// The connection's state, or nullptr.
ResponseBuffer* BufferFind(HTTP_FILTER_CONTEXT* pfc);

// Marks the connection's state acquired and notes the time as its last use.
// Gives the state, or nullptr when the connection has none. Pair with
// BufferRelease.
ResponseBuffer* BufferAcquire(HTTP_FILTER_CONTEXT* pfc);
// Ends an acquisition (the state stays with its connection).
void BufferRelease(ResponseBuffer* slot);
// Deletes the connection's state with everything it holds. Gives true when
// there was one.
bool BufferFreeOwned(HTTP_FILTER_CONTEXT* pfc);
// Empties a state for a new response: its data goes, its budget returns,
// the expiry's mark goes. The caller holds the state acquired.
void BufferReset(ResponseBuffer& slot);

// How many states there are now (under the lock).
int BufferOwnedCount();

// The clock of the expiry, in seconds; the calendar time unless replaced.
using BufferClock = int64_t (*)();
void BufferSetClock(BufferClock clock);  // nullptr restores the calendar time
int64_t BufferNow();

// The most bytes one response may hold (header block plus body).
uint32_t BufferCaptureLimit();
// 0 restores the default; larger values than the maximum are lowered to it.
uint32_t BufferSetCaptureLimit(uint32_t bytes);

// The budget of all states together, and what they hold now.
uint64_t BufferCaptureBudget();
uint64_t BufferSetCaptureBudget(uint64_t bytes);  // 0 restores the default
uint64_t BufferCapturedBytes();

// Takes budget so that the state holds `total` bytes of it (nothing when it
// holds as much already). Gives false, taking nothing, when the budget
// cannot spare the difference.
bool BufferReserve(ResponseBuffer& slot, uint64_t total);
// Takes `bytes` of budget outside any state (a conversion's working memory).
bool BufferReserveLoose(uint64_t bytes);
void BufferReleaseLoose(uint64_t bytes);
