#include "ResponseCapture.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "Xmldevice.h"
#include "cardloom.h"

namespace {

constexpr char kWmlType[] = "text/vnd.wap.wml";
constexpr char kHtmlType[] = "text/html";
// A response without body (HEAD) is told to be no longer than this.
constexpr int64_t kMaxBodylessLength = 1400;
constexpr size_t kUserAgentSize = 4096;
constexpr size_t kMethodSize = 256;
// Largest slice handed to WriteClient when writing from our own buffers.
constexpr size_t kWriteSlice = size_t{1} << 30;

std::string EngineConvert(std::string_view body, std::string_view userAgent) {
  return cardloom::Convert(body, userAgent, cardloom::Profile::Filter);
}

std::atomic<DeckConverter> g_converter{&EngineConvert};

inline unsigned char Lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

inline bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Where the header line `name` starts (the byte after its line feed), or
// npos. The status line has no line feed before it, so it never matches.
size_t FindHeaderLine(std::string_view block, std::string_view name) {
  size_t pos = 0;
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

// Writes the parts to the client as one response. The bytes go through
// memory from the server when it gives some; otherwise straight from the
// parts (the server's write is synchronous, so they need not outlive it).
bool SendToClient(HTTP_FILTER_CONTEXT* pfc, std::initializer_list<std::string_view> parts) {
  if (!pfc || !pfc->WriteClient) return false;
  uint64_t total = 0;
  for (std::string_view part : parts) total += part.size();
  if (total == 0) return true;
  if (pfc->AllocMem && total < std::numeric_limits<uint32_t>::max()) {
    char* memory = static_cast<char*>(pfc->AllocMem(pfc, static_cast<uint32_t>(total + 1), 0));
    if (memory) {
      char* out = memory;
      for (std::string_view part : parts) {
        if (!part.empty()) std::memcpy(out, part.data(), part.size());
        out += part.size();
      }
      *out = '\0';
      uint32_t length = static_cast<uint32_t>(total);
      return pfc->WriteClient(pfc, memory, &length, 0) != 0;
    }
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

bool HasClosingTag(ResponseBuffer& slot) {
  const std::string& body = slot.body;
  size_t pos = slot.tagScanFrom;
  // A tag cut by the end of the body is found next time: resume 6 bytes back.
  slot.tagScanFrom = body.size() > 6 ? body.size() - 6 : 0;
  while (pos < body.size()) {
    const void* lt = std::memchr(body.data() + pos, '<', body.size() - pos);
    if (!lt) return false;
    const size_t i = static_cast<size_t>(static_cast<const char*>(lt) - body.data());
    std::string_view rest(body.data() + i, body.size() - i);
    if ((rest.size() >= 7 && EqualsIgnoreCase(rest.substr(0, 7), "</html>")) ||
        (rest.size() >= 6 && EqualsIgnoreCase(rest.substr(0, 6), "</wml>"))) {
      return true;
    }
    pos = i + 1;
  }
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

enum class Verdict { Capture, Pass, Interim };

// Decides from a complete header block whether the response is captured,
// and notes what the capture needs to know about it.
Verdict ReadHeaderBlock(HTTP_FILTER_CONTEXT* pfc, ResponseBuffer& slot, std::string_view block) {
  // Status line "HTTP/x.y NNN ...": interim responses (1xx) come before the
  // real one; 204 and 304 never have a body to convert.
  if (block.size() > 12 && block.substr(0, 5) == "HTTP/") {
    const size_t space = block.find(' ');
    if (space != std::string_view::npos && space + 3 < block.size()) {
      const int64_t status = ParseDecimal(block.substr(space + 1, 3));
      if (status >= 100 && status < 200 && status != 101) return Verdict::Interim;
      if (status == 101 || status == 204 || status == 304) return Verdict::Pass;
    }
  }

  std::string_view value;
  if (!FindHeaderValue(block, "Content-Type", &value) ||
      !(EqualsIgnoreCase(value, kWmlType) || EqualsIgnoreCase(value, kHtmlType))) {
    return Verdict::Pass;
  }
  // A compressed body is no markup the engine could read.
  if (FindHeaderValue(block, "Content-Encoding", &value) && !value.empty() &&
      !EqualsIgnoreCase(value, "identity")) {
    return Verdict::Pass;
  }
  slot.chunked = false;
  if (FindHeaderValue(block, "Transfer-Encoding", &value) && !value.empty()) {
    if (!EqualsIgnoreCase(value, "chunked")) return Verdict::Pass;
    slot.chunked = true;
  }
  // With chunked framing the length of the body is the framing's business.
  slot.hasContentLength = !slot.chunked && FindHeaderValue(block, "Content-Length", &value);
  slot.contentLength = slot.hasContentLength ? ParseDecimal(value) : 0;

  slot.headRequest = false;
  if (pfc->GetServerVariable) {
    char method[kMethodSize];
    uint32_t size = sizeof method;
    if (pfc->GetServerVariable(pfc, "REQUEST_METHOD", method, &size)) {
      method[sizeof method - 1] = '\0';
      slot.headRequest = EqualsIgnoreCase(method, "head");
    }
  }
  return Verdict::Capture;
}

// Ends the capture of a slot: the slot is freed, and the acquisition with it.
class SlotHold {
 public:
  explicit SlotHold(int index) : index_(index) {}
  ~SlotHold() {
    if (index_ >= 0) BufferRelease(index_);
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  void Free() {
    BufferFree(index_, true);
    index_ = -1;
  }

 private:
  int index_;
};

// Collects one piece. Sets raw->cbInData to 0 for every piece it holds back
// or writes itself.
void Collect(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, ResponseBuffer& slot, SlotHold& hold,
             std::string_view rest) {
  const uint64_t limit = BufferCaptureLimit();

  while (!slot.headerComplete) {
    if (slot.header.size() + rest.size() > limit) {
      // Too large to hold: what was held and this piece go out unchanged.
      SendToClient(pfc, {slot.header, rest});
      raw->cbInData = 0;
      hold.Free();
      return;
    }
    const size_t before = slot.header.size();
    slot.header.append(rest);
    BlankLine end;
    if (!FindBlankLine(slot.header, slot.headerScanFrom, &end)) {
      slot.headerScanFrom = slot.header.size() > 3 ? slot.header.size() - 3 : 0;
      raw->cbInData = 0;
      return;
    }
    // The blank line ends within this piece, so the bytes after it are the
    // tail of `rest`.
    rest.remove_prefix(end.after > before ? end.after - before : 0);
    const std::string_view block(slot.header.data(), end.after);
    switch (ReadHeaderBlock(pfc, slot, block)) {
      case Verdict::Pass:
        SendToClient(pfc, {slot.header});
        raw->cbInData = 0;
        hold.Free();
        return;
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
    // An announced length saves growing the body piece by piece (up to what
    // the slot may hold at all).
    if (slot.hasContentLength && !slot.headRequest && slot.contentLength > 0) {
      slot.body.reserve(
          static_cast<size_t>(std::min<int64_t>(slot.contentLength, static_cast<int64_t>(limit))));
    }
  }

  const uint64_t room = limit - std::min<uint64_t>(limit, slot.header.size());
  if (slot.chunked) {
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
      hold.Free();
      return;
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
      hold.Free();
      return;
    }
    slot.body.append(rest);
  }

  raw->cbInData = 0;
  bool complete;
  if (slot.headRequest) {
    complete = true;
  } else if (slot.chunked) {
    complete = slot.chunk.state == ChunkDecoder::State::Last || HasClosingTag(slot);
  } else if (slot.hasContentLength) {
    complete = slot.contentLength <= static_cast<int64_t>(slot.body.size());
  } else {
    complete = HasClosingTag(slot);
  }
  if (complete) DoFlashData(pfc, slot);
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

void CardloomConvert(ResponseBuffer& slot, const char* userAgent) {
  try {
    SetHeaderValue(slot, "Content-Type", kWmlType);
    if (slot.body.empty()) {
      ReloadDeviceProfilesIfChanged();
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
  // The body goes out in one piece with a length, never chunked.
  std::string_view ignored;
  while (FindHeaderValue(slot.header, "Transfer-Encoding", &ignored)) {
    SetHeaderValue(slot, "Transfer-Encoding", nullptr);
  }

  char userAgent[kUserAgentSize];
  uint32_t size = sizeof userAgent;
  const bool known =
      pfc->GetServerVariable && pfc->GetServerVariable(pfc, "HTTP_USER_AGENT", userAgent, &size);
  userAgent[sizeof userAgent - 1] = '\0';
  CardloomConvert(slot, known ? userAgent : nullptr);

  // Whatever the conversion managed, the length sent must be the length of
  // the body sent (a HEAD response keeps the length it announces).
  if (!slot.headRequest) {
    try {
      SetHeaderValue(slot, "Content-Length", Decimal(slot.body.size()).c_str());
    } catch (...) {
    }
  }
  SendToClient(pfc, {slot.header, slot.body});

  // A flushed slot only drops data from now on; its buffers are not needed.
  std::string().swap(slot.body);
  std::string().swap(slot.header);
}

uint32_t OnSendRawData(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw) {
  if (!pfc || !raw) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const int index = BufferAcquire(pfc);
  if (index < 0) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  SlotHold hold(index);
  ResponseBuffer& slot = BufferSlot(index);
  if (slot.flushed) {
    raw->cbInData = 0;
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  const std::string_view piece(static_cast<const char*>(raw->pvInData), raw->pvInData ? raw->cbInData : 0);
  const uint32_t pieceLength = raw->cbInData;
  try {
    Collect(pfc, raw, slot, hold, piece);
  } catch (...) {
    // Memory for collecting ran out: give the slot up; this piece and the
    // rest of the response pass as the server sends them.
    raw->cbInData = pieceLength;
    hold.Free();
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

void SetDeckConverter(DeckConverter converter) {
  g_converter.store(converter ? converter : &EngineConvert);
}
