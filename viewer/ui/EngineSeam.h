#pragma once

// The one place where the viewer's windows create and delete the media
// engine. Acknowledgements arrive on engine threads and are handed to post
// as the main window's message number with the engine's code and param;
// post must only queue them for the UI thread.

#include <cstdint>

using EnginePost = void (*)(void* window, unsigned message, uint32_t code, uint32_t param);

// Engine handle in *engine, or null when the viewer is built without the
// engine. The result is the engine's (0 success).
int EngineCreate(void** engine, void* window, EnginePost post);
void EngineDelete(void* engine);
