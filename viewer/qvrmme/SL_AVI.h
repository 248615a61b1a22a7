#pragma once

// AVI file source: a reader thread that parses an AVI file the engine
// wrote, announces its streams and feeds the movi chunks in file order into
// the URL's pre-decode buffers (video without the parameter sets each chunk
// carries), answering play, pause, stop, seek and close by queue messages.

#include "SL.h"

// The AVI file source in the source layer's table.
extern const SL_TYPED_SOURCE SL_AVI_TYPED;
