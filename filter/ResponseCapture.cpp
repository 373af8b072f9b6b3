#include "ResponseCapture.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "AsciiText.h"
#include "ContentDecoder.h"
#include "DeckEngine.h"
#include "FilterStatistics.h"

namespace {

constexpr char kWmlType[] = "text/vnd.wap.wml";
constexpr char kHtmlType[] = "text/html";
// A response without body (HEAD) is told to be no longer than this.
constexpr int64_t kMaxBodylessLength = 1400;
constexpr size_t kUserAgentSize = 4096;
constexpr size_t kMethodSize = 256;
// Largest slice handed to WriteClient at once.
constexpr size_t kWriteSlice = size_t{1} << 30;
// How long a client told to come back by a 503 deck should wait.
constexpr char kRetryAfterSeconds[] = "5";

// Header lines that describe the origin's HTML and would be wrong for the
// deck made from it: its validators and ranges would let a cache mix the
// two, its coding and framing no longer apply.
constexpr const char* kHtmlOnlyHeaders[] = {
    "Transfer-Encoding", "Content-Encoding", "Content-Range", "Content-MD5", "ETag",
    "Last-Modified",     "Accept-Ranges"};

// The pages of the filter's own error decks, converted for the client's
// device like any page; the fallback decks are used when even that fails.
constexpr char kBusyPage[] =
    "<html><head><title>Busy</title></head><body><p>This page cannot be shown just now. "
    "Please try again in a moment.</p></body></html>";
constexpr char kBrokenPage[] =
    "<html><head><title>Error</title></head><body><p>The server sent this page in a form "
    "that cannot be read.</p></body></html>";
constexpr char kDeckStart[] =
    "<?xml version=\"1.0\"?>\r\n<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n<wml>\r\n";
constexpr char kBusyCard[] =
    "<card id=\"card1\" title=\"Busy\">\r\n<p>\r\nThis page cannot be shown just now. Please try again in a "
    "moment.\r\n</p>\r\n</card>\r\n</wml>\r\n";
constexpr char kBrokenCard[] =
    "<card id=\"card1\" title=\"Error\">\r\n<p>\r\nThe server sent this page in a form that cannot be "
    "read.\r\n</p>\r\n</card>\r\n</wml>\r\n";

std::atomic<DeckConverter> g_converter{&DeckEngineConvert};

inline bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Where the header line `name` starts (the byte after its line feed), or
// npos. The status line has no line feed before it, so it never matches.
size_t FindHeaderLine(std::string_view block, std::string_view name, size_t from = 0) {
  size_t pos = from;
  while (true) {
    const void* lf = std::memchr(block.data() + pos, '\n', block.size() - pos);
    if (!lf) return std::string_view::npos;
    const size_t start = static_cast<size_t>(static_cast<const char*>(lf) - block.data()) + 1;
    if (block.size() - start > name.size() && block[start + name.size()] == ':' &&
        EqualsIgnoreCase(block.substr(start, name.size()), name)) {
      return start;
    }
    pos = start;
  }
}

// The value of header `name`: after the colon and its blanks, up to the line
// end, without trailing blanks. An empty header has an empty value.
bool FindHeaderValue(std::string_view block, std::string_view name, std::string_view* value) {
  const size_t start = FindHeaderLine(block, name);
  if (start == std::string_view::npos) return false;
  size_t begin = start + name.size() + 1;
  while (begin < block.size() && IsBlank(block[begin])) ++begin;
  size_t end = begin;
  while (end < block.size() && !IsLineEnd(block[end])) ++end;
  while (end > begin && IsBlank(block[end - 1])) --end;
  *value = block.substr(begin, end - begin);
  return true;
}

// A decimal number after optional blanks and an optional sign, up to the
// first non-digit; saturates instead of overflowing.
int64_t ParseDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr int64_t kCap = std::numeric_limits<int64_t>::max() / 10 - 10;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < kCap) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

std::string Decimal(uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

std::string ChunkSizeLine(uint64_t size) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, size, 16);
  std::string line(digits, result.ptr);
  line += "\r\n";
  return line;
}

// Up to this size the parts of a response are joined and written in one
// piece, so that a server that sends each write at once sends one packet.
constexpr size_t kJoinedWrite = 1024 * 1024;

