// Draws the viewer's skin: one PNG per entry of the skin table, in a flat
// dark style, and the Qt resource file that embeds them. Run by the build:
//   skin_gen <output folder>

#include "SkinTable.h"
#include "SkinWriter.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <span>

namespace {

// Palette shared by the drawing functions below. Two of these values are also written out as
// literals: kBack as the first fill of opaque images in main(), and kPanel as the hole of the map
// pin in Glyph. Change them together.
const QColor kBack("#16191d");
const QColor kPanel("#20242b");
const QColor kBand("#2b3039");
const QColor kLine("#3a414c");
const QColor kEdge("#6b7686");
const QColor kAccent("#3d8bd9");
const QColor kText("#f2f4f7");
const QColor kMuted("#6b7380");

// Filter buttons, list icons, legends and share bars take their colour from here, so a class looks
// the same wherever it appears. A letter without a case, such as the "?" icon, falls through to
// grey.
QColor ClassColour(const QString& c)
{
    if (c == "N") return QColor("#3cb371");
    if (c == "E") return QColor("#e0483e");
    if (c == "P") return QColor("#3d7fe0");
    if (c == "M") return QColor("#e0a83d");
    return QColor("#8a8f98");
}

// Any language other than Korean takes the English text, so an entry without a language of its own
// gets English as well.
bool IsKorean(const SkinEntry& e) { return e.lang == SkinLang::Korean; }

// Both literals are decoded as UTF-8, so the source has to be compiled with UTF-8 string literals
// or the Korean texts come out garbled.
QString Localised(const SkinEntry& e, const char* english, const char* korean)
{
    return IsKorean(e) ? QString::fromUtf8(korean) : QString::fromUtf8(english);
}

// Sizes are in pixels, not points, so captions keep their proportion to the fixed pixel layouts
// whatever the resolution of the build machine. The painter's font and pen stay changed on return:
// a shape drawn afterwards is outlined in the text colour unless the caller sets the pen again.
void Text(QPainter& p, const QRectF& r, const QString& text, int pixelSize, bool bold, QColor colour = kText,
          int flags = Qt::AlignCenter)
{
    QFont font("DejaVu Sans");
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    p.setFont(font);
    p.setPen(colour);
    p.drawText(r, flags, text);
}

// The path is closed so that the stroke also covers the third side and joins at the first corner;
// the fill alone would not need it.
QPainterPath Triangle(QPointF a, QPointF b, QPointF c)
{
    QPainterPath path;
    path.moveTo(a);
    path.lineTo(b);
    path.lineTo(c);
    path.closeSubpath();
    return path;
}

// Vector glyphs of the buttons, drawn in a box of the given size.
void Glyph(QPainter& p, const QString& what, const QRectF& box, QColor ink)
{
    // Glyphs are laid out around the centre of the box and scaled by its shorter side, so one
    // drawing serves buttons of different sizes. A name that no branch below knows draws nothing
    // and leaves the button blank.
    const double cx = box.center().x(), cy = box.center().y();
    const double s = std::min(box.width(), box.height());
    // The stroke is a fourteenth of the shorter side but at least 1.5 pixels: a side of 28 gives
    // 2.0, while a side of 14 would give 1.0 and is raised to 1.5.
    p.setPen(QPen(ink, std::max(1.5, s / 14), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(ink);
    // x is the upright base, dir is 1 for a tip to the right and -1 for a tip to the left, and h
    // is half the base. The tip lies 1.2 h from the base, which is why play starts at cx - 0.6 u:
    // it then ends at cx + 0.6 u and sits centred.
    auto tri = [&](double x, double dir, double h) {
        p.drawPath(Triangle({x, cy - h}, {x, cy + h}, {x + dir * h * 1.2, cy}));
    };
    // Unit of the glyph shapes. The settings spokes, for example, end at 1.6 u, about 0.35 of the
    // side from the centre, and so stay inside the box.
    const double u = s * 0.22;
    if (what == "play") {
        tri(cx - u * 0.6, 1, u);
    } else if (what == "pause") {
        p.drawRect(QRectF(cx - u * 0.8, cy - u, u * 0.5, 2 * u));
        p.drawRect(QRectF(cx + u * 0.3, cy - u, u * 0.5, 2 * u));
    } else if (what == "stop") {
        p.drawRect(QRectF(cx + 2 - u * 0.8, cy - u * 0.8, u * 1.6, u * 1.6));
    } else if (what == "prev" || what == "next") {
        // One drawing serves both directions: dir mirrors the positions about the centre and turns
        // the triangles.
        double dir = what == "next" ? 1 : -1;
        tri(cx - dir * u * 1.1, dir, u * 0.8);
        tri(cx - dir * u * 0.1, dir, u * 0.8);
        // A rectangle is given by its left edge, so the mirrored bar has to move out by its own
        // width. For next it covers cx + u to cx + 1.3 u, for prev cx - 1.3 u to cx - u. The frame
        // step buttons use the same correction.
        p.drawRect(QRectF(cx + dir * u * 1.0 - (dir > 0 ? 0 : u * 0.3), cy - u * 0.8, u * 0.3, u * 1.6));
    } else if (what == "frame-prev" || what == "frame-next") {
        double dir = what == "frame-next" ? 1 : -1;
        double shift = what == "frame-prev" ? -4 : 0;
        tri(cx + shift - dir * u * 0.6, dir, u * 0.8);
        p.drawRect(QRectF(cx + shift + dir * u * 0.5 - (dir > 0 ? 0 : u * 0.3), cy - u * 0.8, u * 0.3, u * 1.6));
    } else if (what == "info") {
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box.center(), s * 0.32, s * 0.32);
        Text(p, box, "i", int(s * 0.5), true, ink);
    } else if (what == "minimise") {
        p.drawLine(QPointF(cx - u, cy + u * 0.6), QPointF(cx + u, cy + u * 0.6));
    } else if (what == "close") {
        p.drawLine(QPointF(cx - u, cy - u), QPointF(cx + u, cy + u));
        p.drawLine(QPointF(cx + u, cy - u), QPointF(cx - u, cy + u));
    } else if (what == "camera") {
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(cx - 1.6 * u, cy - u, 3.2 * u, 2.2 * u), 2, 2);
        p.drawEllipse(QPointF(cx, cy + 0.1 * u), u * 0.6, u * 0.6);
    } else if (what == "export") {
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(cx - 1.4 * u, cy - 0.4 * u, 2.8 * u, 1.8 * u));
        p.drawLine(QPointF(cx, cy + 0.6 * u), QPointF(cx, cy - 1.6 * u));
        p.drawLine(QPointF(cx - 0.7 * u, cy - 0.9 * u), QPointF(cx, cy - 1.6 * u));
        p.drawLine(QPointF(cx + 0.7 * u, cy - 0.9 * u), QPointF(cx, cy - 1.6 * u));
    } else if (what == "print") {
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(cx - 1.6 * u, cy - 0.5 * u, 3.2 * u, 1.4 * u));
        p.drawRect(QRectF(cx - 0.9 * u, cy - 1.6 * u, 1.8 * u, 1.1 * u));
        p.drawRect(QRectF(cx - 0.9 * u, cy + 0.5 * u, 1.8 * u, 1.0 * u));
    } else if (what == "settings") {
        for (int i = 0; i < 8; ++i) {
            // Eight spokes, 45 degrees apart, run from u to 1.6 u. The ring drawn after them has
            // radius 1.05 u, so it covers their inner ends and the rest stands out as teeth.
            double a = i * M_PI / 4;
            p.drawLine(QPointF(cx + std::cos(a) * u, cy + std::sin(a) * u),
                       QPointF(cx + std::cos(a) * 1.6 * u, cy + std::sin(a) * 1.6 * u));
        }
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box.center(), u * 1.05, u * 1.05);
    } else if (what == "map") {
        QPainterPath pin;
        pin.addEllipse(QPointF(cx, cy - 0.5 * u), 0.9 * u, 0.9 * u);
        // The triangle starts inside the circle, whose lowest point is at cy + 0.4 u, and runs
        // down to cy + 1.6 u, so the two read as one pin.
        pin.addPath(Triangle({cx - 0.8 * u, cy - 0.2 * u}, {cx + 0.8 * u, cy - 0.2 * u}, {cx, cy + 1.6 * u}));
        p.drawPath(pin.simplified());
        // The hole is painted over the pin rather than cut out of it, so it has a fixed colour and
        // does not follow the fill of the button.
        p.setBrush(QColor("#20242b"));
        p.drawEllipse(QPointF(cx, cy - 0.5 * u), 0.3 * u, 0.3 * u);
    } else if (what == "folder") {
        // The folder is sized from the height alone: at a height of 20 it is 14 by 10. It uses its
        // own colour and no outline, ignoring ink, so a disabled folder button differs only in its
        // ground and its dots.
        double h = box.height() * 0.5, w = h * 1.4;
        QRectF r(cx - w / 2, cy - h / 2 + 1, w, h);
        p.setBrush(QColor("#e0b44d"));
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(r.left(), r.top() - 2, w * 0.45, 3));
        p.drawRoundedRect(r, 1.5, 1.5);
    } else if (what == "lens") {
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box.center(), u * 1.1, u * 1.1);
        // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. This
        // one starts at the top and covers the upper left quarter, as a highlight on the lens.
        p.drawArc(QRectF(cx - 0.6 * u, cy - 0.6 * u, 1.2 * u, 1.2 * u), 90 * 16, 90 * 16);
    } else if (what == "rotate") {
        p.setBrush(Qt::NoBrush);
        // Starting at 30 degrees and spanning 300 leaves a gap of 60 degrees on the right; the
        // arrow head drawn next sits at the upper end of that gap.
        p.drawArc(QRectF(cx - u, cy - u, 2 * u, 2 * u), 30 * 16, 300 * 16);
        p.setBrush(ink);
        p.drawPath(Triangle({cx + 0.6 * u, cy - 1.3 * u}, {cx + 1.4 * u, cy - 0.6 * u}, {cx + 0.4 * u, cy - 0.3 * u}));
    } else if (what == "bright") {
        p.drawEllipse(box.center(), 0.6 * u, 0.6 * u);
        for (int i = 0; i < 8; ++i) {
            double a = i * M_PI / 4;
            p.drawLine(QPointF(cx + std::cos(a) * u, cy + std::sin(a) * u),
                       QPointF(cx + std::cos(a) * 1.5 * u, cy + std::sin(a) * 1.5 * u));
        }
    } else if (what == "overlay") {
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(cx - 1.4 * u, cy - 1.0 * u, 1.9 * u, 1.4 * u));
        p.setBrush(ink);
        p.drawRect(QRectF(cx - 0.4 * u, cy - 0.3 * u, 1.9 * u, 1.4 * u));
    } else if (what == "clock") {
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box.center(), 1.2 * u, 1.2 * u);
        p.drawLine(box.center(), QPointF(cx, cy - 0.8 * u));
        p.drawLine(box.center(), QPointF(cx + 0.6 * u, cy));
    } else if (what == "year-down" || what == "year-up" || what == "month-down" || what == "month-up") {
        // Up points right and down points left, as on a time line. A year step has two triangles
        // and a month step one. With h as half base, the pair reaches from 1.1 h on one side of
        // the centre to 1.1 h on the other, so it stays centred in both directions.
        const double dir = what.endsWith("up") ? 1 : -1;
        const double h = u * 1.3;
        if (what.startsWith("year")) {
            tri(cx - dir * h * 1.1, dir, h);
            tri(cx - dir * h * 0.1, dir, h);
        } else {
            tri(cx - dir * h * 0.6, dir, h);
        }
    } else if (what == "sound-on" || what == "sound-off") {
        QPainterPath speaker;
        speaker.addRect(QRectF(cx - 1.3 * u, cy - 0.5 * u, 0.7 * u, u));
        speaker.addPath(Triangle({cx - 0.7 * u, cy - 0.5 * u}, {cx + 0.2 * u, cy - 1.3 * u}, {cx + 0.2 * u, cy + 1.3 * u}));
        p.setPen(Qt::NoPen);
        p.drawPath(speaker.simplified());
        // The speaker body is filled without an outline, so a pen is needed again for the sound
        // wave or the cross. Its width is fixed and does not grow with the box.
        p.setPen(QPen(ink, 1.3));
        p.setBrush(Qt::NoBrush);
        if (what == "sound-on") {
            p.drawArc(QRectF(cx - 0.4 * u, cy - 0.9 * u, 1.8 * u, 1.8 * u), -50 * 16, 100 * 16);
        } else {
            p.drawLine(QPointF(cx + 0.6 * u, cy - 0.6 * u), QPointF(cx + 1.5 * u, cy + 0.6 * u));
            p.drawLine(QPointF(cx + 1.5 * u, cy - 0.6 * u), QPointF(cx + 0.6 * u, cy + 0.6 * u));
        }
    }
}

