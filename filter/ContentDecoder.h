// Decoding of a compressed response body (Content-Encoding gzip or deflate)
// with zlib, bounded in size, so that a page an origin compressed although
// it was not asked to can still be converted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Bufferhandler.h"

// The content coding a Content-Encoding value names: Identity for none,
// "identity" or an empty value; Gzip for "gzip" or "x-gzip"; Deflate for
// "deflate" (zlib-wrapped, or raw as some servers send it). Gives false for
// anything else, a list of codings included.
bool ParseContentCoding(std::string_view value, ContentCoding* coding);

enum class DecodeOutcome {
  Done,      // `out` holds the whole decoded body
  TooLarge,  // the decoded body would exceed `most` bytes
  NoBudget,  // `grow` refused more memory
  Broken,    // not a valid stream of that coding, or cut short
};

// Decodes `in` into `out` (emptied first). Before `out` grows past its
// capacity, `grow(newCapacity)` is asked and may refuse. Concatenated gzip
// members are decoded one after another; bytes after the end of the last
// stream are ignored.
template <class Grow>
DecodeOutcome DecodeContent(ContentCoding coding, std::string_view in, uint64_t most, std::string& out,
                            Grow grow);

// The type-erased worker behind DecodeContent.
DecodeOutcome DecodeContentWith(ContentCoding coding, std::string_view in, uint64_t most, std::string& out,
                                bool (*grow)(void* context, uint64_t capacity), void* context);

template <class Grow>
DecodeOutcome DecodeContent(ContentCoding coding, std::string_view in, uint64_t most, std::string& out,
                            Grow grow) {
  return DecodeContentWith(
      coding, in, most, out, [](void* c, uint64_t capacity) { return (*static_cast<Grow*>(c))(capacity); },
      &grow);
}