// Writes the parts to the client as they are. The server's write is
// synchronous, so they need not outlive it.
bool SendToClient(HTTP_FILTER_CONTEXT* pfc, std::initializer_list<std::string_view> parts) {
  if (!pfc || !pfc->WriteClient) return false;
  size_t total = 0;
  size_t pieces = 0;
  for (std::string_view part : parts) {
    total += part.size();
    pieces += !part.empty();
  }
  if (pieces > 1 && total <= kJoinedWrite) {
    std::string joined;
    joined.reserve(total);
    for (std::string_view part : parts) joined.append(part);
    uint32_t length = static_cast<uint32_t>(total);
    return pfc->WriteClient(pfc, joined.data(), &length, 0) != 0;
  }
  for (std::string_view part : parts) {
    while (!part.empty()) {
      uint32_t length = static_cast<uint32_t>(std::min(part.size(), kWriteSlice));
      const uint32_t asked = length;
      if (!pfc->WriteClient(pfc, part.data(), &length, 0)) return false;
      part.remove_prefix(asked);
    }
  }
  return true;
}

// A server variable of the request, NUL-terminated in `out`; empty when the
// server does not know it.
template <size_t N>
const char* ReadVariable(HTTP_FILTER_CONTEXT* pfc, const char* name, char (&out)[N]) {
  uint32_t size = N;
  if (!pfc->GetServerVariable || !pfc->GetServerVariable(pfc, name, out, &size)) out[0] = '\0';
  out[N - 1] = '\0';
  return out;
}

// The end of the header block: the earliest line feed followed by an empty
// line (LF, or CR LF). `cut` is where the last header line ends (its CR
// excluded), `after` the first byte past the block.
struct BlankLine {
  size_t cut;
  size_t after;
};

bool FindBlankLine(const std::string& block, size_t from, BlankLine* found) {
  size_t pos = from;
  while (pos < block.size()) {
    const void* lf = std::memchr(block.data() + pos, '\n', block.size() - pos);
    if (!lf) return false;
    const size_t i = static_cast<size_t>(static_cast<const char*>(lf) - block.data());
    size_t after = 0;
    if (i + 1 < block.size() && block[i + 1] == '\n') {
      after = i + 2;
    } else if (i + 2 < block.size() && block[i + 1] == '\r' && block[i + 2] == '\n') {
      after = i + 3;
    }
    if (after) {
      found->cut = (i > 0 && block[i - 1] == '\r') ? i - 1 : i;
      found->after = after;
      return true;
    }
    pos = i + 1;
  }
  return false;
}

bool StartsWithIgnoreCase(std::string_view text, size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() && EqualsIgnoreCase(text.substr(at, prefix.size()), prefix);
}

// True when `tail` (the end of the body) is the start of `mark`, cut short.
bool IsCutMark(std::string_view tail, std::string_view mark) {
  return tail.size() < mark.size() && EqualsIgnoreCase(tail, mark.substr(0, tail.size()));
}