// Works in two steps. The first chain draws the ground of the button, and controls that have no
// common ground (radio, bar, preset-caption, by-date) finish there and return. The second chain
// puts a caption or a glyph on that ground; a name without a branch of its own goes to Glyph. For
// radio marks, check marks, filters and tabs, Down is the look of the chosen state.
void DrawButton(QPainter& p, const SkinEntry& e)
{
    const QString what = QString::fromLatin1(e.what);
    // The half pixel puts the one-pixel outline on pixel centres. At a width of 30 it runs from
    // 0.5 to 29.5 and fills columns 0 and 29 sharply; on whole coordinates antialiasing would
    // smear it over two columns.
    QRectF r(0.5, 0.5, e.width - 1, e.height - 1);
    QColor fill = kBand, ink = kText;
    switch (e.state) {
    case SkinState::Hover: fill = QColor("#3a4250"); break;
    case SkinState::Down: fill = QColor("#1d4f80"); break;
    case SkinState::Disabled: fill = QColor("#23262b"); ink = kMuted; break;
    case SkinState::Normal: break;
    }
    p.setPen(QPen(kLine, 1));
    p.setBrush(fill);
    if (what == "play" || what == "pause") {
        // Replaces the fill chosen above, because these two are accent-coloured discs. Disabled
        // shares the dark blue of Down here and is told apart by its muted glyph.
        p.setBrush(e.state == SkinState::Normal ? kAccent : e.state == SkinState::Hover ? QColor("#5aa2ea") : QColor("#1d4f80"));
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
    } else if (what == "radio") {
        p.setPen(QPen(kLine, 1));
        p.setBrush(QColor("#111316"));
        // The ring has a fixed place at the left instead of filling the entry, so the label beside
        // it stays in view. Its centre is (6.5, 7.5), and the dot below, 5 wide from (4, 5), has
        // the same centre.
        p.drawEllipse(QRectF(1.5, 2.5, 10, 10));
        if (e.state == SkinState::Down) {
            p.setPen(Qt::NoPen);
            p.setBrush(kAccent);
            p.drawEllipse(QRectF(4, 5, 5, 5));
        }
        return;
    } else if (what == "bar") {
        // A threshold bar: the band edge the user drags.
        p.setPen(Qt::NoPen);
        // The cell is filled with the state colour first and the strip drawn over it with 3 pixels
        // free on either side: a cell 10 wide shows a strip of 4.
        p.setBrush(fill);
        p.drawRect(r);
        p.setBrush(e.state == SkinState::Down ? QColor("#ff6633") : kAccent);
        p.drawRect(QRectF(3, 0, e.width - 6, e.height));
        return;
    } else if (what == "preset-caption") {
        Text(p, r, Localised(e, "Share of the card per class", "종류별 저장 공간"), 10, true,
             e.state == SkinState::Down ? kText : kMuted, Qt::AlignLeft | Qt::AlignVCenter);
        return;
    } else if (what == "by-date") {
        p.setPen(QPen(kLine, 1));
        p.setBrush(QColor("#111316"));
        p.drawRect(QRectF(1.5, 2.5, 10, 10));
        if (e.state == SkinState::Down) {
            p.setPen(QPen(kAccent, 2));
            p.drawLine(QPointF(3.5, 7.5), QPointF(6, 10.5));
            p.drawLine(QPointF(6, 10.5), QPointF(10.5, 4));
        }
        return;
    } else {
        p.drawRoundedRect(r, 3, 3);
    }
    if (what.startsWith("filter-")) {
        // Skips the seven characters of "filter-". What is left, such as "E", serves as the key of
        // the colour and as the caption.
        QString c = what.mid(7);
        QColor colour = ClassColour(c);
        // A filter that is not pressed is dimmed to about 59 percent of its brightness (100/170).
        // The coloured plate covers the ground apart from a narrow rim, so Hover and Disabled are
        // hardly different from Normal.
        if (e.state != SkinState::Down)
            colour = colour.darker(170);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 2, 2);
        Text(p, r, c, 13, true, e.state == SkinState::Down ? kText : QColor("#b8bec8"));
    } else if (what == "tab-file" || what == "tab-map") {
        // The selected tab is underlined. The strip is 3 high and starts 4 above the bottom edge,
        // so the frame line under it stays visible: at a height of 24 it covers rows 20 to 22.
        if (e.state == SkinState::Down) {
            p.setPen(Qt::NoPen);
            p.setBrush(kAccent);
            p.drawRect(QRectF(2, e.height - 4, e.width - 4, 3));
        }
        Text(p, r, what == "tab-file" ? Localised(e, "File list", "파일 목록") : Localised(e, "Map", "지도"), 12, true);
    } else if (what == "tab-basic" || what == "tab-sensitivity") {
        if (e.state == SkinState::Down) {
            p.setPen(Qt::NoPen);
            p.setBrush(kAccent);
            p.drawRect(QRectF(2, e.height - 4, e.width - 4, 3));
        }
        Text(p, r, what == "tab-basic" ? Localised(e, "Basic settings", "기본 설정")
                                       : Localised(e, "Sensitivity", "감도 설정"), 12, true);
    } else if (what == "text-defaults") {
        Text(p, r, Localised(e, "Defaults", "초기값"), 14, true);
    } else if (what == "text-save") {
        Text(p, r, Localised(e, "Save", "저장"), 14, true);
    } else if (what == "text-cancel") {
        Text(p, r, Localised(e, "Cancel", "취소"), 14, true);
    } else if (what == "text-ok") {
        Text(p, r, Localised(e, "OK", "확인"), 14, true);
    } else if (what == "text-tune") {
        Text(p, r, Localised(e, "Tune...", "조정"), 10, true);
    } else if (what == "text-close") {
        Text(p, r, Localised(e, "Close", "닫기"), 14, true);
    } else if (what == "speed-unit") {
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        // This button shows a dot instead of text, at 70 percent of its width.
        p.drawEllipse(QPointF(e.width * 0.7, e.height / 2.0), 3, 3);
    } else if (what == "folder" && e.width > 40) {
        // A wide folder button keeps its glyph in the left 22 pixels and shows dots in the rest.
        // At 40 pixels or less the glyph is centred by the last branch.
        Glyph(p, what, QRectF(0, 0, 22, e.height), ink);
        Text(p, QRectF(18, 0, e.width - 18, e.height), "...", 12, true, ink);
    } else {
        Glyph(p, what, QRectF(0, 0, e.width, e.height), ink);
    }
}

