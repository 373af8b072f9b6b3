/*
 * Keeps process-wide counts of converted responses and of unconverted ones per PassReason. It
 * writes a rate-limited line to standard error for each unconverted response, and copies the
 * counts into a caller's DECKFERRY_STATISTICS. The counts are relaxed atomics, so any thread may
 * bump or read them without a lock; only the per-second log budget sits under g_logLock.
 * NoteUnconverted counts before it logs, so a line dropped by the limit or by a failed allocation
 * never loses a count.
 */
#include "FilterStatistics.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace {

constexpr size_t kReasons = 7;
// Indexed by the PassReason value itself, so every reason must convert to an index below kReasons.
std::array<std::atomic<uint64_t>, kReasons> g_unconverted{};
std::atomic<uint64_t> g_converted{0};

// At most this many log lines in one second; the rest are counted.
constexpr int kLinesPerSecond = 20;
std::mutex g_logLock;
// The steady-clock second that g_linesThisSecond belongs to, and the lines refused since the last
// one written. All three change only under g_logLock.
int64_t g_logSecond = 0;
int g_linesThisSecond = 0;
uint64_t g_linesLeftOut = 0;

const char* ReasonText(PassReason reason) {
  switch (reason) {
    case PassReason::Type:
      return "passed unconverted: not HTML or WML";
    case PassReason::Encoding:
      return "passed unconverted: coding not decoded";
    case PassReason::Size:
      return "passed unconverted: larger than the capture limit";
    case PassReason::Partial:
      return "passed unconverted: partial answer";
    case PassReason::Budget:
      return "answered 503: capture budget spent";
    case PassReason::Broken:
      return "answered 502: compressed body cannot be decoded";
    case PassReason::Expired:
      return "dropped: no piece for 60 seconds";
  }
  return "";
}

// Appends text with control bytes shown as '?', so that a request path
// cannot forge log lines.
void AppendPrintable(std::string& line, std::string_view text, size_t most) {
  // Longer text is cut and marked: with `most` 300, a 400-byte path keeps 300 bytes and gains
  // "...".
  for (char c : text.substr(0, most)) {
    const auto u = static_cast<unsigned char>(c);
    line.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  if (text.size() > most) line += "...";
}

void AppendVariable(std::string& line, HTTP_FILTER_CONTEXT* pfc, const char* name) {
  char value[512];
  uint32_t size = sizeof value;
  if (pfc && pfc->GetServerVariable && pfc->GetServerVariable(pfc, name, value, &size)) {
    // Sets a terminator at the buffer's end in case the value fills it. A value that is absent, or
    // too long for 512 bytes, is shown as '-'.
    value[sizeof value - 1] = '\0';
    AppendPrintable(line, value, 300);
  } else {
    line += '-';
  }
}

}  // namespace

void CountConverted() {
  g_converted.fetch_add(1, std::memory_order_relaxed);
}

void NoteUnconverted(HTTP_FILTER_CONTEXT* pfc, PassReason reason, std::string_view detail) {
  g_unconverted[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  try {
    const int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    uint64_t leftOut = 0;
    {
      std::lock_guard<std::mutex> hold(g_logLock);
      // A new second starts a fresh budget of lines.
      if (second != g_logSecond) {
        g_logSecond = second;
        g_linesThisSecond = 0;
      }
      if (g_linesThisSecond >= kLinesPerSecond) {
        ++g_linesLeftOut;
        return;
      }
      ++g_linesThisSecond;
      // The skipped lines are taken and zeroed under the lock, so exactly one written line reports
      // them.
      leftOut = std::exchange(g_linesLeftOut, 0);
    }
    std::string line = "deckferry: ";
    AppendVariable(line, pfc, "REQUEST_METHOD");
    line += ' ';
    AppendVariable(line, pfc, "URL");
    line += ": ";
    line += ReasonText(reason);
    if (!detail.empty()) {
      line += " (";
      AppendPrintable(line, detail, 200);
      line += ')';
    }
    if (leftOut) line += " [" + std::to_string(leftOut) + " lines left out before]";
    line += '\n';
    // One write, so that lines from several threads never interleave.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    // Out of memory: the count stands, the line is lost.
  }
}

void FillStatistics(DECKFERRY_STATISTICS* stats, uint64_t capturedBytes, uint64_t captureBudget) {
  DECKFERRY_STATISTICS all;
  std::memset(&all, 0, sizeof all);
  all.cb = sizeof all;
  auto count = [](PassReason r) { return g_unconverted[static_cast<size_t>(r)].load(); };
  all.converted = g_converted.load();
  all.passedType = count(PassReason::Type);
  all.passedEncoding = count(PassReason::Encoding);
  all.passedSize = count(PassReason::Size);
  all.passedPartial = count(PassReason::Partial);
  all.refusedBudget = count(PassReason::Budget);
  all.refusedBroken = count(PassReason::Broken);
  all.expired = count(PassReason::Expired);
  all.capturedBytes = capturedBytes;
  all.captureBudget = captureBudget;
  // Copies only the caller's cb bytes, so a shorter record is filled as far as it reaches. With cb
  // 24 it gets cb, dwReserved, converted and passedType, and cb is then set to the bytes filled,
  // at most 88.
  const uint32_t asked = stats->cb;
  std::memcpy(stats, &all, std::min<size_t>(asked, sizeof all));
  stats->cb = std::min<uint32_t>(asked, sizeof all);
}

// Zeroes the counts only; the log's per-second state stays.
void ResetStatistics() {
  g_converted = 0;
  for (auto& counter : g_unconverted) counter = 0;
}
