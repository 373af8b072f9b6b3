/*
 * Turns a Content-Encoding value into a ContentCoding, and decodes a body of that coding into a
 * string with zlib. DecodeContentWith copies an identity body as it is. For gzip and deflate it
 * runs an Inflater, whose destructor ends the zlib stream on every return path. The output grows
 * in steps, and the caller's grow callback is asked before each step so that it can account for
 * the memory. Output is bounded by `most`, and refusals, zlib errors and cut-short input come back
 * as distinct DecodeOutcome values.
 */
#include "ContentDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "AsciiText.h"

namespace {

// A zlib stream starts with a header whose first byte names deflate with a
// window of at most 32 KiB and whose two bytes are a multiple of 31.
bool HasZlibHeader(std::string_view in) {
  if (in.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(in[0]);
  const auto b1 = static_cast<unsigned char>(in[1]);
  return (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
}

class Inflater {
 public:
  explicit Inflater(int windowBits) { ok_ = inflateInit2(&stream_, windowBits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// The first step of output room; it doubles from there.
constexpr uint64_t kFirstRoom = 64 * 1024;

}  // namespace

bool ParseContentCoding(std::string_view value, ContentCoding* coding) {
  value = TrimBlanks(value);
  // A missing or blank value counts as identity, so the body is taken as it stands.
  if (value.empty() || EqualsIgnoreCase(value, "identity")) {
    *coding = ContentCoding::Identity;
  } else if (EqualsIgnoreCase(value, "gzip") || EqualsIgnoreCase(value, "x-gzip")) {
    *coding = ContentCoding::Gzip;
  } else if (EqualsIgnoreCase(value, "deflate")) {
    *coding = ContentCoding::Deflate;
  } else {
    return false;
  }
  return true;
}

DecodeOutcome DecodeContentWith(ContentCoding coding, std::string_view in, uint64_t most, std::string& out,
                                bool (*grow)(void* context, uint64_t capacity), void* context) {
  out.clear();
  if (coding == ContentCoding::Identity) {
    if (in.size() > most) return DecodeOutcome::TooLarge;
    // Identity still asks grow for the whole size, so copied bodies are accounted like decoded
    // ones.
    if (!grow(context, in.size())) return DecodeOutcome::NoBudget;
    out.assign(in);
    return DecodeOutcome::Done;
  }
  // Adding 16 to the window bits makes zlib expect a gzip wrapper. Deflate is read as zlib-wrapped
  // (15) when the header checks out, else as raw deflate (-15).
  const int windowBits = coding == ContentCoding::Gzip ? 15 + 16 : (HasZlibHeader(in) ? 15 : -15);
  Inflater inflater(windowBits);
  // A failed init is reported as NoBudget, the same as a refused grow.
  if (!inflater.ok()) return DecodeOutcome::NoBudget;
  z_stream& z = inflater.stream();
  size_t used = 0;  // bytes of `in` consumed
  size_t filled = 0;
  bool ended = false;
  while (true) {
    if (filled == out.size()) {
      if (out.size() >= most) return DecodeOutcome::TooLarge;
      // Room is the larger of 64 KiB and the current size, capped by what is left under `most`.
      // With `most` 100000 the steps are 65536 and then 34464; a full 100000-byte buffer then
      // gives TooLarge.
      const uint64_t room = std::min<uint64_t>(std::max<uint64_t>(kFirstRoom, out.size()), most - out.size());
      if (!grow(context, out.size() + room)) return DecodeOutcome::NoBudget;
      out.resize(out.size() + room);
    }
    // zlib counts in uInt, so each pass is capped at its maximum and longer input or output takes
    // further passes.
    const size_t inChunk = std::min<size_t>(in.size() - used, std::numeric_limits<uInt>::max());
    const size_t outChunk = std::min<size_t>(out.size() - filled, std::numeric_limits<uInt>::max());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + used));
    z.avail_in = static_cast<uInt>(inChunk);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + filled);
    z.avail_out = static_cast<uInt>(outChunk);
    const int rc = inflate(&z, Z_NO_FLUSH);
    used += inChunk - z.avail_in;
    filled += outChunk - z.avail_out;
    if (rc == Z_STREAM_END) {
      ended = true;
      // Another gzip member may follow; anything else after the end is
      // ignored, as browsers do.
      if (coding == ContentCoding::Gzip && in.size() - used >= 2 &&
          static_cast<unsigned char>(in[used]) == 0x1f && static_cast<unsigned char>(in[used + 1]) == 0x8b &&
          inflateReset(&z) == Z_OK) {
        ended = false;
        continue;
      }
      break;
    }
    // Z_BUF_ERROR with output room left means zlib ran out of input, so the body was cut short.
    // With no room left, the loop grows `out` instead.
    if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // the input ran out before the end
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return rc == Z_MEM_ERROR ? DecodeOutcome::NoBudget : DecodeOutcome::Broken;
  }
  // Drops the unused room, so `out` holds decoded bytes only.
  out.resize(filled);
  return ended ? DecodeOutcome::Done : DecodeOutcome::Broken;
}