// Paints from back to front, so the order of the calls matters: later boxes cover the fills
// beneath them. The coordinates are absolute pixels of the window; only the right column depends
// on gps.
void DrawMainFace(QPainter& p, const SkinEntry& e, bool gps)
{
    p.fillRect(0, 0, e.width, e.height, kBack);
    QLinearGradient top(0, 0, 0, 40);
    top.setColorAt(0, QColor("#2f3540"));
    top.setColorAt(1, QColor("#1f232a"));
    p.fillRect(0, 0, e.width, 40, top);
    p.setPen(kLine);
    p.drawLine(0, 40, e.width, 40);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QRectF(14, 10, 20, 20));
    Text(p, QRectF(14, 10, 20, 20), "Q", 13, true);
    Text(p, QRectF(42, 0, 300, 40), "Quorvane", 18, true, kText, Qt::AlignLeft | Qt::AlignVCenter);

    // Video area with its frame.
    p.setPen(QPen(kLine, 1));
    p.setBrush(Qt::black);
    // The outline falls on columns 52 and 693 and rows 81 and 562, which leaves exactly 640 by 480
    // pixels inside, from (53, 82).
    p.drawRect(QRectF(52.5, 81.5, 641, 481));
    p.setBrush(QColor("#1b1e23"));
    p.drawRoundedRect(QRectF(8.5, 576.5, 722, 56), 4, 4);

    // Right column: G-sensor, folder, list.
    p.setBrush(kPanel);
    p.drawRoundedRect(QRectF(740.5, 76.5, 280, 558), 5, 5);
    p.setBrush(QColor("#111316"));
    p.drawRect(QRectF(779.5, 80.5, 231, 91));
    Text(p, QRectF(746, 80, 32, 90), "G", 14, true, kMuted);
    // With GPS the folder box moves down by 80 and the list by 81 to make room for the readout
    // box. The boxes below are placed from these two values, so a change here moves them along.
    int listTop = gps ? 335 : 254;
    int fileTop = gps ? 262 : 182;
    p.setBrush(kBand);
    p.drawRect(QRectF(744.5, fileTop + 0.5, 273, 50));
    // The column header is 18 high and ends at listTop - 0.5, where the list begins.
    p.drawRect(QRectF(744.5, listTop - 18.5, 273, 18));
    if (gps) {
        // The readout box: the lamp, the speed digits with their unit and
        // the position texts fill it, so its caption stands above it.
        p.setBrush(QColor("#111316"));
        p.drawRect(QRectF(744.5, 195.5, 273, 44));
        Text(p, QRectF(750, 175, 200, 18), Localised(e, "GPS", "GPS 위치"), 12, true, kMuted, Qt::AlignLeft | Qt::AlignVCenter);
    }
    p.setBrush(QColor("#1b1f25"));
    // The height is taken from listTop so that the bottom edge stays at 616.5, where the footer
    // box starts: 282 high with GPS, 363 without.
    p.drawRect(QRectF(744.5, listTop - 0.5, 273, 616 - listTop + 1));
    p.setBrush(kBand);
    p.drawRect(QRectF(744.5, 616.5, 273, 20));
    p.setBrush(QColor("#15181c"));
    p.setPen(Qt::NoPen);
    // The area below row 640 gets the same colour as the ground of DrawBottomFace, so the bottom
    // panel joins it without a seam.
    p.drawRect(0, 640, e.width, e.height - 640);
}

