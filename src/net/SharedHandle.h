// The engine's shared transfer handle, for the transfers in src/net only: no file outside it
// includes this.
#pragma once

#include "net/DownloadEngine.h"

namespace cvn {

// The shared handle (null when libcurl could not make it). Used by one transfer at a time: the
// configuration fetch and its signature on the main thread before the worker starts, then the
// package download on the worker.
CURL* SharedTransferHandle();

// The caches the shared handle keeps its connections in (null when libcurl could not make
// them); a package download's extra connections use them too. Worker thread.
CURLSH* SharedTransferCaches();

}  // namespace cvn
