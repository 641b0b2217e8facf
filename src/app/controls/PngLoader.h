// Loads the launcher's PNG pictures (resources of type "PNG") into 32-bit images.
#pragma once

#include "platform/image.h"

namespace cvn {

// Fills `image` with PNG resource `id` of the module. A picture with alpha comes out with each
// colour byte c replaced by c * a / 255 (integer division) for its alpha a, ready for
// source-over blending; a picture without alpha stays as decoded, with hasAlpha false.
// Returns false (image empty) when the resource does not exist, and true otherwise, also when
// the bytes cannot be decoded (image empty then). Whatever `image` held before is dropped.
bool LoadPngResource(gfx::Image& image, int id);

// The premultiplication step on its own: every pixel's blue, green and red become c * a / 255,
// truncated; alpha stays.
void PremultiplyAlpha(gfx::Image& image);

}  // namespace cvn
