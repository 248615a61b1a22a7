#pragma once

// MP4 file source: a reader thread that parses the file, describes its
// streams and feeds one video and one audio track, sample by sample, into
// the URL's pre-decode buffers, answering play, pause, stop, seek (targets
// in the time base of the samples: the file's start time + offset) and
// close by queue messages as the QVR file source does.

#include "SL.h"

// The MP4 file source in the source layer's table.
extern const SL_TYPED_SOURCE SL_MP4P_TYPED;
