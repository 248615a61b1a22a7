// libFuzzer target for the AVI reader: open, stream description, key-frame
// lookup and the chunk walk with the parameter sets stripped, on bytes
// held in memory.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "AVI_Reader.h"
#include "UT_BUFFER.h"
#include "bytes_be.h"

// Each input is opened as an AVI and, if that works, taken through the stream description, three
// seeks and a walk over at most 4096 chunks. Results are dropped: only a crash, a hang or a
// sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QVR_MEMORY_INPUT input(data, size);
    AVI_PARSE_RESULT parse;
    if (AVI_Open(&input, &parse) == QM_ERR_OK) {
        QVRMME_URL_INFO info{};
        AVI_GetURLInfo(&input, &parse, &info);
        QM_FreeURLInfo(&info);
        for (uint64_t target : {uint64_t{0}, parse.startTime + 1500, ~uint64_t{0}}) {
            AVI_SEEK_REQUEST request;
            request.target = target;
            AVI_Seek(&parse, &request);
        }
        std::vector<uint8_t> chunk;
        UT_BUFFER_NODE node{};
        uint64_t at = parse.movi.offset + 4;
        for (int i = 0; i < 4096 && at + 8 <= size; ++i) {
            const uint32_t chunkSize = GetUINT32LE(data + at + 4);
            if (chunkSize > size - at - 8) break;
            if (data[at + 2] == 'd' && data[at + 3] == 'c') {
                chunk.assign(data + at + 8, data + at + 8 + chunkSize);
                // The first start code may grow from three bytes to four, so the output needs one
                // byte more than the chunk.
                std::vector<uint8_t> out(chunkSize + 1);
                node.pData = out.data();
                RemoveVideoHeaderData(chunk.data(), chunkSize, &node);
            }
            // Chunks are padded to even length: size 5 moves on by 8 + 5 + 1 = 14.
            at += 8 + uint64_t(chunkSize) + (chunkSize & 1);
        }
    }
    AVI_Close(&parse);
    return 0;
}
