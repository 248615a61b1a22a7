/*
 * Translates between the camera's byte stream and the program's structures, without doing any
 * network input or output itself. IPCAM_BuildRequest makes the opening message; IPCAM_ReAssemble
 * then collects received chunks in the framer's buffer and hands over each message once it is
 * whole. The parsers work on message bodies as key:value lines, and the response parser fills
 * stream records that its caller has to free or take over. State between calls is held only in the
 * framer and in the structures passed in.
 */
#include "SL_IPCAM_Proto.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "PL_File.h"
#include "SL_Live.h"
#include "bytes_be.h"
#include "decimal_text.h"

namespace {

constexpr uint32_t kResponseLine = 499;
constexpr uint32_t kMetadataLine = 199;
constexpr uint32_t kMaxUser = 36;

// The length is compared first, so memcmp never reads past a line, which has no terminator of its
// own.
bool Starts(const char* line, size_t length, const char* key)
{
    const size_t n = std::strlen(key);
    return length >= n && std::memcmp(line, key, n) == 0;
}

std::string Text(const char* begin, const char* end)
{
    return std::string(begin, end);
}

// Text without leading digits gives 0, which IPCAM_ParsingResponse later refuses for the picture
// size and bit rate of the first stream.
uint32_t Number(const std::string& text)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// Allocates with PL_MemAlloc to match the PL_MemFree in SetText; null when memory runs out.
char* HeapText(const char* begin, const char* end)
{
    char* copy = static_cast<char*>(PL_MemAlloc(uint32_t(end - begin) + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, begin, size_t(end - begin));
    copy[end - begin] = '\0';
    return copy;
}

// Frees the former text first, so when a key is repeated the last line wins. If the copy fails the
// field is null and parsing goes on.
void SetText(char** field, const char* begin, const char* end)
{
    PL_MemFree(*field);
    *field = HeapText(begin, end);
}

// Maps the whole first item of a stream line to its type and codec; the comparison is exact, not
// by prefix.
struct Kind {
    const char* item;
    QM_STREAM_TYPE type;
    uint32_t codec;
};
const Kind kKinds[] = {{"Video:AVC", QM_STREAM_VIDEO, QM_CODEC_H264},
                       {"Video:IYUV", QM_STREAM_VIDEO, QM_CODEC_IYUV},
                       {"Audio:G726", QM_STREAM_AUDIO, QM_CODEC_G726_32},
                       {"Audio:mp4a", QM_STREAM_AUDIO, QM_CODEC_AAC}};

// Base64 parts of a "config:" item; a record holds two, the rest are left.
uint32_t AddConfigs(QVRMME_STREAM_INFO* stream, const std::string& value)
{
    size_t at = 0;
    while (at <= value.size() && stream->configCount < QM_MAX_CONFIG_BLOBS) {
        const size_t comma = std::min(value.find(',', at), value.size());
        // Four characters decode to three bytes, and the extra 3 cover an incomplete group and
        // keep the buffer non-empty: 10 characters get 10 / 4 * 3 + 3 = 9 bytes.
        std::vector<uint8_t> bytes((comma - at) / 4 * 3 + 3);
        const int32_t n = PL_Base64Decode(value.data() + at, uint32_t(comma - at), bytes.data(), uint32_t(bytes.size()), 1);
        // A part that does not decode is skipped; only a lack of memory ends the loop.
        if (n > 0 && QM_AddStreamConfigBlob(stream, bytes.data(), uint32_t(n)) == QM_ERR_NO_MEMORY)
            return QM_ERR_NO_MEMORY;
        at = comma + 1;
    }
    return QM_ERR_OK;
}

// One "Video:" or "Audio:" line; null when its first item names no kind.
uint32_t StreamLine(const char* line, size_t length, QVRMME_URL_INFO* info)
{
    const std::string text(line, length);
    const std::string first = text.substr(0, text.find(';'));
    const Kind* kind = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const Kind& k) { return first == k.item; });
    // An unknown kind or a surplus stream is passed over without an error, so it does not spoil
    // the rest of the response and uses up no stream number.
    if (kind == std::end(kKinds) || info->streamCount >= QM_MAX_STREAMS) return QM_ERR_OK;
    QVRMME_STREAM_INFO* stream = QM_NewStreamInfo();
    if (!stream) return QM_ERR_NO_MEMORY;
    // Entered into info before its items are read, so that the record is freed with the others if
    // one of them fails.
    info->pStream[info->streamCount++] = stream;
    stream->streamId = static_cast<uint16_t>(info->streamCount);
    stream->type = kind->type;
    stream->codec = kind->codec;
    stream->decodable = 1;
    stream->timestamp = 0xFFFFFFFFu;
    // Walks the items behind the kind. In "Video:AVC;width:640;height:480" the kind has 9
    // characters, so at starts at 10, the item "width:640" ends at 19 and the next begins at 20.
    // Unknown keys are ignored.
    for (size_t at = first.size() + 1; at < text.size();) {
        const size_t semi = std::min(text.find(';', at), text.size());
        const std::string item = text.substr(at, semi - at);
        const size_t colon = item.find(':');
        const std::string key = item.substr(0, colon), value = colon == std::string::npos ? "" : item.substr(colon + 1);
        if (key == "bps") stream->bitrate = Number(value);
        else if (key == "width") stream->width = static_cast<uint16_t>(Number(value));
        else if (key == "height") stream->height = static_cast<uint16_t>(Number(value));
        else if (key == "channel") stream->channels = static_cast<uint16_t>(Number(value));
        else if (key == "samplingrate") stream->sampleRate = Number(value);
        else if (key == "bitpersample") stream->bitsPerSample = static_cast<uint16_t>(Number(value));
        else if (key == "config" && AddConfigs(stream, value) != QM_ERR_OK) return QM_ERR_NO_MEMORY;
        at = semi + 1;
    }
    return QM_ERR_OK;
}