// The bottom panel: a box for the shown year and month, one for the
// calendar, and three grooves for the time strips with their scales below.
void DrawBottomFace(QPainter& p, const SkinEntry& e)
{
    p.fillRect(0, 0, e.width, e.height, QColor("#15181c"));
    p.setPen(kLine);
    p.drawLine(0, 0, e.width, 0);
    p.setBrush(QColor("#1b1f25"));
    p.drawRoundedRect(QRectF(8.5, 6.5, 102, 97), 4, 4);
    p.drawRoundedRect(QRectF(112.5, 4.5, 134, 102), 4, 4);
    p.setBrush(Qt::black);
    p.setPen(Qt::NoPen);
    p.drawRect(QRect(119, 19, 123, 85));
    Text(p, QRectF(8, 10, 102, 20), "YEAR / MONTH", 9, true, kMuted);
    // Tops of the hour, minute and second strips, 25 apart. The scale rows below are each 15
    // further down, at 41, 66 and 91. The grooves are drawn first because the next groove begins
    // before a scale row ends, and its fill would cover the figures.
    const int stripTops[] = {26, 51, 76};
    for (int top : stripTops) {
        p.setPen(QPen(kLine, 1));
        p.setBrush(QColor("#0d0f12"));
        p.drawRect(QRectF(278.5, top - 2.5, 726, 18));
    }
    // Scales: hour cells are 30 pixels from x 282, minute and second cells 12
    // from x 282 (the strips' first cell is one pixel wider).
    for (int hour = 0; hour < 24; hour += 3)
        Text(p, QRectF(281 + 1 + 30 * hour, 41, 30, 10), QString::number(hour), 8, false, kMuted);
    // A figure box is 24 wide and starts 6 before its 12-pixel cell, so it is centred on the cell:
    // unit 5 has the cell from 342 to 354 and the box from 336 to 360. Sixty cells of 12 span the
    // same 720 pixels as 24 hours of 30.
    for (int top : {66, 91})
        for (int unit = 0; unit < 60; unit += 5)
            Text(p, QRectF(281 + 1 + 12 * unit - 6, top, 24, 10), QString::number(unit), 8, false, kMuted);
}

