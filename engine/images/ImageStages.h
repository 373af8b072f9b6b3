// The stages of the image converter that do not need libgd, shared between
// its sources and open to the tests.
#pragma once

#include <vector>

#include <cardloom/images.h>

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

// Dithers to one bit per pixel by Floyd-Steinberg error diffusion with a
// serpentine scan, so that the share of white pixels in an area matches its
// grey level. Pixels that are almost white or almost black are set as they
// are and neither take nor pass on error, so that backgrounds stay clean and
// line art and text stay crisp.
MonoBitmap DitherToMono(const GreyPlane& grey);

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