// Looks for the end-of-document tag in the body bytes not yet scanned,
// outside comments. A tag or comment mark cut by the end of the body is
// looked at again when more has come.
bool HasClosingTag(ResponseBuffer& slot) {
  const std::string_view body = slot.body;
  ClosingTagScan& scan = slot.tagScan;
  size_t pos = scan.from;
  while (pos < body.size()) {
    if (scan.inComment) {
      const size_t end = body.find("-->", pos);
      if (end == std::string_view::npos) {
        scan.from = std::max(pos, body.size() - std::min<size_t>(body.size(), 2));
        return false;
      }
      scan.inComment = false;
      pos = end + 3;
      continue;
    }
    const void* lt = std::memchr(body.data() + pos, '<', body.size() - pos);
    if (!lt) {
      scan.from = body.size();
      return false;
    }
    const size_t i = static_cast<size_t>(static_cast<const char*>(lt) - body.data());
    if (body.compare(i, 4, "<!--") == 0) {
      scan.inComment = true;
      pos = i + 2;  // "<!-->" is a whole (empty) comment
      continue;
    }
    if (StartsWithIgnoreCase(body, i, "</html>") || StartsWithIgnoreCase(body, i, "</wml>")) {
      scan.from = i;
      return true;
    }
    const std::string_view tail = body.substr(i);
    if (IsCutMark(tail, "<!--") || IsCutMark(tail, "</html>") || IsCutMark(tail, "</wml>")) {
      scan.from = i;  // the rest of the mark has not come yet
      return false;
    }
    pos = i + 1;
  }
  scan.from = pos;
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes chunked body bytes into slot.body, carrying the decoder state from
// piece to piece. Stops early at a size line whose chunk would take the slot
// over `room` bytes of body: then gives false, with `resumeAt` the offset in
// `data` just past that size line and `size` the chunk's size.
bool DecodeChunks(ResponseBuffer& slot, std::string_view data, uint64_t room, size_t* resumeAt,
                  uint64_t* size) {
  ChunkDecoder& chunk = slot.chunk;
  size_t i = 0;
  const size_t n = data.size();
  while (i < n) {
    switch (chunk.state) {
      case ChunkDecoder::State::SizeStart:
        while (i < n && HexValue(data[i]) < 0) ++i;
        if (i < n) {
          chunk.state = ChunkDecoder::State::Size;
          chunk.size = 0;
        }
        break;
      case ChunkDecoder::State::Size: {
        int digit;
        while (i < n && (digit = HexValue(data[i])) >= 0) {
          // Sixteen hex digits overflow; the size saturates (and is then far
          // beyond any capture limit).
          chunk.size = chunk.size >> 59 ? std::numeric_limits<uint64_t>::max()
                                        : chunk.size * 16 + static_cast<uint64_t>(digit);
          ++i;
        }
        if (i < n) chunk.state = ChunkDecoder::State::SizeRest;
        break;
      }
      case ChunkDecoder::State::SizeRest: {
        const void* lf = std::memchr(data.data() + i, '\n', n - i);
        if (!lf) {
          i = n;
          break;
        }
        i = static_cast<size_t>(static_cast<const char*>(lf) - data.data()) + 1;
        if (chunk.size == 0) {
          chunk.state = ChunkDecoder::State::Last;
          return true;
        }
        if (chunk.size > room || slot.body.size() > room - chunk.size) {
          *resumeAt = i;
          *size = chunk.size;
          return false;
        }
        chunk.remaining = chunk.size;
        chunk.state = ChunkDecoder::State::Data;
        break;
      }
      case ChunkDecoder::State::Data: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk.remaining, n - i));
        slot.body.append(data.data() + i, take);
        i += take;
        chunk.remaining -= take;
        if (chunk.remaining == 0) chunk.state = ChunkDecoder::State::SizeStart;
        break;
      }
      case ChunkDecoder::State::Last:
        return true;
    }
  }
  return true;
}

// Makes room for `needed` bytes in one of the slot's strings, taking the
// budget for the new capacity first. Grows by doubling up to the capture
// limit. Gives false, changing nothing, when the budget cannot spare it.
bool EnsureCapacity(ResponseBuffer& slot, std::string& s, size_t needed) {
  if (needed <= s.capacity()) return true;
  const size_t other = (&s == &slot.body ? slot.header.capacity() : slot.body.capacity());
  const size_t limit = std::max<size_t>(needed, BufferCaptureLimit());
  size_t target = std::min(std::max(needed, 2 * s.capacity()), limit);
  if (!BufferReserve(slot, other + target)) {
    target = needed;
    if (!BufferReserve(slot, other + target)) return false;
  }
  s.reserve(target);
  // The allocator may have given a little more than asked.
  BufferReserve(slot, slot.header.capacity() + slot.body.capacity());
  return true;
}

