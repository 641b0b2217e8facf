// Loads the launcher's PNG pictures (resources of type "PNG") into 32-bit images.
#pragma once

#include "platform/image.h"

namespace cvn {

// Fills `image` with PNG resource `id` of the module. A picture with alpha comes out with each
// colour byte c replaced by c * a / 255 (integer division) for its alpha a, ready for
// source-over blending; a picture without alpha stays as decoded, with hasAlpha false.
// Returns false (image empty) when the resource does not exist, and true otherwise, also when
// the bytes cannot be decoded (image empty then). Whatever `image` held before is dropped.
// A picture decoded ahead (LoadPngResourceAhead) is taken instead of decoding it again.
bool LoadPngResource(gfx::Image& image, int id);

// Starts decoding PNG resource `id` as LoadPngResource does, on a thread of its own, so that the
// picture is ready (or nearly) when the window asks for it: the background, a window-sized
// picture, takes a good part of the window's own start to decode. The resource is found on the
// calling thread (a damaged one is met there, as on every first read). The next LoadPngResource
// of `id` waits for the thread and takes the picture; a later one decodes again. Main thread.
void LoadPngResourceAhead(int id);

// The premultiplication step on its own: every pixel's blue, green and red become c * a / 255,
// truncated; alpha stays.
void PremultiplyAlpha(gfx::Image& image);

}  // namespace cvn