// One caption at a pixel position of the face. Both languages start at the same point, so either
// text has to fit the space there. A heading is drawn larger, bold and bright, other labels small
// and muted.
struct FaceLabel {
    int x, y;
    const char* english;
    const char* korean;
    bool heading;
};

// The labels of the settings editor's pages, beside or above the controls
// they name (the controls' places are the editor's layout).
const FaceLabel kSetupBasicLabels[] = {
    {650, 34, "Card", "카드", false},
    {40, 124, "Time zone", "시간대", true},
    {40, 210, "Video bit rate", "영상 비트레이트", true},
    {58, 229, "2048 kbps", "2048 kbps", false}, {204, 229, "1536 kbps", "1536 kbps", false},
    {350, 229, "1024 kbps", "1024 kbps", false},
    {40, 255, "Frames per second", "초당 프레임", true},
    {58, 274, "30", "30", false}, {131, 274, "25", "25", false}, {204, 274, "20", "20", false},
    {277, 274, "15", "15", false}, {350, 274, "10", "10", false},
    {40, 297, "Brightness", "밝기", true},
    {40, 393, "LEDs and voice prompts", "LED 및 음성 안내", true},
    {59, 413, "Button LED", "버튼 LED", false}, {278, 413, "Recording LED", "녹화 LED", false},
    {59, 458, "Start-up", "부팅 안내", false}, {278, 458, "Recording start", "녹화 시작", false},
    {59, 478, "Shock event", "충격 이벤트", false}, {278, 478, "Card clean-up", "저장 공간 정리", false},
    {59, 498, "Parking mode", "주차 모드", false}, {278, 498, "Parking reminder", "주차 알림", false},
    {59, 518, "Power off", "전원 꺼짐", false},
    {40, 539, "Prompt volume", "안내 음량", true},
    {40, 600, "Video out", "영상 출력", true},
    {59, 620, "Mode 0", "모드 0", false}, {277, 620, "Mode 1", "모드 1", false},
    {534, 144, "Continuous recording", "상시 녹화", true},
    {552, 164, "On", "켬", false}, {772, 164, "Off", "끔", false},
    {534, 189, "Sound", "음성 녹음", true},
    {552, 209, "Record", "녹음", false}, {772, 209, "Silence", "녹음 안 함", false},
    {534, 234, "Date and time stamp", "날짜 및 시간 표시", true},
    {552, 254, "Show", "표시", false}, {772, 254, "Hide", "숨김", false},
    {534, 280, "Speed stamp", "속도 표시", true},
    {552, 300, "km/h", "km/h", false}, {699, 300, "mph", "mph", false}, {845, 300, "None", "없음", false},
    {534, 346, "Normal file (min)", "일반 파일(분)", false},
    {790, 346, "Event file (min)", "이벤트 파일(분)", false},
    {534, 380, "When the card is full", "카드가 가득 차면", true},
    {552, 400, "Delete oldest", "오래된 파일 삭제", false}, {772, 400, "Keep shares", "종류별 보관", false},
    {534, 485, "Automatic parking mode", "자동 주차 모드", true},
    {552, 505, "On", "켬", false}, {772, 505, "Off", "끔", false},
};

