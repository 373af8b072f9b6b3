// From colour to black and white: grey levels, the test for graphics, and the
// two renderings, threshold and error diffusion.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "ImageStages.h"

namespace cardloom::images {
namespace {

// A graphic has at least this share of its pixels in its eight most common grey levels.
constexpr double kGraphicShare = 0.8;
constexpr std::size_t kGraphicLevels = 8;

// A graphic's pixel stands out from its background when their levels are
// further apart than this: anti-aliasing next to the background and JPEG
// noise in it do not.
constexpr int kStandsOut = 32;

// At or above this level a pixel is white, at or below the other black, with
// no error taken or given: 247 and 8 of 255. JPEG noise on a white background
// or in a black area and the faint edge of a line then leave no stray dots.
constexpr float kSnapWhite = 247.0f / 255;
constexpr float kSnapBlack = 8.0f / 255;

// Luminance from sRGB: linear light of each 8-bit level.
struct ToLinearTable {
  std::array<float, 256> light{};
  ToLinearTable() {
    for (unsigned i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      light[i] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
  }
};

// And back: the 8-bit sRGB level of linear light, in steps fine enough that
// the steepest part of the curve, near black, loses no level.
struct ToSrgbTable {
  static constexpr unsigned kSteps = 16384;
  std::array<std::uint8_t, kSteps + 1> level{};
  ToSrgbTable() {
    for (unsigned i = 0; i <= kSteps; ++i) {
      const double light = static_cast<double>(i) / kSteps;
      const double c = light <= 0.0031308 ? light * 12.92 : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
      level[i] = static_cast<std::uint8_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255));
    }
  }
};

}  // namespace

unsigned GreyLevel(unsigned red, unsigned green, unsigned blue, unsigned alpha) {
  static const ToLinearTable toLinear;
  static const ToSrgbTable toSrgb;
  if (alpha != 0) {
    const float cover = static_cast<float>(127 - std::min(alpha, 127u)) / 127;
    const auto onWhite = [cover](unsigned component) {
      return static_cast<unsigned>(static_cast<float>(component) * cover + 255.0f * (1.0f - cover) + 0.5f);
    };
    red = onWhite(red);
    green = onWhite(green);
    blue = onWhite(blue);
  }
  red = std::min(red, 255u);
  green = std::min(green, 255u);
  blue = std::min(blue, 255u);
  if (red == green && green == blue) return red;
  const float light =
      0.2126f * toLinear.light[red] + 0.7152f * toLinear.light[green] + 0.0722f * toLinear.light[blue];
  // Rounded by adding a half: the values are never negative.
  return toSrgb.level[static_cast<std::size_t>(std::clamp(light, 0.0f, 1.0f) * ToSrgbTable::kSteps + 0.5f)];
}

bool LooksLikeGraphic(const GreyHistogram& histogram) {
  GreyHistogram counts = histogram;
  std::nth_element(counts.begin(), counts.begin() + kGraphicLevels, counts.end(), std::greater<>());
  std::uint64_t total = 0, top = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    total += counts[i];
    if (i < kGraphicLevels) top += counts[i];
  }
  return total != 0 && static_cast<double>(top) >= kGraphicShare * static_cast<double>(total);
}

int PartingLevel(const GreyHistogram& histogram) {
  const int background =
      static_cast<int>(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
  double count = 0, levelSum = 0;
  for (int level = 0; level < 256; ++level) {
    if (std::abs(level - background) <= kStandsOut) continue;
    count += static_cast<double>(histogram[level]);
    levelSum += static_cast<double>(histogram[level]) * level;
  }
  if (count == 0) return background >= 128 ? -1 : 255;
  return static_cast<int>(std::floor((background + levelSum / count) / 2));
}

MonoBitmap ThresholdToMono(const GreyPlane& grey, int partingLevel) {
  MonoBitmap out;
  out.width = grey.width;
  out.height = grey.height;
  const std::size_t rowBytes = out.RowBytes();
  out.bits.assign(rowBytes * grey.height, 0);
  // Levels are held as level / 255; compare half a level above the parting one.
  const float parting = (static_cast<float>(partingLevel) + 0.5f) / 255;
  for (unsigned y = 0; y < grey.height; ++y) {
    const float* row = grey.values.data() + std::size_t{y} * grey.width;
    std::uint8_t* bits = out.bits.data() + y * rowBytes;
    for (unsigned x = 0; x < grey.width; ++x) {
      if (row[x] > parting) bits[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
  }
  return out;
}

MonoBitmap DitherToMono(const GreyPlane& grey) {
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
      const float level = row[x];
      bool white;
      if (level >= kSnapWhite) {
        white = true;
      } else if (level <= kSnapBlack) {
        white = false;
      } else {
        const float wanted = level + thisRow[cell];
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