// Clearing the slots matters because the caller still frees the whole info afterwards and must not
// meet these records again.
void FreeStreams(QVRMME_URL_INFO* info)
{
    for (auto*& stream : info->pStream) {
        QM_FreeStreamInfo(stream);
        stream = nullptr;
    }
    info->streamCount = 0;
}

}  // namespace

void IPCAM_ReadHeader(const uint8_t* bytes, IPCAM_PACKET_HEADER* header)
{
    // The first word packs three values: 0x86000064 gives motion 1, sequence 3 and length 100.
    const uint32_t first = GetUINT32(bytes);
    header->motion = static_cast<uint8_t>(first >> 31);
    header->sequence = static_cast<uint8_t>((first >> 25) & 0x3F);
    header->length = first & 0x1FFFFFF;
    std::memcpy(header->type, bytes + 4, 4);
    header->third = GetUINT32(bytes + 8);
}

bool IPCAM_IsType(const IPCAM_PACKET_HEADER& header, const char* type)
{
    return std::memcmp(header.type, type, 4) == 0;
}

uint32_t IPCAM_FramerInit(IPCAM_FRAMER* framer)
{
    framer->message.reset(new (std::nothrow) uint8_t[IPCAM_MESSAGE_BYTES]);
    framer->filled = 0;
    return framer->message ? QM_ERR_OK : QM_ERR_NO_MEMORY;
}

uint32_t IPCAM_ReAssemble(IPCAM_FRAMER* f, const uint8_t* bytes, uint32_t count, const IPCAM_MESSAGE_HANDLER& handle)
{
    uint32_t result = QM_ERR_OK;
    while (count > 0) {
        // Header bytes may be split between chunks too, so they are gathered first; filled carries
        // the position over to the next call.
        if (f->filled < IPCAM_HEADER_BYTES) {
            const uint32_t take = std::min(IPCAM_HEADER_BYTES - f->filled, count);
            std::memcpy(f->message.get() + f->filled, bytes, take);
            f->filled += take;
            bytes += take;
            count -= take;
            if (f->filled < IPCAM_HEADER_BYTES) break;
            IPCAM_ReadHeader(f->message.get(), &f->header);
            // Checked before any body byte is copied: a smaller length would make the subtraction
            // below wrap, a larger one would run past the buffer.
            if (f->header.length < IPCAM_HEADER_BYTES || f->header.length > IPCAM_MESSAGE_BYTES)
                return QM_ERR_INVALID_DATA;
        }
        // A message that is only a header takes 0 bytes here and is handled at once.
        const uint32_t take = std::min(f->header.length - f->filled, count);
        std::memcpy(f->message.get() + f->filled, bytes, take);
        f->filled += take;
        bytes += take;
        count -= take;
        if (f->filled < f->header.length) break;
        // Reset before the handler runs, so the framer is ready for the next header whatever the
        // result. The message pointer given to the handler is good only during the call, as the
        // next message reuses the buffer.
        f->filled = 0;
        const uint32_t rc = handle(f->header, f->message.get());
        if (IPCAM_IsType(f->header, "RESP")) result = rc;
        else if (rc != QM_ERR_OK) return rc;
    }
    return result;
}

std::string IPCAM_BuildRequest(const char* user, const char* agent, const char* path)
{
    std::string text = "Auth:" + std::string(user).substr(0, kMaxUser) + "\r\nUser-Agent:" + agent + "\r\n";
    if (path && *path) text += "Path:/" + std::string(path) + "\r\n";
    text += "\r\n";
    std::string message(IPCAM_HEADER_BYTES, '\0');
    // The length counts the header as well: user "a" and agent "b" without a path make 24 bytes of
    // text, so 36 is written.
    SetUINT32(reinterpret_cast<uint8_t*>(message.data()), uint32_t(IPCAM_HEADER_BYTES + text.size()));
    std::memcpy(message.data() + 4, "RQST", 4);
    SetUINT32(reinterpret_cast<uint8_t*>(message.data()) + 8, IPCAM_PROTOCOL_VERSION);
    return message + text;
}