// The three groups repeat at a distance of 134 pixels, with headings at 144, 278 and 412. Inside a
// group the axis rows are 26 apart, and the low and high marks lie 18 below the Z row.
const FaceLabel kSetupSensitivityLabels[] = {
    {650, 34, "Card", "카드", false},
    {40, 144, "Event G-sensor sensitivity", "이벤트 충격 감도", true},
    {70, 185, "X", "X", false}, {70, 211, "Y", "Y", false}, {70, 237, "Z", "Z", false},
    {40, 278, "Parking G-sensor sensitivity", "주차 충격 감도", true},
    {70, 319, "X", "X", false}, {70, 345, "Y", "Y", false}, {70, 371, "Z", "Z", false},
    {40, 412, "Motion sensitivity (parking)", "주차 동작 감지 감도", true},
    {93, 255, "low", "낮음", false}, {457, 255, "high", "높음", false},
    {93, 389, "low", "낮음", false}, {457, 389, "high", "높음", false},
};

// Draws on top of the header band and frame that DrawDialogFace has already painted; the title box
// is 51 high to match that band. The two pages share the title and the dividing lines and differ
// in their label table.
void DrawSetupFace(QPainter& p, const SkinEntry& e, bool basic)
{
    Text(p, QRectF(20, 0, 400, 51), Localised(e, "Recorder settings", "녹화기 설정"), 18, true, kText,
         Qt::AlignLeft | Qt::AlignVCenter);
    p.setPen(kLine);
    p.drawLine(17, 88, 997, 88);
    // The two tables are arrays of different length and so of different type; as spans they fit
    // one conditional expression and one loop.
    const auto labels = basic ? std::span<const FaceLabel>(kSetupBasicLabels)
                              : std::span<const FaceLabel>(kSetupSensitivityLabels);
    for (const FaceLabel& l : labels)
        Text(p, QRectF(l.x, l.y, 240, 16), Localised(e, l.english, l.korean), l.heading ? 12 : 11, l.heading,
             l.heading ? kText : kMuted, Qt::AlignLeft | Qt::AlignVCenter);
    // Text has left its own colour in the pen, so the line colour must be set again before the
    // dividers.
    p.setPen(kLine);
    p.drawLine(512, 140, 512, 650);
    p.drawLine(17, 660, 997, 660);
}

// The lower panel of the tuning dialog (its top at dialog y 389): the axis
// names over the three graphs, or the ends of the motion slider.
void DrawDetailPanel(QPainter& p, const SkinEntry& e, bool motion)
{
    p.fillRect(0, 0, e.width, e.height, kPanel);
    if (motion) {
        Text(p, QRectF(600, 135, 105, 14), Localised(e, "Sensitive", "민감"), 10, true, kMuted,
             Qt::AlignRight | Qt::AlignVCenter);
        return;
    }
    const char* axes[] = {"X", "Y", "Z"};
    const int left[] = {70, 395, 720};
    for (int i = 0; i < 3; ++i) {
        // The graph ground has 101 rows, 84 to 184, so row 134 is the exact middle, with 50 rows
        // for values on either side of zero.
        p.fillRect(QRect(left[i], 84, 250, 101), QColor("#15181c"));
        p.setPen(kLine);
        p.drawLine(left[i], 134, left[i] + 250, 134);  // value 0
        Text(p, QRectF(left[i], 62, 40, 18), axes[i], 12, true, kText, Qt::AlignLeft | Qt::AlignVCenter);
    }
}

