#pragma once

// The drive CTest's test make_test_drive has the recorder make on the
// simulated board: one-minute recordings one after another, each with the
// ".gps" file the recorder wrote. How many fixes a recording holds depends
// on how fast the machine ran the drive, so tests take the fullest one.

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

inline QString TestDriveFolder()
{
    return TEST_DRIVE_DIR "/mnt/mmc/Quorvane/Record";
}

// The drive's recordings, oldest first.
inline QStringList TestDriveRecordings()
{
    return QDir(TestDriveFolder()).entryList({"*.qvr"}, QDir::Files, QDir::Name);
}

// How many GGA sentences the side file of a recording holds.
inline qsizetype GgaCountOf(const QString& folder, const QString& recording)
{
    QFile file(folder + "/" + QString(recording).replace(".qvr", ".gps"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().count("$GPGGA") : 0;
}

// The index of the recording with the most fixes among all but the first
// (so that it has one before it); -1 when there are fewer than two.
inline qsizetype FullestAfterTheFirst(const QString& folder, const QStringList& names)
{
    qsizetype fullest = -1, most = -1;
    for (qsizetype i = 1; i < names.size(); ++i)
        if (const qsizetype count = GgaCountOf(folder, names[i]); count > most) {
            fullest = i;
            most = count;
        }
    return fullest;
}
