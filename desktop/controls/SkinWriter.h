#pragma once

// The frame of a skin generator: a build-time program that draws each skin
// picture, saves it as "skin/<id>.png" under the folder it is given and
// lists the pictures in "skin.qrc" for the resource compiler to embed.

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTextStream>

#include <cstdio>

// Runs a generator's main: `draw(entry)` returns the finished picture of one
// entry, whose `id` names its file. Returns the program's exit status.
template <class Entries, class DrawEntry>
int WriteSkin(int argc, char** argv, const char* program, const Entries& entries, DrawEntry draw)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", program);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QDir out(QString::fromLocal8Bit(argv[1]));
    out.mkpath("skin");
    QFile qrc(out.filePath("skin.qrc"));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    QTextStream list(&qrc);
    list << "<RCC>\n  <qresource prefix=\"/\">\n";
    for (const auto& entry : entries) {
        const QImage image = draw(entry);
        const QString name = QString("skin/%1.png").arg(entry.id);
        if (!image.save(out.filePath(name)))
            return 1;
        list << "    <file>" << name << "</file>\n";
    }
    list << "  </qresource>\n</RCC>\n";
    return 0;
}