// The parts without a dialog frame (bottom, the bands, the lower tuning panels) are handled first
// and return. What remains gets the header band and the outline, then the extras of its own name.
void DrawDialogFace(QPainter& p, const SkinEntry& e)
{
    const QString what = QString::fromLatin1(e.what);
    p.fillRect(0, 0, e.width, e.height, kPanel);
    if (what == "bottom") {
        DrawBottomFace(p, e);
        return;
    }
    if (what.startsWith("band")) {
        // The threshold bands behind the tuning graphs: the handed-in one
        // slate grey, the tuned one pale green. Both lie far in colour from
        // the three axis pens (blue, brown, magenta), so every curve stands
        // out over either band, and from each other and the panel.
        p.fillRect(0, 0, e.width, e.height, what == "band-base" ? QColor("#454c57") : QColor("#b8dcc0"));
        return;
    }
    // The hyphen matters: plain "detail" is the tuning dialog itself and has to go on to the
    // header and frame below.
    if (what.startsWith("detail-")) {
        DrawDetailPanel(p, e, what == "detail-motion");
        return;
    }
    QLinearGradient band(0, 0, 0, 51);
    band.setColorAt(0, QColor("#2f3540"));
    band.setColorAt(1, kBand);
    p.fillRect(0, 0, e.width, 51, band);
    p.setPen(kLine);
    p.setBrush(Qt::NoBrush);
    p.drawLine(0, 51, e.width, 51);
    p.drawRect(QRectF(0.5, 0.5, e.width - 1, e.height - 1));
    if (what == "message") {
        // Message boxes open over dialogs of the same dark panel colour; a
        // light edge inside the 398x258 the box shows of this face keeps
        // the box apart from the dialog under it.
        p.setPen(QPen(kEdge, 2));
        // The pen is 2 wide and centred on the rectangle, so the edge covers 0 to 2 on the near
        // sides and 396 to 398 across, 256 to 258 down, just inside the part shown.
        p.drawRect(QRectF(1, 1, 396, 256));
    }
    if (what == "info" || what == "progress") {
        p.fillRect(QRect(100, 140, 400, 80), QColor("#1b1f25"));
    }
    // "setup" is the basic page and "setup2" the sensitivity page.
    if (what == "setup" || what == "setup2")
        DrawSetupFace(p, e, what == "setup");
    if (what == "detail") {
        p.fillRect(QRect(162, 67, 316, 236), Qt::black);  // the video area
        p.setPen(kLine);
        p.drawLine(17, 388, 997, 388);
    }
}

// Small pictures chosen by name. Several branches draw nothing but text and rely on the ground
// main() has filled in; a name without a branch leaves that plain ground.
void DrawPicture(QPainter& p, const SkinEntry& e)
{
    const QString what = QString::fromLatin1(e.what);
    QRectF r(0, 0, e.width, e.height);
    if (what == "title") {
        Text(p, r, "Quorvane", 20, true, kText, Qt::AlignLeft | Qt::AlignVCenter);
    } else if (what.startsWith("legend")) {
        p.fillRect(QRectF(0, 2, 14, 7), ClassColour(what == "legend-event" ? "E" : "N"));
        Text(p, QRectF(16, 0, 31, 11), what == "legend-event" ? "EVT" : "NOR", 8, true, kText, Qt::AlignLeft | Qt::AlignVCenter);
    } else if (what == "logo") {
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        Text(p, r, "Q", 18, true);
    } else if (what == "info-title") {
        Text(p, r, "VERSION", 14, true, kText, Qt::AlignLeft | Qt::AlignVCenter);
    } else if (what == "progress-title") {
        Text(p, r, "EXPORT", 14, true, kText, Qt::AlignLeft | Qt::AlignVCenter);
    } else if (what == "banner") {
        p.fillRect(r, QColor("#1b1f25"));
        Text(p, r, "Quorvane", 26, true, kAccent);
    } else if (what == "bullet") {
        p.fillRect(r, kAccent);
    } else if (what == "message-icon") {
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawEllipse(r.adjusted(4, 4, -4, -4));
        Text(p, r, "!", 26, true);
    } else if (what == "arrow") {
        p.setPen(QPen(kText, 2));
        p.drawLine(QPointF(4, 6), QPointF(34, 6));
        p.setBrush(kText);
        p.drawPath(Triangle({30, 1}, {30, 11}, {38, 6}));
    } else if (what == "weekdays") {
        // One letter over each calendar column (17 pixels apart, Sunday first).
        const char* letters = "SMTWTFS";
        // Column c starts at 6 + 17 c, so Sunday is at 6 and Saturday at 108. Sunday is red,
        // Saturday light blue, the other days muted.
        for (int c = 0; c < 7; ++c) {
            const QColor colour = c == 0 ? QColor(255, 65, 0) : c == 6 ? QColor(78, 211, 255) : kMuted;
            Text(p, QRectF(6 + 17 * c, 0, 17, e.height), QString(QChar(letters[c])), 9, true, colour);
        }
    } else if (what == "strip-labels") {
        // The rows are 25 apart like the strips of DrawBottomFace, so each letter keeps level with
        // its strip; the two spacings have to change together.
        const char* english[] = {"H", "M", "S"};
        const char* korean[] = {"시", "분", "초"};
        for (int row = 0; row < 3; ++row)
            Text(p, QRectF(0, 4 + 25 * row, e.width - 4, 18), Localised(e, english[row], korean[row]), 12, true, kText,
                 Qt::AlignRight | Qt::AlignVCenter);
    } else if (what == "cover") {
        p.fillRect(r, kPanel);
    } else if (what.startsWith("share:")) {
        // Event, normal and parking shares side by side in their class colours.
        const QStringList parts = what.mid(6).split(',');
        // The name carries three percentages in this order. "share:30,60,10" on a width of 200
        // gives bars of 60, 120 and 20 pixels starting at 0, 60 and 180. If they add up to less
        // than 100, the ground shows at the right end.
        const char* classes[] = {"E", "N", "P"};
        double x = 0;
        for (int i = 0; i < 3; ++i) {
            const double w = e.width * parts[i].toDouble() / 100.0;
            p.fillRect(QRectF(x, 0, w, e.height), ClassColour(classes[i]));
            x += w;
        }
    } else if (what == "detail-title") {
        Text(p, r.adjusted(20, 0, 0, 0), Localised(e, "Sensitivity tuning", "감도 조정"), 18, true, kText,
             Qt::AlignLeft | Qt::AlignVCenter);
    } else if (what.startsWith("banner-")) {
        // A mode other than "motion" and "event" gets the parking text. The captions repeat the
        // headings in kSetupSensitivityLabels, so reword both together.
        const QString mode = what.mid(7);
        const char* english = mode == "motion" ? "Motion sensitivity (parking)"
                              : mode == "event" ? "Event G-sensor sensitivity"
                                                : "Parking G-sensor sensitivity";
        const char* korean = mode == "motion" ? "주차 동작 감지 감도" : mode == "event" ? "이벤트 충격 감도" : "주차 충격 감도";
        Text(p, r, Localised(e, english, korean), 12, true, kText, Qt::AlignLeft | Qt::AlignVCenter);
    } else if (what == "speed-label") {
        Text(p, r, Localised(e, "SPEED", "속도"), 11, true, kMuted);
    } else if (what == "volume-label") {
        Text(p, r, Localised(e, "VOL", "음량"), 11, true, kMuted);
    }
}

