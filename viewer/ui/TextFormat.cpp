/*
 * Fills a printf-style text with values after checking that its conversions match them in number
 * and kind; on a mismatch the text comes back untouched, doubled percent signs included.
 * ParseConversions records where each conversion lies, and Format then joins the literal pieces
 * between them with what a callback returns for each. The two public functions supply that
 * callback, one for integers and one for a single string.
 */
#include "TextFormat.h"

#include <cstdio>
#include <vector>

namespace {

struct Conversion {
    qsizetype begin;  // index of '%'
    qsizetype end;    // one past the conversion character
    QChar type;
};

// The conversions of format, or false when it holds one this reader does
// not accept.
bool ParseConversions(const QString& format, std::vector<Conversion>* out)
{
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        qsizetype j = i + 1;
        if (j < format.size() && format[j] == '%') {
            i = j;
            continue;
        }
        while (j < format.size() && QString("-+ 0#").contains(format[j]))
            ++j;
        while (j < format.size() && format[j].isDigit())
            ++j;
        if (j < format.size() && format[j] == '.') {
            ++j;
            while (j < format.size() && format[j].isDigit())
                ++j;
        }
        // A text that ends inside a conversion is refused, and so is an overlong one: for
        // "%-10.3d" the distance from '%' to the type is 6, within the limit of 12.
        if (j >= format.size() || (j - i) > 12)
            return false;
        QChar type = format[j];
        if (type != 'd' && type != 'i' && type != 's')
            return false;
        out->push_back({i, j + 1, type});
        i = j;
    }
    return true;
}

QString Unescape(const QString& text)
{
    QString out = text;
    return out.replace("%%", "%");
}

template <class Apply>
QString Format(const QString& format, size_t count, QChar type, Apply apply)
{
    std::vector<Conversion> conversions;
    if (!ParseConversions(format, &conversions) || conversions.size() != count)
        return format;
    for (const Conversion& c : conversions)
        if ((type == 's') != (c.type == 's'))
            return format;
    QString out;
    qsizetype from = 0;
    for (size_t n = 0; n < conversions.size(); ++n) {
        const Conversion& c = conversions[n];
        // Only literal pieces are unescaped, so a "%%" inside an inserted value survives.
        out += Unescape(format.mid(from, c.begin - from));
        out += apply(format.mid(c.begin, c.end - c.begin), n);
        from = c.end;
    }
    out += Unescape(format.mid(from));
    return out;
}

}  // namespace

QString FormatInts(const QString& format, std::initializer_list<int> values)
{
    std::vector<int> args(values);
    return Format(format, args.size(), 'd', [&](const QString& conversion, size_t n) {
        char buffer[64];
        // snprintf cuts at 63 characters, so a large width cannot overrun the buffer.
        std::snprintf(buffer, sizeof buffer, conversion.toLatin1().constData(), args[n]);
        return QString::fromLatin1(buffer);
    });
}

QString FormatString(const QString& format, const QString& value)
{
    return Format(format, 1, 's', [&](const QString&, size_t) { return value; });
}
