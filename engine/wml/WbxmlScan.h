// Finding the next byte that text scanning must look at, eight bytes at a
// time: the WBXML encoder's and deck reader's inner loops. Internals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cardloom::wbxml {

constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Bytes of `word` below `n` (n <= 0x80); bytes from 0x80 up never count.
inline uint64_t BytesBelow(uint64_t word, uint8_t n) {
  return (word - kLowBits * n) & ~word & kHighBits;
}

// Bytes of `word` equal to `c`.
inline uint64_t BytesEqual(uint64_t word, uint8_t c) {
  return BytesBelow(word ^ (kLowBits * c), 1);
}

// The first position from `from` on whose byte is below `below` or equal
// to one of `stops` (up to four bytes, 0 for unused), or `size`. Whole
// words are tested first; the lowest flagged byte of a word is always a
// true one, as a false flag can only follow a true one.
inline size_t ScanTo(const unsigned char* data, size_t from, size_t size, uint8_t below, uint8_t stop1,
                     uint8_t stop2, uint8_t stop3 = 0, uint8_t stop4 = 0) {
  size_t i = from;
  while (i + 8 <= size) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    uint64_t flags = BytesBelow(word, below) | BytesEqual(word, stop1) | BytesEqual(word, stop2);
    if (stop3) flags |= BytesEqual(word, stop3);
    if (stop4) flags |= BytesEqual(word, stop4);
    if (flags) return i + static_cast<size_t>(__builtin_ctzll(flags)) / 8;
    i += 8;
  }
  while (i < size) {
    unsigned char c = data[i];
    if (c < below || c == stop1 || c == stop2 || (stop3 && c == stop3) || (stop4 && c == stop4)) return i;
    ++i;
  }
  return size;
}

}  // namespace cardloom::wbxml