// Chooses the drawing by the kind of the entry; what the name means depends on that kind. For
// icons it is the class letter, for digits and units the text itself, for lamps and sort marks a
// state.
void Draw(QPainter& p, const SkinEntry& e)
{
    const QString what = QString::fromLatin1(e.what);
    QRectF r(0, 0, e.width, e.height);
    switch (e.kind) {
    case SkinKind::Face:
        // Names starting with "main" are the main window, and "main-gps" is its layout with the
        // readout box. Other faces are dialogs or parts of them.
        if (what.startsWith("main"))
            DrawMainFace(p, e, what == "main-gps");
        else
            DrawDialogFace(p, e);
        break;
    case SkinKind::Button:
        DrawButton(p, e);
        break;
    case SkinKind::Picture:
        DrawPicture(p, e);
        break;
    case SkinKind::Icon:
        p.setPen(Qt::NoPen);
        p.setBrush(ClassColour(what));
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 3, 3);
        // The unknown class shows a dash on the grey that ClassColour returns for it.
        Text(p, r, what == "?" ? "-" : what, 11, true);
        break;
    case SkinKind::Digit:
        p.fillRect(r, QColor("#0d0f12"));
        Text(p, r, what, 24, true, QColor("#7fd4ff"));
        break;
    case SkinKind::Lamp:
        p.setPen(Qt::NoPen);
        p.setBrush(what == "on" ? QColor("#3cb371") : QColor("#3a414c"));
        p.drawEllipse(QRectF(8, 5, 13, 13));
        break;
    case SkinKind::Unit:
        Text(p, r, what, 8, true, kMuted);
        break;
    case SkinKind::Track:
    case SkinKind::TrackFilled: {
        // The groove is at most 6 high and otherwise leaves a pixel free above and below: a height
        // of 7 gives 5, a height of 20 gives 6 from row 7. Track and TrackFilled share this shape,
        // so at equal sizes the filled one covers the empty one exactly.
        double h = std::min(6.0, e.height - 2.0);
        p.setPen(Qt::NoPen);
        p.setBrush(e.kind == SkinKind::Track ? QColor("#0d0f12") : kAccent);
        p.drawRoundedRect(QRectF(0, (e.height - h) / 2, e.width, h), h / 2, h / 2);
        break;
    }
    case SkinKind::Thumb:
        p.setPen(QPen(kLine, 1));
        p.setBrush(e.state == SkinState::Down ? kAccent : kText);
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        break;
    case SkinKind::SortMark:
        p.setPen(Qt::NoPen);
        p.setBrush(kText);
        p.drawPath(what == "ascending" ? Triangle({0, 7}, {7, 7}, {3.5, 1}) : Triangle({0, 1}, {7, 1}, {3.5, 7}));
        break;
    case SkinKind::ListBack:
        p.fillRect(r, QColor("#1b1f25"));
        p.setPen(QColor("#232830"));
        // Lines at 19, 39, 59 and so on close rows of 20 pixels, so the list has to use that row
        // height for its items to match them.
        for (int y = 19; y < e.height; y += 20)
            p.drawLine(0, y, e.width, y);
        break;
    case SkinKind::SelectBar: {
        QLinearGradient g(0, 0, 0, e.height);
        g.setColorAt(0, QColor("#3d8bd9"));
        g.setColorAt(1, QColor("#2a6cb0"));
        p.fillRect(r, g);
        break;
    }
    case SkinKind::WindowIcon:
        p.setPen(Qt::NoPen);
        p.setBrush(what == "gps" ? QColor("#3cb371") : kAccent);
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        Text(p, r, "Q", 20, true);
        break;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return WriteSkin(argc, argv, "skin_gen", SkinEntries(), [](const SkinEntry& e) {
        // Check marks and radio marks leave their label area to the face
        // under them; every other picture is opaque.
        const bool mark = QLatin1String(e.what) == "radio" || QLatin1String(e.what) == "by-date";
        // Opaque pictures use a format without transparency; marks need the alpha channel,
        // premultiplied because that is the form QPainter blends in.
        QImage image(e.width, e.height, mark ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        // A new QImage holds undefined pixels, so it has to be filled before drawing; many entries
        // paint only part of their area.
        image.fill(mark ? QColor(Qt::transparent) : QColor("#16191d"));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        Draw(painter, e);
        return image;
    });
}
