#include "EngineSeam.h"

// Built without the media engine: there is no engine, and every command the
// windows would send finds a null handle.

int EngineCreate(void** engine, void*, EnginePost)
{
    *engine = nullptr;
    return 0;
}

void EngineDelete(void*) {}
