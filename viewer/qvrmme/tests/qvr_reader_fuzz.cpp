// libFuzzer target for the QVR reader: open (with and without the index),
// stream description, key-frame lookup and the record walk, on bytes held
// in memory.

#include <cstddef>
#include <cstdint>

#include "QVR_Reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QVR_MEMORY_INPUT input(data, size);
    for (uint8_t needIndex : {uint8_t{0}, uint8_t{1}}) {
        QVR_PARSE_RESULT parse;
        if (QVR_Open(&input, &parse, needIndex) == QM_ERR_OK) {
            QVRMME_URL_INFO info{};
            QVR_GetURLInfo(&parse, &info);
            QM_FreeURLInfo(&info);
            for (uint64_t target : {uint64_t{0}, uint64_t{1500}, parse.startTime + 2500, ~uint64_t{0}}) {
                QVR_SEEK_REQUEST request{target, 0, 0};
                QVR_Seek(&parse, &request, parse.startTime);
            }
            uint64_t offset = parse.data.offset;
            QVR_RECORD_HEADER header;
            for (int i = 0; i < 4096 && QVR_ReadRecordHeader(&input, offset, &header) == QM_ERR_OK; ++i) {
                if (header.headerSize < QVR_RECORD_HEADER_SIZE || header.headerSize > header.recordSize) break;
                offset += header.recordSize;
            }
        }
        QVR_Close(&parse);
    }
    return 0;
}
