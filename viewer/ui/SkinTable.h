#pragma once

// The viewer's skin: every bitmap id the windows load, with its size and
// what it shows. The build draws each entry into ":/skin/<id>.png"
// (skin_gen.cpp); the windows load them by id.

#include "SkinLoad.h"

#include <QPixmap>

#include <span>

enum class SkinKind {
    Face,         // a window's whole background
    Button,       // one state of a push button with a glyph
    Picture,      // a static picture (title, legend, logo)
    Icon,         // class icon of the recording list
    Digit,        // GPS readout digit
    Lamp,         // GPS fix lamp
    Unit,         // GPS speed unit
    Track,        // slider channel
    TrackFilled,  // slider channel, active part
    Thumb,        // slider thumb
    SortMark,     // sort direction mark
    ListBack,     // recording list background tile
    SelectBar,    // selected-row bar of the list
    WindowIcon,
};

enum class SkinState { Normal, Hover, Disabled, Down };

enum class SkinLang { Any, Korean, English };

struct SkinEntry {
    int id;
    int width;
    int height;
    SkinKind kind;
    const char* what;  // glyph, picture or face name the generator draws
    SkinState state;
    SkinLang lang;
};

std::span<const SkinEntry> SkinEntries();
const SkinEntry* FindSkinEntry(int id);

