/*
 * Loads skin pictures by id through the application-wide pixmap cache.
 */
#include "SkinLoad.h"

#include <QPixmapCache>

QPixmap LoadSkinBitmap(int id)
{
    // The static initialiser runs once, registering the resources before the first lookup.
    static const bool registered = [] {
        RegisterSkinResources();
        return true;
    }();
    (void)registered;
    QString key = QString(":/skin/%1.png").arg(id);
    QPixmap pixmap;
    if (!QPixmapCache::find(key, &pixmap) && pixmap.load(key))
        QPixmapCache::insert(key, pixmap);
    return pixmap;
}
