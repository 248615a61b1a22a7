/*
 * Replays a recording's record headers without decoding anything, to learn at what play time its
 * key frames fall. QVR_LearnPlay walks DATA from its first record to QVR_DataLimit, lets
 * QVR_PLAYED pick the records to count, and turns their stamps into own times with QVR_OWN_CLOCK.
 * UT_TIMELINE_Map then makes play times of these, which go to the span and, for listed key frames,
 * to the index. Own only computes a time; Delivered must follow for the next record of that stream
 * to go on from it.
 */
#include "QVR_Play.h"

#include <algorithm>
#include <new>
#include <vector>

#include "bytes_be.h"

// The start time and every own time are kept within what the timeline
// takes, so that a damaged start time near the end of the range cannot
// overflow the sums.
int64_t QVR_OWN_CLOCK::Own(int kind, uint32_t stamp, uint64_t startTime) const
{
    const int64_t start = int64_t(std::min<uint64_t>(startTime, UT_TIMELINE_OWN_LIMIT));
    // The unsigned difference read as signed carries the time over a wrap: from stamp 0xFFFFFFF0
    // to 0x00000010 is 0x20, so 32 ms forward. A stream's first record counts from the start time
    // instead.
    const int64_t own = kind < 0 || !stamped[kind] ? start + int32_t(stamp)
                                                   : lastOwn[kind] + int32_t(stamp - lastStamp[kind]);
    return std::clamp(own, -UT_TIMELINE_OWN_LIMIT, UT_TIMELINE_OWN_LIMIT);
}

void QVR_OWN_CLOCK::Delivered(int kind, int64_t own, uint32_t stamp)
{
    stamped[kind] = true;
    lastOwn[kind] = own;
    lastStamp[kind] = stamp;
}

int QVR_PLAYED::KindOf(uint16_t streamId) const
{
    // An unfed kind has id 0 in streamOf, so without this test a record with stream id 0 would
    // match it.
    if (streamId == 0) return -1;
    if (streamId == streamOf[UT_TIMELINE_VIDEO]) return UT_TIMELINE_VIDEO;
    if (streamId == streamOf[UT_TIMELINE_AUDIO]) return UT_TIMELINE_AUDIO;
    return -1;
}

uint64_t QVR_DataLimit(const QVR_PARSE_RESULT& parse)
{
    const QVR_LOCATION& indx = parse.indx;
    const QVR_LOCATION& data = parse.data;
    // Offsets point behind the 8-byte chunk header: an INDX offset of 1008 means the records end
    // at 1000.
    return indx.offset > data.offset ? indx.offset - 8 : data.offset + (data.size - 8);
}

namespace {

// The offsets of the key frames the index lists, in order.
std::vector<uint64_t> KeyFrameOffsets(const QVR_PARSE_RESULT& parse)
{
    std::vector<uint64_t> offsets;
    const std::vector<uint8_t>& entries = parse.indexEntries;
    for (size_t at = 0; at + QVR_INDEX_ENTRY_SIZE <= entries.size(); at += QVR_INDEX_ENTRY_SIZE)
        offsets.push_back(GetUINT32(&entries[at + 4]));
    // QVR_LearnPlay looks offsets up by binary search, which needs them sorted.
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}

}  // namespace

void QVR_LearnPlay(QVR_INPUT* input, const QVR_PARSE_RESULT& parse, const QVR_PLAYED& played, QVR_PLAY_INDEX* index,
                   SL_PLAY_SPAN* span)
{
    index->Clear();
    try {
        const std::vector<uint64_t> keys = KeyFrameOffsets(parse);
        const uint64_t limit = QVR_DataLimit(parse);
        UT_TIMELINE timeline{};
        QVR_PLAY_CURSOR at{parse.data.offset, {}};
        while (at.offset < limit) {
            QVR_RECORD_HEADER h;
            if (QVR_ReadRecordHeader(input, at.offset, &h) != QM_ERR_OK) return;
            // This keeps the payload subtraction below from wrapping and makes every step at least
            // 12 bytes, so the walk must end.
            if (h.headerSize < QVR_RECORD_HEADER_SIZE || h.headerSize > h.recordSize) return;
            const int kind = played.KindOf(h.streamId);
            if (played.Delivers(kind, h.recordSize - h.headerSize)) {
                const int64_t own = at.clock.Own(kind, h.timeStamp, parse.startTime);
                // The map call changes the timeline, so the copy is taken first. The index gets
                // the state before the key frame, together with the cursor whose clock has not yet
                // seen it.
                const UT_TIMELINE before = timeline;
                const uint64_t play = UT_TIMELINE_Map(&timeline, kind, own);
                if (kind == UT_TIMELINE_VIDEO && std::binary_search(keys.begin(), keys.end(), at.offset))
                    index->Note(play, at, before);
                span->Add(kind, play);
                at.clock.Delivered(kind, own, h.timeStamp);
            }
            at.offset += h.recordSize;
        }
    } catch (const std::bad_alloc&) {
        // The key frames noted so far still serve; the rest cannot be sought.
    }
}
