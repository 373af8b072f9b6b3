// Grey to black and white: sRGB decoding, fitting a size, and error diffusion.
#include <algorithm>
#include <array>
#include <cmath>

#include "ImageStages.h"

namespace cardloom::images {
namespace {

// At or above this light a pixel is white, at or below the other black, with
// no error taken or given: about sRGB 248 and 17 of 255 (the darkest step
// above black once light is held in 8 bits). JPEG noise on a white background
// or in a black area and the faint edge of a line then leave no stray dots.
constexpr float kSnapWhite = 0.93f;
constexpr float kSnapBlack = 0.004f;

std::array<float, 256> MakeSrgbTable() {
  std::array<float, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    const double c = i / 255.0;
    table[i] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return table;
}

unsigned RoundedRatio(std::uint64_t value, std::uint64_t numerator, std::uint64_t denominator) {
  return static_cast<unsigned>(
      std::max<std::uint64_t>(1, (value * numerator + denominator / 2) / denominator));
}

}  // namespace

float SrgbToLinear(unsigned component) {
  static const std::array<float, 256> table = MakeSrgbTable();
  return table[std::min(component, 255u)];
}

FitSize FitWithin(unsigned width, unsigned height, unsigned maxWidth, unsigned maxHeight) {
  const bool tooWide = maxWidth != 0 && width > maxWidth;
  const bool tooTall = maxHeight != 0 && height > maxHeight;
  if (!tooWide && !tooTall) return {width, height};
  // The side whose limit shrinks the image more decides the scale.
  const bool byWidth =
      tooWide && (!tooTall || std::uint64_t{maxWidth} * height <= std::uint64_t{maxHeight} * width);
  if (byWidth) return {maxWidth, RoundedRatio(height, maxWidth, width)};
  return {RoundedRatio(width, maxHeight, height), maxHeight};
}

MonoBitmap DitherToMono(const LinearGrey& grey) {
  MonoBitmap out;
  out.width = grey.width;
  out.height = grey.height;
  const std::size_t rowBytes = out.RowBytes();
  out.bits.assign(rowBytes * grey.height, 0);
  // Error carried into this row and the next, with a guard cell at each end
  // so that the neighbours of the first and last pixel need no test.
  std::vector<float> thisRow(std::size_t{grey.width} + 2, 0.0f), nextRow(thisRow.size(), 0.0f);
  for (unsigned y = 0; y < grey.height; ++y) {
    const bool leftToRight = y % 2 == 0;
    const std::ptrdiff_t step = leftToRight ? 1 : -1;
    std::fill(nextRow.begin(), nextRow.end(), 0.0f);
    const float* row = grey.values.data() + std::size_t{y} * grey.width;
    std::uint8_t* bits = out.bits.data() + y * rowBytes;
    for (unsigned i = 0; i < grey.width; ++i) {
      const unsigned x = leftToRight ? i : grey.width - 1 - i;
      const std::ptrdiff_t cell = std::ptrdiff_t{x} + 1;
      const float light = row[x];
      bool white;
      if (light >= kSnapWhite) {
        white = true;
      } else if (light <= kSnapBlack) {
        white = false;
      } else {
        const float wanted = light + thisRow[cell];
        white = wanted >= 0.5f;
        const float error = wanted - (white ? 1.0f : 0.0f);
        thisRow[cell + step] += error * (7.0f / 16);
        nextRow[cell - step] += error * (3.0f / 16);
        nextRow[cell] += error * (5.0f / 16);
        nextRow[cell + step] += error * (1.0f / 16);
      }
      if (white) bits[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
    std::swap(thisRow, nextRow);
  }
  return out;
}

}  // namespace cardloom::images
