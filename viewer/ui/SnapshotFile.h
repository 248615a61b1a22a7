#pragma once

// The snapshot files the capture button writes: a 24-bit BMP (rows bottom
// up, padded to four bytes) and a baseline JPEG at quality 100. A file that
// cannot be written completely is removed.

#include <QImage>
#include <QString>

enum class SnapshotResult { Ok, CannotCreate, HeaderFailed, InfoFailed, DataFailed };

// Removes a file a failed write left behind; only a regular file is
// removed, never a device or anything else chosen as the target.
void RemovePartialFile(const QString& path);

// picture: Format_RGB888.
SnapshotResult WriteBmpFile(const QString& path, const QImage& picture);
SnapshotResult WriteJpegFile(const QString& path, const QImage& picture);
