// The stages of the image converter that do not need libgd, shared between
// its sources and open to the tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cardloom/images.h"

namespace cardloom::images {

// A grey picture, row by row, in grey levels on sRGB's scale from 0 for
// black to 1 for white.
struct GreyPlane {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<float> values;  // width * height, top row first
};

// The grey level (0 to 255) of a colour as a black-and-white photograph shows
// it: its luminance, with the weights of sRGB's primaries (0.2126 red, 0.7152
// green, 0.0722 blue) applied in linear light, put back on sRGB's scale,
// where equal steps look equal. alpha is libgd's, 0 opaque to 127 clear; a
// transparent colour is first laid on white in sRGB, as browsers do.
unsigned GreyLevel(unsigned red, unsigned green, unsigned blue, unsigned alpha);

// How many pixels of an image have each grey level.
using GreyHistogram = std::array<std::uint64_t, 256>;

// Whether an image with this histogram looks like a graphic (a logo, text,
// line art, an icon) rather than a photograph: most of its pixels are in a
// few grey levels.
bool LooksLikeGraphic(const GreyHistogram& histogram);

// The grey level that parts a graphic's background from what stands out on
// it: halfway between the background's level (the commonest) and the mean
// level of the pixels more than a little away from it. Levels above it are
// white; -1 makes every pixel white, 255 every pixel black, which is what an
// image with nothing standing out gets, by its background's side of the middle.
int PartingLevel(const GreyHistogram& histogram);

// Each pixel white when its level is above the parting level, black otherwise.
MonoBitmap ThresholdToMono(const GreyPlane& grey, int partingLevel);

// Dithers to one bit per pixel by Floyd-Steinberg error diffusion with a
// serpentine scan, so that the share of white pixels in an area matches its
// grey level. Pixels that are almost white or almost black are set as they
// are and neither take nor pass on error, so that backgrounds stay clean and
// line art and text stay crisp.
MonoBitmap DitherToMono(const GreyPlane& grey);

// The picture shown in place of an image that cannot be converted: a frame
// with a cross, 16 pixels square or smaller to fit maxWidth x maxHeight.
MonoBitmap MakePlaceholder(unsigned maxWidth, unsigned maxHeight);

}  // namespace cardloom::images
