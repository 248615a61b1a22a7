#include "SkinTable.h"

#include <QPixmapCache>

// The skin lives in a static library; its resources are registered on first use.
static void RegisterSkinResources()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(skin);
        return true;
    }();
    (void)registered;
}

QPixmap LoadSkinBitmap(int id)
{
    RegisterSkinResources();
    QString key = QString(":/skin/%1.png").arg(id);
    QPixmap pixmap;
    if (!QPixmapCache::find(key, &pixmap) && pixmap.load(key))
        QPixmapCache::insert(key, pixmap);
    return pixmap;
}
