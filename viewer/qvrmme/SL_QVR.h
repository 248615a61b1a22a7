#pragma once

// QVR file source: a reader thread that parses the recording, announces
// its streams and feeds its records into the URL's pre-decode buffers,
// answering play, pause, stop, seek and close by queue messages.

#include "SL.h"

// The QVR file source in the source layer's table.
extern const SL_TYPED_SOURCE SL_QVR_TYPED;
