// Draws the map program's skin: its background, corner and title pictures,
// the five buttons in their states and the window icon, our own flat
// artwork, written as PNGs with a resource list for the build to embed.

#include <QPainter>
#include <QPainterPath>

#include "SkinWriter.h"

// Qt paints large pictures on threads of its own, which are not instrumented;
// what the race detector sees inside them is not ours.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Core.so.6\nrace:libQt6Gui.so.6\nrace:libQt6Core.so.6\n";
}

namespace {

const QColor kReadoutBand("#25313d");
const QColor kCaptionPlate("#e9eef2");

enum class Art { Back, Corner, Title, Spare, Quit, Minimize, Maximize, FindCar, Unit, Icon };
enum class State { Normal, Hover, Down };

struct Picture {
    int id, width, height;
    Art art;
    State state;
};

// Ids and sizes as the map window loads them.
constexpr Picture kPictures[] = {
    {130, 1864, 1050, Art::Back, State::Normal},   {140, 137, 80, Art::Corner, State::Normal},
    {141, 137, 80, Art::Spare, State::Normal},     {142, 270, 40, Art::Title, State::Normal},
    {136, 22, 22, Art::Quit, State::Normal},       {131, 22, 22, Art::Quit, State::Hover},
    {135, 22, 22, Art::Quit, State::Down},         {133, 22, 22, Art::Minimize, State::Normal},
    {134, 22, 22, Art::Minimize, State::Hover},    {132, 22, 22, Art::Minimize, State::Down},
    {139, 22, 22, Art::Maximize, State::Normal},   {137, 22, 22, Art::Maximize, State::Hover},
    {138, 22, 22, Art::Maximize, State::Down},     {145, 24, 24, Art::FindCar, State::Normal},
    {143, 24, 24, Art::FindCar, State::Hover},     {144, 24, 24, Art::FindCar, State::Down},
    {148, 15, 14, Art::Unit, State::Normal},       {146, 15, 14, Art::Unit, State::Hover},
    {147, 15, 14, Art::Unit, State::Down},         {149, 32, 32, Art::Icon, State::Normal},
};

QColor ButtonFace(State state)
{
    switch (state) {
    case State::Hover: return QColor("#4a6d8c");
    case State::Down: return QColor("#22384b");
    default: return QColor("#33495c");
    }
}

void DrawGlyph(QPainter& p, Art art, const QRectF& r)
{
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(Qt::NoBrush);
    const QRectF in = r.adjusted(r.width() * 0.3, r.height() * 0.3, -r.width() * 0.3, -r.height() * 0.3);
    switch (art) {
    case Art::Quit:
        p.drawLine(in.topLeft(), in.bottomRight());
        p.drawLine(in.topRight(), in.bottomLeft());
        break;
    case Art::Minimize: p.drawLine(in.bottomLeft(), in.bottomRight()); break;
    case Art::Maximize: p.drawRect(in); break;
    case Art::FindCar:
        p.drawEllipse(in);
        p.drawLine(QPointF(r.center().x(), r.top() + 2), QPointF(r.center().x(), r.bottom() - 2));
        p.drawLine(QPointF(r.left() + 2, r.center().y()), QPointF(r.right() - 2, r.center().y()));
        break;
    case Art::Unit:
        p.setPen(QPen(Qt::white, 1.5));
        p.drawLine(QPointF(r.left() + 3, r.center().y()), QPointF(r.right() - 3, r.center().y()));
        p.drawLine(QPointF(r.right() - 6, r.top() + 3), QPointF(r.right() - 3, r.center().y()));
        p.drawLine(QPointF(r.left() + 6, r.bottom() - 3), QPointF(r.left() + 3, r.center().y()));
        break;
    default: break;
    }
}

void Draw(QPainter& p, const Picture& picture)
{
    const QRectF r(0, 0, picture.width, picture.height);
    switch (picture.art) {
    case Art::Back: {
        QLinearGradient band(0, 0, 0, 70);
        band.setColorAt(0, QColor("#2b3b4a"));
        band.setColorAt(1, QColor("#1a242e"));
        p.fillRect(r, QColor("#1a242e"));
        p.fillRect(QRectF(0, 0, r.width(), 70), band);
        // The readout band: white values on a dark ground, the black
        // captions "SPEED" and the unit each on a light plate of its own.
        p.fillRect(QRectF(0, 40, r.width(), 30), kReadoutBand);
        p.fillRect(QRectF(6, 44, 52, 22), kCaptionPlate);
        p.fillRect(QRectF(116, 44, 40, 22), kCaptionPlate);
        break;
    }
    case Art::Corner:
    case Art::Spare:
        p.fillRect(r, QColor("#1f2c38"));
        p.fillRect(QRectF(0, 40, r.width(), 30), kReadoutBand);
        break;
    case Art::Title:
        p.fillRect(r, QColor("#2b3b4a"));
        p.setPen(Qt::white);
        p.setFont(QFont("DejaVu Sans", 15, QFont::Bold));
        p.drawText(r.adjusted(14, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, "Tarvo  map");
        break;
    case Art::Icon:
        p.fillRect(r, QColor("#33495c"));
        p.setPen(QPen(QColor("#ff6600"), 4));
        p.drawPolyline(QPolygonF({{4, 26}, {12, 14}, {20, 18}, {28, 6}}));
        break;
    default:
        p.setPen(Qt::NoPen);
        p.setBrush(ButtonFace(picture.state));
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        DrawGlyph(p, picture.art, r);
        break;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return WriteSkin(argc, argv, "tarvo_skin_gen", kPictures, [](const Picture& picture) {
        QImage image(picture.width, picture.height, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        Draw(painter, picture);
        return image;
    });
}
