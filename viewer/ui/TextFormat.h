#pragma once

// Localised texts that are used as formats come from a file beside the
// program. They are applied only when they hold exactly the conversions the
// caller supplies (and "%%"); any other text is shown as it stands, so a
// wrong language file can never make the viewer read arguments it did not
// pass.

#include <QString>

#include <initializer_list>

// Integer conversions: %d or %i with optional flags, width and precision.
QString FormatInts(const QString& format, std::initializer_list<int> values);
// One %s conversion.
QString FormatString(const QString& format, const QString& value);