uint32_t IPCAM_StatusResult(uint32_t status)
{
    switch (status) {
    case 200: return QM_ERR_OK;
    case 400: case 401: return QM_ERR_UNAUTHORIZED;
    case 403: return QM_ERR_AUTH_FAILED;
    case 406: return QM_ERR_VERSION_MISMATCH;
    default: return QM_ERR_BAD_RESPONSE;
    }
}

uint32_t IPCAM_ParsingResponse(const char* body, uint32_t length, QVRMME_URL_INFO* info)
{
    uint32_t rc = QM_ERR_OK;
    SL_ForEachLine(body, length, true, kResponseLine, [&](const char* line, size_t n) {
        const char* end = line + n;
        // After a failed line the remaining ones are ignored, so the first error is the one
        // returned.
        if (rc != QM_ERR_OK) return;
        if (Starts(line, n, "Video:") || Starts(line, n, "Audio:")) rc = StreamLine(line, n, info);
        else if (Starts(line, n, "Name:")) SetText(&info->pName, line + 5, end);
        else if (Starts(line, n, "SN:")) SetText(&info->pSerial, line + 3, end);
        else if (Starts(line, n, "FWV:")) SetText(&info->pFirmware, line + 4, end);
        else if (Starts(line, n, "AuthType:")) {
            const std::string type = Text(line + 9, end);
            info->authType = type == "admin" ? 0 : type == "viewer" ? 1 : 2;
        }
    });
    // Only the first stream is checked, so a description that begins with sound is refused even if
    // video follows. Callers rely on this when they read pStream[0]. On failure the texts already
    // read stay in info for the caller to free.
    const QVRMME_STREAM_INFO* first = info->pStream[0];
    if (rc == QM_ERR_OK && (!first || first->type != QM_STREAM_VIDEO || !first->width || !first->height ||
                            !first->bitrate || first->configCount == 0))
        rc = QM_ERR_INVALID_DATA;
    if (rc != QM_ERR_OK) FreeStreams(info);
    return rc;
}

void IPCAM_ParsingThermalData(const char* text, uint32_t length, IPCAM_METADATA* meta)
{
    // Cleared first, so a value missing from this message becomes 0 and does not linger from an
    // earlier one.
    meta->thermalCenter = meta->thermalMin = meta->thermalMax = 0;
    SL_ForEachLine(text, length, true, kMetadataLine, [&](const char* line, size_t n) {
        const std::string value(line, n);
        // Skips the key's characters: "max:36.5" with 4 skipped leaves "36.5".
        auto number = [&](size_t skip) { return float(LeadingDecimal(std::string_view(value).substr(skip))); };
        if (Starts(line, n, "min:")) meta->thermalMin = number(4);
        else if (Starts(line, n, "max:")) meta->thermalMax = number(4);
        else if (Starts(line, n, "center:")) meta->thermalCenter = number(7);
    });
}

void IPCAM_ParsingMaskData(const char* text, uint32_t length, IPCAM_METADATA* meta)
{
    meta->maskType = 0;
    meta->maskCount = 0;
    std::fill(std::begin(meta->maskBlock), std::end(meta->maskBlock), 0u);
    SL_ForEachLine(text, length, true, kMetadataLine, [&](const char* line, size_t n) {
        const std::string value(line, n);
        if (Starts(line, n, "type:")) {
            meta->maskType = static_cast<uint16_t>(std::strtoul(value.c_str() + 5, nullptr, 10));
        } else if (Starts(line, n, "block:")) {
            char* comma = nullptr;
            // Packs two numbers into one word: "block:3,7" becomes (3 << 16) | 7 = 196615. A
            // missing second number counts as 0.
            const uint32_t a = static_cast<uint32_t>(std::strtoul(value.c_str() + 6, &comma, 10));
            const uint32_t b = comma && *comma == ',' ? static_cast<uint32_t>(std::strtoul(comma + 1, nullptr, 10)) : 0;
            if (meta->maskCount < 4) meta->maskBlock[meta->maskCount] = (a << 16) | (b & 0xFFFF);
            // Goes on counting past the four stored blocks and stops at 65535 to avoid wrapping to
            // 0, so maskCount must not be used unchecked as an index into maskBlock.
            if (meta->maskCount < 0xFFFF) ++meta->maskCount;
        }
    });
}

uint32_t IPCAM_ObjectDetectionCapacity(uint16_t width, uint16_t height)
{
    // The width part is rounded down to a multiple of 4 bytes so that each row holds whole words:
    // 1920 x 1080 gives 480 * 67 = 32160 bytes, or 8040 words. A picture under 16 pixels in either
    // direction gives 0.
    const uint32_t bytes = (uint32_t(width) / 4 / 4 * 4) * (uint32_t(height) / 16);
    return bytes / 4;
}
