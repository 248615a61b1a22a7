/*
 * Writes a picture to disk as a 24-bit BMP or as a JPEG, reporting the stage that failed. Both
 * writers open the file through StdioFile, which replaces existing content at once, and leave
 * through Finish on success or Abandon on failure, so an incomplete regular file is removed. They
 * read each pixel as three bytes in the order red, green, blue, so the caller must pass a QImage
 * in that layout.
 */
#include "SnapshotFile.h"

#include "bytes_be.h"

#include <QFile>
#include <QFileInfo>

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;

struct StdioFile {
    explicit StdioFile(const QString& path) : f(std::fopen(QFile::encodeName(path).constData(), "w+b")) {}
    ~StdioFile()
    {
        if (f)
            std::fclose(f);
    }
    // Closes the file; false when buffered data could not be written.
    bool Close()
    {
        // Needs an open file and may be called once; clearing f keeps the destructor from closing
        // it again.
        const bool ok = std::fclose(f) == 0;
        f = nullptr;
        return ok;
    }
    bool Write(const void* data, size_t size) { return std::fwrite(data, 1, size, f) == size; }
    std::FILE* f;
};

// Closes and removes a file that could not be written completely.
SnapshotResult Abandon(StdioFile& file, const QString& path, SnapshotResult result)
{
    // Closing comes first because Windows does not remove a file that is still open.
    file.Close();
    RemovePartialFile(path);
    return result;
}

// Closes a completely written file; one whose buffered tail could not be
// written is removed.
SnapshotResult Finish(StdioFile& file, const QString& path)
{
    // Buffered writes can appear to succeed and fail only when flushed, for instance on a full
    // disk, so the result of closing decides.
    if (file.Close())
        return SnapshotResult::Ok;
    RemovePartialFile(path);
    return SnapshotResult::DataFailed;
}

// libjpeg reports errors through error_exit, which must not return: it
// jumps back to the writer, which abandons the file.
struct JpegError {
    // Must stay the first member: JumpBack casts the manager's address back to the whole
    // JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

[[noreturn]] void JumpBack(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->back, 1);
}

}  // namespace

void RemovePartialFile(const QString& path)
{
    const QFileInfo info(path);
    // isFile follows a link to its target, so links need their own test; devices and links are
    // left in place.
    if (info.isFile() && !info.isSymLink())
        QFile::remove(path);
}

SnapshotResult WriteBmpFile(const QString& path, const QImage& picture)
{
    const int w = picture.width(), h = picture.height();
    // BMP rows are padded to a multiple of 4 bytes: width 5 gives (15 + 3) & ~3 = 16, so one
    // padding byte.
    const uint32_t stride = (uint32_t(w) * 3 + 3) & ~3u;
    const uint32_t imageSize = stride * uint32_t(h);
    StdioFile file(path);
    if (!file.f)
        return SnapshotResult::CannotCreate;
    uint8_t header[kFileHeaderSize] = {'B', 'M'};
    SetUINT32LE(header + 2, kFileHeaderSize + kInfoHeaderSize + imageSize);
    SetUINT32LE(header + 10, kFileHeaderSize + kInfoHeaderSize);
    if (!file.Write(header, sizeof header))
        return Abandon(file, path, SnapshotResult::HeaderFailed);
    uint8_t info[kInfoHeaderSize] = {};
    SetUINT32LE(info, kInfoHeaderSize);
    SetUINT32LE(info + 4, uint32_t(w));
    SetUINT32LE(info + 8, uint32_t(h));  // positive: rows bottom up
    SetUINT16LE(info + 12, 1);
    SetUINT16LE(info + 14, 24);
    SetUINT32LE(info + 20, imageSize);
    if (!file.Write(info, sizeof info))
        return Abandon(file, path, SnapshotResult::InfoFailed);
    // Starts zeroed, and the loop writes only the pixel bytes, so the padding stays zero in each
    // row.
    std::vector<uint8_t> row(stride, 0);
    for (int y = h - 1; y >= 0; --y) {
        const uint8_t* rgb = picture.constScanLine(y);
        for (int x = 0; x < w; ++x) {
            // BMP stores blue first, so red and blue swap places.
            row[size_t(x) * 3] = rgb[x * 3 + 2];
            row[size_t(x) * 3 + 1] = rgb[x * 3 + 1];
            row[size_t(x) * 3 + 2] = rgb[x * 3];
        }
        if (!file.Write(row.data(), stride))
            return Abandon(file, path, SnapshotResult::DataFailed);
    }
    return Finish(file, path);
}

SnapshotResult WriteJpegFile(const QString& path, const QImage& picture)
{
    StdioFile file(path);
    if (!file.f)
        return SnapshotResult::CannotCreate;
    jpeg_compress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    // Set after jpeg_std_error, which fills in the default handler that would end the program.
    error.manager.error_exit = JumpBack;
    // Armed before the first libjpeg call that can fail. The file is opened earlier, so it is
    // still valid after the jump; info starts zeroed, so destroying it works even if creation
    // failed.
    if (setjmp(error.back)) {
        jpeg_destroy_compress(&info);
        return Abandon(file, path, SnapshotResult::DataFailed);
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file.f);
    info.image_width = JDIMENSION(picture.width());
    info.image_height = JDIMENSION(picture.height());
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    // Follows jpeg_set_defaults, which would reset the quality, and that call in turn needs
    // in_color_space already set.
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg wants a non-const row but only reads it when compressing; it advances
        // next_scanline itself, top row first.
        JSAMPROW row = const_cast<JSAMPROW>(picture.constScanLine(int(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return Finish(file, path);
}
