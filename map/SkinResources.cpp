#include "SkinLoad.h"

#include <QtGlobal>

// The map program's skin is embedded in a static library; its resources are
// registered on first use.
void RegisterSkinResources()
{
    Q_INIT_RESOURCE(skin);
}