// Ends the capture of a state: Free() gives the state up (the rest of the
// response then passes), else the acquisition ends with the holder.
class SlotHold {
 public:
  SlotHold(HTTP_FILTER_CONTEXT* pfc, ResponseBuffer* slot) : pfc_(pfc), slot_(slot) {}
  ~SlotHold() { BufferRelease(slot_); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  void Free() {
    BufferFreeOwned(pfc_);
    slot_ = nullptr;
  }

 private:
  HTTP_FILTER_CONTEXT* pfc_;
  ResponseBuffer* slot_;
};

enum class Verdict { Capture, Pass, Interim };

struct HeaderReading {
  Verdict verdict = Verdict::Pass;
  bool note = false;  // a pass worth counting and logging
  PassReason reason = PassReason::Type;
  std::string detail;
};

HeaderReading Reading(Verdict verdict) {
  HeaderReading reading;
  reading.verdict = verdict;
  return reading;
}

HeaderReading Passing(PassReason reason, std::string_view detail) {
  HeaderReading reading;
  reading.note = true;
  reading.reason = reason;
  reading.detail.assign(detail);
  return reading;
}

// Decides from a complete header block whether the response is captured,
// and notes what the capture needs to know about it.
HeaderReading ReadHeaderBlock(HTTP_FILTER_CONTEXT* pfc, ResponseBuffer& slot, std::string_view block) {
  // Status line "HTTP/x.y NNN ...": interim responses (1xx) come before the
  // real one; 204 and 304 never have a body to convert; a part of a page
  // (206) is no page.
  if (block.size() > 12 && block.substr(0, 5) == "HTTP/") {
    const size_t space = block.find(' ');
    if (space != std::string_view::npos && space + 3 < block.size()) {
      const int64_t status = ParseDecimal(block.substr(space + 1, 3));
      if (status >= 100 && status < 200 && status != 101) return Reading(Verdict::Interim);
      if (status == 101 || status == 204 || status == 304) return Reading(Verdict::Pass);
      if (status == 206) return Passing(PassReason::Partial, "206");
    }
  }

  std::string_view value;
  if (!FindHeaderValue(block, "Content-Type", &value)) return Passing(PassReason::Type, "no Content-Type");
  if (!(EqualsIgnoreCase(value, kWmlType) || EqualsIgnoreCase(value, kHtmlType))) {
    return Passing(PassReason::Type, value);
  }
  slot.coding = ContentCoding::Identity;
  if (FindHeaderValue(block, "Content-Encoding", &value) && !ParseContentCoding(value, &slot.coding)) {
    return Passing(PassReason::Encoding, value);
  }
  slot.chunked = false;
  if (FindHeaderValue(block, "Transfer-Encoding", &value) && !value.empty()) {
    if (!EqualsIgnoreCase(value, "chunked")) return Passing(PassReason::Encoding, value);
    slot.chunked = true;
  }
  // With chunked framing the length of the body is the framing's business.
  slot.hasContentLength = !slot.chunked && FindHeaderValue(block, "Content-Length", &value);
  slot.contentLength = slot.hasContentLength ? ParseDecimal(value) : 0;

  char method[kMethodSize];
  slot.headRequest = EqualsIgnoreCase(ReadVariable(pfc, "REQUEST_METHOD", method), "head");

  const uint64_t limit = BufferCaptureLimit();
  if (!slot.headRequest && slot.hasContentLength &&
      static_cast<uint64_t>(std::max<int64_t>(slot.contentLength, 0)) >
          limit - std::min<uint64_t>(limit, block.size())) {
    return Passing(PassReason::Size, "Content-Length " + Decimal(static_cast<uint64_t>(slot.contentLength)));
  }
  return Reading(Verdict::Capture);
}

// Adds Accept to the Vary line of the slot's header block.
void MergeVary(ResponseBuffer& slot) {
  std::string_view vary;
  const bool present = FindHeaderValue(slot.header, "Vary", &vary);
  std::string merged;
  if (VaryWithAccept(present ? vary : std::string_view(), &merged)) {
    SetHeaderValue(slot, "Vary", merged.c_str());
  }
}

// Answers the request with a short deck of the filter's own (503 when the
// budget is spent, 502 when the page cannot be decoded) and drops the rest
// of the response.
uint32_t AnswerWithErrorDeck(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, ResponseBuffer& slot,
                             PassReason reason, std::string_view detail) {
  const bool busy = reason == PassReason::Budget;
  const bool headRequest = slot.headRequest;
  BufferReset(slot);  // the memory goes back before anything else is made
  slot.flushed = 1;
  if (raw) raw->cbInData = 0;
  NoteUnconverted(pfc, reason, detail);
  try {
    char userAgent[kUserAgentSize];
    std::string deck;
    try {
      deck =
          g_converter.load()(busy ? kBusyPage : kBrokenPage, ReadVariable(pfc, "HTTP_USER_AGENT", userAgent));
    } catch (...) {
      deck = std::string(kDeckStart) + (busy ? kBusyCard : kBrokenCard);
    }
    std::string head = busy ? "HTTP/1.1 503 Service Unavailable\r\n" : "HTTP/1.1 502 Bad Gateway\r\n";
    head += "Content-Type: text/vnd.wap.wml\r\nContent-Length: " + Decimal(deck.size()) + "\r\n";
    if (busy) head += std::string("Retry-After: ") + kRetryAfterSeconds + "\r\n";
    head += "Cache-Control: no-store\r\nVary: Accept\r\nConnection: close\r\n\r\n";
    SendToClient(pfc, {head, headRequest ? std::string_view() : std::string_view(deck)});
  } catch (...) {
    // Not even that much memory: the client gets nothing and the server
    // closes the connection.
  }
  return SF_STATUS_REQ_FINISHED;
}

// Sends the whole response as the server gave it (the capture is complete
// but cannot be converted): the header block and the body, framed again as
// the block says.
void PassWhole(HTTP_FILTER_CONTEXT* pfc, ResponseBuffer& slot) {
  if (slot.chunked) {
    const std::string size = slot.body.empty() ? std::string() : ChunkSizeLine(slot.body.size());
    SendToClient(pfc, {slot.header, size, slot.body, slot.body.empty() ? "" : "\r\n", "0\r\n\r\n"});
  } else {
    SendToClient(pfc, {slot.header, slot.body});
  }
}

// The response is complete: decode, convert and send it, then let the
// memory go. Gives the status for the server.
uint32_t Finish(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, ResponseBuffer& slot, SlotHold& hold) {
  slot.flushed = 1;
  if (raw) raw->cbInData = 0;
  if (slot.coding != ContentCoding::Identity && !slot.body.empty() && !slot.headRequest) {
    const uint64_t limit = BufferCaptureLimit();
    const uint64_t held = slot.header.capacity() + slot.body.capacity();
    std::string decoded;
    const DecodeOutcome outcome =
        DecodeContent(slot.coding, slot.body, limit - std::min<uint64_t>(limit, slot.header.size()), decoded,
                      [&](uint64_t capacity) { return BufferReserve(slot, held + capacity); });
    switch (outcome) {
      case DecodeOutcome::Done:
        slot.body.swap(decoded);
        break;
      case DecodeOutcome::TooLarge:
        PassWhole(pfc, slot);
        NoteUnconverted(pfc, PassReason::Size, "decoded body over the capture limit");
        hold.Free();
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
      case DecodeOutcome::NoBudget:
        return AnswerWithErrorDeck(pfc, raw, slot, PassReason::Budget, "decoding");
      case DecodeOutcome::Broken:
        return AnswerWithErrorDeck(pfc, raw, slot, PassReason::Broken,
                                   slot.coding == ContentCoding::Gzip ? "gzip" : "deflate");
    }
  }
  const uint64_t working = slot.body.size() * kConversionMemoryFactor;
  if (!BufferReserveLoose(working)) {
    return AnswerWithErrorDeck(pfc, raw, slot, PassReason::Budget,
                               "conversion of " + Decimal(slot.body.size()) + " bytes");
  }
  DoFlashData(pfc, slot);
  BufferReleaseLoose(working);
  CountConverted();
  // What the response held goes back now; the state stays with the
  // connection, dropping whatever else the server sends of this response.
  BufferReset(slot);
  slot.flushed = 1;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// Collects one piece. Sets raw->cbInData to 0 for every piece it holds back
// or writes itself.
uint32_t Collect(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, ResponseBuffer& slot, SlotHold& hold,
                 std::string_view rest) {
  const uint64_t limit = BufferCaptureLimit();

  while (!slot.headerComplete) {
    if (slot.header.size() + rest.size() > limit) {
      // Too large to hold: what was held and this piece go out unchanged.
      SendToClient(pfc, {slot.header, rest});
      raw->cbInData = 0;
      NoteUnconverted(pfc, PassReason::Size, "header block");
      hold.Free();
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    if (!EnsureCapacity(slot, slot.header, slot.header.size() + rest.size())) {
      return AnswerWithErrorDeck(pfc, raw, slot, PassReason::Budget, "header block");
    }
    const size_t before = slot.header.size();
    slot.header.append(rest);
    BlankLine end;
    if (!FindBlankLine(slot.header, slot.headerScanFrom, &end)) {
      slot.headerScanFrom = slot.header.size() > 3 ? slot.header.size() - 3 : 0;
      raw->cbInData = 0;
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    // The blank line ends within this piece, so the bytes after it are the
    // tail of `rest`.
    rest.remove_prefix(end.after > before ? end.after - before : 0);
    // A CR that ends no line is read as a blank, as HTTP allows: the block
    // is read and rewritten line by line, and such a CR would make a line
    // that one reader takes as one and another as two.
    for (size_t i = 0; i + 1 < end.after; ++i) {
      if (slot.header[i] == '\r' && slot.header[i + 1] != '\n') slot.header[i] = ' ';
    }
    const std::string_view block(slot.header.data(), end.after);
    HeaderReading reading = ReadHeaderBlock(pfc, slot, block);
    switch (reading.verdict) {
      case Verdict::Pass:
        // The held bytes (this piece among them) go out as they came.
        SendToClient(pfc, {slot.header});
        raw->cbInData = 0;
        if (reading.note) NoteUnconverted(pfc, reading.reason, reading.detail);
        hold.Free();
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
      case Verdict::Interim:
        SendToClient(pfc, {block});
        slot.header.clear();
        slot.headerScanFrom = 0;
        continue;
      case Verdict::Capture:
        break;
    }
    slot.header.resize(end.cut);
    slot.header += "\r\n\r\n";
    // The piece that completed the block may have brought a large body.
    if (slot.header.capacity() > 2 * slot.header.size() + 4096) slot.header.shrink_to_fit();
    slot.headerComplete = true;
    // An announced length is held at once, so that the body never grows
    // piece by piece and a page the budget cannot hold is refused at once.
    if (slot.hasContentLength && !slot.headRequest && slot.contentLength > 0 &&
        !EnsureCapacity(slot, slot.body, static_cast<size_t>(slot.contentLength))) {
      return AnswerWithErrorDeck(pfc, raw, slot, PassReason::Budget,
                                 "Content-Length " + Decimal(static_cast<uint64_t>(slot.contentLength)));
    }
  }

  const uint64_t room = limit - std::min<uint64_t>(limit, slot.header.size());
  if (slot.chunked) {
    // At most the piece's own bytes arrive as chunk data.
    const size_t most = static_cast<size_t>(std::min<uint64_t>(slot.body.size() + rest.size(), room));
    if (!EnsureCapacity(slot, slot.body, most)) {
      return AnswerWithErrorDeck(pfc, raw, slot, PassReason::Budget, Decimal(most) + " bytes");
    }
    size_t resumeAt = 0;
    uint64_t size = 0;
    if (!DecodeChunks(slot, rest, room, &resumeAt, &size)) {
      // The next chunk does not fit. The response goes out unconverted: the
      // body so far as one chunk, then the server's own chunks from here on.
      const std::string heldSize = slot.body.empty() ? std::string() : ChunkSizeLine(slot.body.size());
      const std::string_view heldEnd = slot.body.empty() ? std::string_view() : "\r\n";
      const std::string nextSize = ChunkSizeLine(size);
      SendToClient(pfc, {slot.header, heldSize, slot.body, heldEnd, nextSize, rest.substr(resumeAt)});
      raw->cbInData = 0;
      NoteUnconverted(pfc, PassReason::Size, "chunked body over " + Decimal(room) + " bytes");
      hold.Free();
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
  } else {
    const std::string_view piece = rest;
    // Bytes beyond the announced length are no part of this response.
    if (slot.hasContentLength) {
      const int64_t missing = slot.contentLength - static_cast<int64_t>(slot.body.size());
      rest = rest.substr(
          0, static_cast<size_t>(std::clamp<int64_t>(missing, 0, static_cast<int64_t>(rest.size()))));
    }
    if (slot.body.size() + rest.size() > room) {
      SendToClient(pfc, {slot.header, slot.body, piece});
      raw->cbInData = 0;
      NoteUnconverted(pfc, PassReason::Size, "body over " + Decimal(room) + " bytes");
      hold.Free();
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    if (!EnsureCapacity(slot, slot.body, slot.body.size() + rest.size())) {
      return AnswerWithErrorDeck(pfc, raw, slot, PassReason::Budget,
                                 Decimal(slot.body.size() + rest.size()) + " bytes");
    }
    slot.body.append(rest);
  }

  raw->cbInData = 0;
  // A response is complete by its framing. Only one without any is taken to
  // end at its closing html or wml tag (outside comments), or when the
  // server says that every piece has come.
  bool complete;
  if (slot.headRequest) {
    complete = true;
  } else if (slot.chunked) {
    complete = slot.chunk.state == ChunkDecoder::State::Last;
  } else if (slot.hasContentLength) {
    complete = slot.contentLength <= static_cast<int64_t>(slot.body.size());
  } else {
    complete = slot.coding == ContentCoding::Identity && HasClosingTag(slot);
  }
  if (complete) return Finish(pfc, raw, slot, hold);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace

const char* GetHeaderValue(const ResponseBuffer& slot, const char* name, char* out, size_t outSize) {
  std::string_view value;
  if (!name || !FindHeaderValue(slot.header, name, &value)) return nullptr;
  if (!out || outSize == 0) return nullptr;
  const size_t length = std::min(value.size(), outSize - 1);
  std::memcpy(out, value.data(), length);
  out[length] = '\0';
  return out;
}

void SetHeaderValue(ResponseBuffer& slot, const char* name, const char* value) {
  std::string& header = slot.header;
  const std::string_view key(name);
  const size_t start = FindHeaderLine(header, key);
  if (start != std::string::npos) {
    size_t end = start;
    while (end < header.size() && !IsLineEnd(header[end])) ++end;
    if (value) {
      std::string line(key);
      line += ": ";
      line += value;
      header.replace(start, end - start, line);
    } else {
      if (end < header.size() && header[end] == '\r') ++end;
      if (end < header.size() && header[end] == '\n') ++end;
      header.erase(start, end - start);
    }
  } else if (value) {
    while (!header.empty() && static_cast<unsigned char>(header.back()) < 32) header.pop_back();
    header += "\r\n";
    header += key;
    header += ": ";
    header += value;
    header += "\r\n\r\n";
  }
}

namespace {

// Removes every line of the header `name` after its first: a block that
// names the length or the type twice would leave the client to guess.
void RemoveLaterLines(ResponseBuffer& slot, std::string_view name) {
  std::string& header = slot.header;
  const size_t first = FindHeaderLine(header, name);
  if (first == std::string::npos) return;
  for (;;) {
    const size_t start = FindHeaderLine(header, name, first);
    if (start == std::string::npos) return;
    size_t end = start;
    while (end < header.size() && !IsLineEnd(header[end])) ++end;
    if (end < header.size() && header[end] == '\r') ++end;
    if (end < header.size() && header[end] == '\n') ++end;
    header.erase(start, end - start);
  }
}

}  // namespace

bool VaryWithAccept(std::string_view vary, std::string* merged) {
  std::string_view rest = vary;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view token = TrimBlanks(rest.substr(0, comma));
    if (token == "*" || EqualsIgnoreCase(token, "accept")) return false;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  while (!vary.empty() && IsBlank(vary.back())) vary.remove_suffix(1);
  merged->assign(vary);
  if (!merged->empty()) *merged += ", ";
  *merged += "Accept";
  return true;
}

void CardloomConvert(ResponseBuffer& slot, const char* userAgent) {
  try {
    SetHeaderValue(slot, "Content-Type", kWmlType);
    if (slot.body.empty()) {
      DeckEngineReloadIfChanged();
      std::string_view length;
      if (FindHeaderValue(slot.header, "Content-Length", &length) &&
          ParseDecimal(length) > kMaxBodylessLength) {
        SetHeaderValue(slot, "Content-Length", Decimal(kMaxBodylessLength).c_str());
      }
      return;
    }
    std::string deck = g_converter.load()(slot.body, userAgent ? userAgent : "");
    slot.body.swap(deck);
    SetHeaderValue(slot, "Content-Length", Decimal(slot.body.size()).c_str());
  } catch (...) {
    // Nothing to report to: the response goes out as far as it got.
  }
}

void DoFlashData(HTTP_FILTER_CONTEXT* pfc, ResponseBuffer& slot) {
  slot.flushed = 1;
  // The body goes out decoded, in one piece with one length and one type,
  // and caches get no validator of the HTML.
  try {
    std::string_view ignored;
    for (const char* name : kHtmlOnlyHeaders) {
      while (FindHeaderValue(slot.header, name, &ignored)) SetHeaderValue(slot, name, nullptr);
    }
    RemoveLaterLines(slot, "Content-Length");
    RemoveLaterLines(slot, "Content-Type");
  } catch (...) {
  }

  char userAgent[kUserAgentSize];
  uint32_t size = sizeof userAgent;
  const bool known =
      pfc->GetServerVariable && pfc->GetServerVariable(pfc, "HTTP_USER_AGENT", userAgent, &size);
  userAgent[sizeof userAgent - 1] = '\0';
  CardloomConvert(slot, known ? userAgent : nullptr);

  // Whatever the conversion managed, the length sent must be the length of
  // the body sent (a HEAD response keeps the length it announces).
  // Caches learn that the answer depends on Accept.
  try {
    if (!slot.headRequest) SetHeaderValue(slot, "Content-Length", Decimal(slot.body.size()).c_str());
    MergeVary(slot);
  } catch (...) {
  }
  // Whichever lines went, the block ends with its blank line written whole.
  std::string& header = slot.header;
  while (!header.empty() && IsLineEnd(header.back())) header.pop_back();
  header += "\r\n\r\n";
  SendToClient(pfc, {slot.header, slot.body});
}

uint32_t OnSendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw) {
  if (!pfc || !raw) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  ResponseBuffer* slot = BufferAcquire(pfc);
  if (!slot) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  SlotHold hold(pfc, slot);
  if (slot->flushed || slot->expired) {
    raw->cbInData = 0;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  const std::string_view piece(static_cast<const char*>(raw->pvInData), raw->pvInData ? raw->cbInData : 0);
  try {
    return Collect(pfc, raw, *slot, hold, piece);
  } catch (...) {
    // Memory ran out while collecting: what was held is lost, so the client
    // gets the busy deck rather than a response without its start.
    return AnswerWithErrorDeck(pfc, raw, *slot, PassReason::Budget, "out of memory");
  }
}

uint32_t OnSendResponse(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_SEND_RESPONSE* response) {
  if (!pfc) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (response && response->GetHeader && response->SetHeader) {
    try {
      char vary[256];
      uint32_t size = sizeof vary;
      std::string large;
      std::string_view value;
      bool readable = true;
      if (response->GetHeader(pfc, "Vary:", vary, &size)) {
        vary[sizeof vary - 1] = '\0';
        value = vary;
      } else if (size > sizeof vary && size <= 64 * 1024) {
        large.assign(size, '\0');
        readable = response->GetHeader(pfc, "Vary:", large.data(), &size) != 0;
        value = std::string_view(large.c_str());
      } else {
        readable = size <= sizeof vary;  // absent; a longer value is left alone
      }
      std::string merged;
      if (readable && VaryWithAccept(value, &merged)) response->SetHeader(pfc, "Vary:", merged.c_str());
    } catch (...) {
    }
  }
  if (ResponseBuffer* slot = BufferAcquire(pfc)) {
    SlotHold hold(pfc, slot);
    BufferReset(*slot);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

uint32_t OnEndOfRequest(HTTP_FILTER_CONTEXT* pfc) {
  ResponseBuffer* slot = BufferAcquire(pfc);
  if (!slot) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  SlotHold hold(pfc, slot);
  if (slot->flushed || slot->expired) {
    BufferReset(*slot);
    slot->flushed = 1;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  try {
    if (!slot->headerComplete) {
      // The response ended inside its header block: it goes out as it came.
      SendToClient(pfc, {slot->header});
      hold.Free();
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    return Finish(pfc, nullptr, *slot, hold);
  } catch (...) {
    return AnswerWithErrorDeck(pfc, nullptr, *slot, PassReason::Budget, "out of memory");
  }
}

void SetDeckConverter(DeckConverter converter) {
  g_converter.store(converter ? converter : &DeckEngineConvert);
}
