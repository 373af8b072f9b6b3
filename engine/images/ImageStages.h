// The stages of the image converter that do not need libgd, shared between
// its sources and open to the tests.
#pragma once

#include <vector>

#include <cardloom/images.h>

namespace cardloom::images {

// A grey picture in linear light, row by row, 0 for black and 1 for white.
struct LinearGrey {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<float> values;  // width * height, top row first
};

// Linear light (0 to 1) of an sRGB component (0 to 255).
float SrgbToLinear(unsigned component);

// Dithers to one bit per pixel by Floyd-Steinberg error diffusion with a
// serpentine scan, so that the share of white pixels in an area matches its
// light. Pixels that are already almost white or almost black are set as they
// are and neither take nor pass on error, so that backgrounds stay clean and
// line art and text stay crisp.
MonoBitmap DitherToMono(const LinearGrey& grey);

// The size that fits width x height into maxWidth x maxHeight (zero: no limit
// on that side), keeping the aspect ratio, rounding to whole pixels, at least
// one pixel a side, and never larger than width x height.
struct FitSize {
  unsigned width;
  unsigned height;
};
FitSize FitWithin(unsigned width, unsigned height, unsigned maxWidth, unsigned maxHeight);

// The picture shown in place of an image that cannot be converted: a frame
// with a cross, 16 pixels square or smaller to fit maxWidth x maxHeight.
MonoBitmap MakePlaceholder(unsigned maxWidth, unsigned maxHeight);

}  // namespace cardloom::images
