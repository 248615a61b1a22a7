#pragma once

// Skin pictures by id. Each program embeds its own generated skin as the
// resource set "skin" (":/skin/<id>.png") and defines RegisterSkinResources
// beside it, so the controls shared by the programs load whichever skin the
// program carries.

#include <QPixmap>

// Makes the program's embedded skin resources available (defined by each
// program's skin library).
void RegisterSkinResources();

// The generated picture of id; a null pixmap for an unknown id.
QPixmap LoadSkinBitmap(int id);
