// libFuzzer target for the MP4 parser and the sample walk: open, stream
// description, decoder configurations, a walk over the first samples of
// every track and seeks at a few targets, on bytes held in memory.

#include <cstddef>
#include <cstdint>

#include "MP4_SampleWalk.h"

namespace {

// Takes up to samplesPerTrack samples from each track, and relies on MP4P_AddAllTrakState having
// filled the walk.
void WalkTracks(const MP4_PARSE_RESULT& parse, MP4_WALK& walk, uint32_t samplesPerTrack)
{
    for (const auto& track : parse.tracks) {
        const uint32_t id = track->tkhd.trackId;
        uint32_t count = 0;
        if (MP4P_GetTotalSampleCount(&walk, id, &count) != QM_ERR_OK) continue;
        MP4_SAMPLE sample;
        // The sample carries the position from call to call, so the walk ends once its number
        // reaches count, without asking for one past the last.
        for (uint32_t i = 0; i < samplesPerTrack && sample.number < count; ++i)
            if (MP4P_GetNextSample(&walk, &sample, id) != QM_ERR_OK) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QVR_MEMORY_INPUT input(data, size);
    MP4_PARSE_RESULT parse;
    if (MP4P_Open(&input, &parse) == QM_ERR_OK) {
        QVRMME_URL_INFO info{};
        MP4P_GetURLInfo(&parse, &info);
        QM_FreeURLInfo(&info);
        for (const auto& track : parse.tracks) {
            // Return codes are ignored here: a track that fails one query still goes through the
            // others, and its stream info is freed in the same pass.
            QVRMME_STREAM_INFO* stream = QM_NewStreamInfo();
            uint32_t kind = 0, bitrate = 0;
            uint8_t nal = 0;
            MP4P_GetConfigString(&parse, track->tkhd.trackId, stream, &kind);
            MP4P_GetBitrate(&parse, track->tkhd.trackId, &bitrate);
            MP4P_GetNalLengthSize(&parse, track->tkhd.trackId, &nal);
            QM_FreeStreamInfo(stream);
        }
        MP4_WALK walk;
        if (MP4P_AddAllTrakState(&parse, &input, &walk) == QM_ERR_OK) {
            WalkTracks(parse, walk, 256);
            for (uint64_t target : {uint64_t{0}, uint64_t{1000}, uint64_t{1500}, ~uint64_t{0}}) {
                // The low bit of the target picks the last field: 0, 1000 and 1500 are even and
                // give 0, while the largest 64-bit value gives 1.
                MP4_SEEK_REQUEST request{target, 0, static_cast<uint32_t>(target & 1)};
                MP4P_Seek(&walk, &request);
                WalkTracks(parse, walk, 4);
            }
            MP4P_Rewind(&walk);
            WalkTracks(parse, walk, 4);
        }
    }
    // Reached after a failed open too.
    MP4P_Close(&parse);
    return 0;
}
