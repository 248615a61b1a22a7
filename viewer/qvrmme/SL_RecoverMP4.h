#pragma once

// In-place repair of an MP4 recording a power loss left without its moov
// box. Every sample is also described outside the sample tables: by the
// recorder's `qvme` table of 16-byte entries (inside `qvrc`), or, in the
// engine's own recordings (`qvrh`), by a 16-byte recovery header before each
// sample in mdat. The repair walks those descriptions up to the first one
// that cannot be trusted, writes a moov right behind the last good sample,
// covers the rest of the file with a "free" box and patches the mdat size.
// The result comes back once as acknowledgement 22.

#include <atomic>
#include <cstdint>

#include "QVRMME_Types.h"

// Starts the repair as the engine's MP4-repair worker (acknowledgement 22).
uint32_t SL_RecoverMP4_Open(QVRMME_CTX* engine, const char* path);
uint32_t SL_RecoverMP4_Close(QVRMME_CTX* engine);

// The repair itself, on the calling thread. A stop request seen during the
// walk leaves the file untouched (4). Returns the acknowledgement's result:
// 0 repaired; 4 too short, stopped or no good sample; 5 no memory; 19 not
// repairable; 20 already playable (untouched); else the file's code.
uint32_t MP4_RepairFile(const char* path, const std::atomic<bool>* stop);
// The same for a file that cannot grow (a recording cut by a full file
// system or a file-size limit): the moov and the filler behind it take the
// place of the last samples, no more of them than the moov of the samples
// kept needs, and the file keeps its size. *lastKeptMs (when given) gets
// the latest kept sample's time, ms after the file's first sample.
uint32_t MP4_RepairFileWithinSize(const char* path, uint32_t* lastKeptMs);
