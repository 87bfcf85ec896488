// Paints every icon of the application from simple shapes, so the pictures are our own
// and can be redrawn at any time. Writes icons/*.png and images/*.png below the given folder.

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <cstdio>
#include <functional>

namespace {

using Painter = std::function<void(QPainter&)>;

// One picture to write. The size sets just the scale in writeIcon(), so the same painter can serve
// several entries.
struct Icon
{
    QString file;     // relative to the output folder
    int size;
    Painter paint;    // draws on a 24x24 canvas; scaled down for 16x16 icons
};

const QColor outline(40, 40, 40);

// Shaded disc, used alone for the status dots and as the ground of other icons. The gradient is
// centred at (9, 9), up and left of the disc's centre (12, 12), which makes the light seem to fall
// from there. It leaves its own pen and brush set, so a caller that paints on top must choose new
// ones.
void dot(QPainter& p, const QColor& fill)
{
    QRadialGradient g(QPointF(9, 9), 12);
    g.setColorAt(0, fill.lighter(160));
    g.setColorAt(1, fill.darker(110));
    p.setPen(QPen(fill.darker(170), 1.2));
    p.setBrush(g);
    p.drawEllipse(QRectF(3, 3, 18, 18));
}

void speechBubble(QPainter& p)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(2, 3, 20, 13), 4, 4);
    QPolygonF tail;
    tail << QPointF(6, 15) << QPointF(5, 21) << QPointF(11, 15);
    path.addPolygon(tail);
    // The tail starts at y 15, inside the body that ends at y 16. Merging the two shapes removes
    // the line between them; unmerged, the overlap would also stay unfilled under the path's
    // odd-even rule.
    path = path.simplified();
    p.setPen(QPen(QColor(30, 110, 30), 1.4));
    p.setBrush(QColor(120, 220, 110));
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 110, 30));
    // The dots sit at x 7, 12 and 17, centred on the bubble.
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(7 + 5 * i, 9.5), 1.5, 1.5);
}

void moon(QPainter& p)
{
    QPainterPath full;
    full.addEllipse(QRectF(3, 3, 18, 18));
    QPainterPath bite;
    // The cutting circle has its centre at (17, 8), up and right of the disc's (12, 12), so what
    // is left is a crescent open to the upper right.
    bite.addEllipse(QRectF(9, 0, 16, 16));
    p.setPen(QPen(QColor(150, 100, 0), 1.2));
    p.setBrush(QColor(250, 200, 50));
    p.drawPath(full.subtracted(bite));
}

void noEntry(QPainter& p)
{
    dot(p, QColor(210, 30, 30));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The bar spans y 10 to 14 and so is centred on the disc drawn before it.
    p.drawRoundedRect(QRectF(6, 10, 12, 4), 1, 1);
}

void ring(QPainter& p)
{
    // A pen 3 wide on a radius of 7.5 covers radii 6 to 9, so the ring reaches the same 3-to-21
    // square as the disc in dot().
    p.setPen(QPen(QColor(110, 110, 110), 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(4.5, 4.5, 15, 15));
}

void envelope(QPainter& p)
{
    p.setPen(QPen(outline, 1.2));
    p.setBrush(QColor(255, 240, 170));
    p.drawRect(QRectF(2.5, 5.5, 19, 13));
    p.setBrush(Qt::NoBrush);
    QPolygonF flap;
    flap << QPointF(2.5, 5.5) << QPointF(12, 13) << QPointF(21.5, 5.5);
    p.drawPolyline(flap);
    // a red mark: something new arrived
    p.setPen(Qt::NoPen);
    // Painted last, so that it lies over the corner of the envelope.
    p.setBrush(QColor(220, 40, 40));
    p.drawEllipse(QPointF(19, 6), 3.5, 3.5);
}

void person(QPainter& p, const QColor& body)
{
    p.setPen(QPen(body.darker(160), 1.2));
    p.setBrush(body);
    p.drawEllipse(QRectF(8, 2, 8, 8));
    QPainterPath torso;
    torso.moveTo(3, 22);
    // The control points at y 12 pull the shoulders up to y 14.5 at the middle ((22 + 3*12 + 3*12
    // + 22) / 8), which leaves a gap below the head ending at y 10.
    torso.cubicTo(3, 12, 21, 12, 21, 22);
    torso.closeSubpath();
    p.drawPath(torso);
}

void addUser(QPainter& p)
{
    person(p, QColor(70, 130, 220));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 160, 30));
    // Both bars are centred on (19.5, 8.5), so they form an even plus sign; move or resize them
    // together.
    p.drawRect(QRectF(15, 7, 9, 3));
    p.drawRect(QRectF(18, 4, 3, 9));
}

// Common part of soundOn() and soundOff(). The cone ends at x 13, which leaves the right side of
// the canvas for waves or a cross.
void speaker(QPainter& p)
{
    QPolygonF cone;
    cone << QPointF(2, 9) << QPointF(7, 9) << QPointF(13, 3) << QPointF(13, 21) << QPointF(7, 15)
         << QPointF(2, 15);
    p.setPen(QPen(outline, 1.2));
    p.setBrush(QColor(90, 90, 100));
    p.drawPolygon(cone);
}

void soundOn(QPainter& p)
{
    speaker(p);
    p.setPen(QPen(QColor(30, 90, 200), 1.8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock.
    // Starting at -50 and sweeping 100 gives an arc from -50 to +50 degrees, symmetric about the
    // horizontal.
    p.drawArc(QRectF(10, 7, 8, 10), -50 * 16, 100 * 16);
    p.drawArc(QRectF(9, 3, 13, 18), -50 * 16, 100 * 16);
}

void soundOff(QPainter& p)
{
    speaker(p);
    p.setPen(QPen(QColor(210, 30, 30), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(15, 8), QPointF(22, 16));
    p.drawLine(QPointF(22, 8), QPointF(15, 16));
}

void gear(QPainter& p)
{
    QPainterPath teeth;
    const QPointF c(12, 12);
    for (int i = 0; i < 8; ++i) {
        const qreal a = qDegreesToRadians(45.0 * i);
        QPainterPath tooth;
        // The tooth is built around the origin, pointing up from radius 5 to 11, so that turning
        // it about the origin is enough to place it.
        tooth.addRect(QRectF(-2.2, -11, 4.4, 6));
        QTransform t;
        // Calls on a QTransform act on points in reverse order: the tooth is first rotated, then
        // moved to the centre. For i = 2 the tip (0, -11) turns to (11, 0) and ends at (23, 12).
        t.translate(c.x(), c.y());
        t.rotateRadians(a);
        teeth.addPath(t.map(tooth));
    }
    QPainterPath wheel;
    // The wheel's radius of 7.5 covers the inner ends of the teeth at radius 5, so the union is
    // one outline without gaps.
    wheel.addEllipse(c, 7.5, 7.5);
    wheel = wheel.united(teeth);
    QPainterPath hole;
    hole.addEllipse(c, 3, 3);
    p.setPen(QPen(QColor(60, 60, 70), 1));
    p.setBrush(QColor(150, 155, 165));
    // Subtracting the hole leaves the middle transparent instead of painted.
    p.drawPath(wheel.subtracted(hole));
}

void exitDoor(QPainter& p)
{
    p.setPen(QPen(outline, 1.2));
    p.setBrush(QColor(150, 95, 45));
    p.drawRect(QRectF(3.5, 2.5, 11, 19));
    p.setBrush(QColor(240, 200, 60));
    p.drawEllipse(QPointF(12, 12), 1.2, 1.2);
    // arrow leaving through the door
    p.setPen(QPen(QColor(200, 30, 30), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The shaft starts inside the door, whose right edge is x 14.5, and all three strokes meet at
    // the tip (21, 12).
    p.drawLine(QPointF(11, 12), QPointF(21, 12));
    p.drawLine(QPointF(17.5, 8.5), QPointF(21, 12));
    p.drawLine(QPointF(17.5, 15.5), QPointF(21, 12));
}

void copySheets(QPainter& p)
{
    p.setPen(QPen(outline, 1.1));
    p.setBrush(QColor(215, 215, 225));
    p.drawRect(QRectF(3.5, 2.5, 11, 14));
    // The front sheet is painted second, because it has to cover the corner of the one behind.
    p.setBrush(Qt::white);
    p.drawRect(QRectF(9.5, 7.5, 11, 14));
    p.setPen(QPen(QColor(120, 120, 140), 1));
    for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(12, 11.5 + 3 * i), QPointF(18, 11.5 + 3 * i));
}

// The own address: a small QR code, three finder squares and a few modules. Laid out on the
// pixels of the 16x16 icon (1 pixel = 1.5 units of the canvas), so it stays sharp.
void qrCode(QPainter& p)
{
    // For a 16x16 icon writeIcon() scales by 16/24, which cancels the 1.5 here: px(2, 2, 5, 5)
    // covers pixels 2 to 6 exactly, with no half-covered edges to blur.
    const auto px = [](qreal x, qreal y, qreal w, qreal h) { return QRectF(1.5 * x, 1.5 * y, 1.5 * w, 1.5 * h); };
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 120, 140));
    p.drawRect(px(0, 0, 16, 16));
    p.setBrush(Qt::white);
    p.drawRect(px(1, 1, 14, 14));
    const QColor dark(30, 30, 45);
    // Each finder is three squares of 5, 3 and 1 pixels painted over one another, so their order
    // matters. The loop ends with the dark brush set, which the modules below rely on.
    for (const QPointF corner : {QPointF(2, 2), QPointF(9, 2), QPointF(2, 9)}) {
        p.setBrush(dark);
        p.drawRect(px(corner.x(), corner.y(), 5, 5));
        p.setBrush(Qt::white);
        p.drawRect(px(corner.x() + 1, corner.y() + 1, 3, 3));
        p.setBrush(dark);
        p.drawRect(px(corner.x() + 2, corner.y() + 2, 1, 1));
    }
    // adjusted() widens each module from 1 to 2 pixels a side. The one at (13, 12) therefore ends
    // at x 15, just where the white area ends.
    for (const QPointF module : {QPointF(9, 9), QPointF(12, 9), QPointF(10, 11), QPointF(13, 12), QPointF(9, 13), QPointF(11, 13)})
        p.drawRect(px(module.x(), module.y(), 1, 1).adjusted(0, 0, 1.5, 1.5));
}

void infoCircle(QPainter& p)
{
    dot(p, QColor(40, 100, 210));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12, 7.5), 1.8, 1.8);
    p.drawRoundedRect(QRectF(10.4, 10.5, 3.2, 7.5), 1, 1);
}

void questionMark(QPainter& p)
{
    dot(p, QColor(95, 105, 125));
    p.setPen(QPen(Qt::white, 2.6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The negative span runs clockwise: from the left side (180 degrees) over the top to -70
    // degrees, close to the bottom, where the stem takes over.
    p.drawArc(QRectF(8, 5.5, 8, 7), 180 * 16, -250 * 16);
    p.drawLine(QPointF(12, 12.5), QPointF(12, 14.5));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12, 18), 1.6, 1.6);
}

void padlock(QPainter& p)
{
    p.setPen(QPen(QColor(110, 110, 120), 2.6));
    p.setBrush(Qt::NoBrush);
    // The half circle ends at y 9. The two lines carry it down to y 11, and the body, painted
    // afterwards from y 10.5, hides their ends.
    p.drawArc(QRectF(7, 3, 10, 12), 0, 180 * 16);
    p.drawLine(QPointF(7, 9), QPointF(7, 11));
    p.drawLine(QPointF(17, 9), QPointF(17, 11));
    p.setPen(QPen(QColor(140, 100, 0), 1.2));
    p.setBrush(QColor(235, 185, 40));
    p.drawRoundedRect(QRectF(4.5, 10.5, 15, 11), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 60, 0));
    p.drawEllipse(QPointF(12, 15), 1.6, 1.6);
    p.drawRect(QRectF(11.3, 15, 1.4, 3.5));
}

void plug(QPainter& p)
{
    p.setPen(QPen(outline, 1.2));
    p.setBrush(QColor(70, 70, 80));
    p.drawRoundedRect(QRectF(5.5, 7.5, 13, 9), 2, 2);
    p.setBrush(QColor(200, 200, 200));
    // The pins end at y 7.5, the top edge of the body.
    p.drawRect(QRectF(8, 2.5, 2, 5));
    p.drawRect(QRectF(14, 2.5, 2, 5));
    p.setPen(QPen(QColor(70, 70, 80), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath cable;
    cable.moveTo(12, 16.5);
    cable.cubicTo(12, 22, 20, 18, 21, 22.5);
    p.drawPath(cable);
}

void palette(QPainter& p)
{
    QPainterPath board;
    board.addEllipse(QRectF(2, 3, 20, 18));
    QPainterPath thumb;
    thumb.addEllipse(QRectF(12, 14, 5, 4.5));
    p.setPen(QPen(QColor(120, 80, 30), 1.2));
    p.setBrush(QColor(225, 185, 125));
    // The thumb hole is cut out of the shape, so the background shows through it.
    p.drawPath(board.subtracted(thumb));
    const QColor paints[] = {QColor(220, 40, 40), QColor(40, 170, 40), QColor(40, 90, 220),
                             QColor(245, 210, 40)};
    const QPointF spots[] = {QPointF(7, 9), QPointF(12, 7), QPointF(17, 9.5), QPointF(6.5, 14.5)};
    p.setPen(Qt::NoPen);
    // Colours and spots are paired by index; the bound must change along with both arrays.
    for (int i = 0; i < 4; ++i) {
        p.setBrush(paints[i]);
        p.drawEllipse(spots[i], 2.2, 2.2);
    }
}

// The application's own icon, for the desktop: a speech bubble on a blue tile, with a green
// "online" dot. Drawn for every size the hicolor theme is given.
void appIcon(QPainter& p)
{
    // The gradient is given in canvas units, so it spans the tile at each output size.
    QLinearGradient tile(0, 0, 0, 24);
    tile.setColorAt(0, QColor(70, 130, 220));
    tile.setColorAt(1, QColor(25, 60, 140));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(1, 1, 22, 22), 5, 5);

    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(4, 5, 16, 11), 4, 4);
    QPolygonF tail;
    tail << QPointF(7, 15) << QPointF(6, 20) << QPointF(12, 15);
    bubble.addPolygon(tail);
    p.setBrush(Qt::white);
    p.drawPath(bubble.simplified());
    p.setBrush(QColor(25, 60, 140));
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(8 + 4 * i, 10.5), 1.3, 1.3);

    // The white rim sets the green dot off from the blue tile.
    p.setPen(QPen(Qt::white, 1));
    p.setBrush(QColor(40, 190, 40));
    p.drawEllipse(QPointF(19, 19), 3, 3);
}

QList<Icon> icons()
{
    QList<Icon> all = {
        {"icons/about.png", 16, infoCircle},
        {"icons/add_user.png", 16, addUser},
        {"icons/chatty.png", 16, speechBubble},
        {"icons/dnd.png", 16, noEntry},
        {"icons/editcopy.png", 16, copySheets},
        {"icons/encrypted24.png", 24, padlock},
        {"icons/exit.png", 16, exitDoor},
        {"icons/green.png", 16, [](QPainter& p) { dot(p, QColor(40, 190, 40)); }},
        {"icons/invisible.png", 16, ring},
        {"icons/my_address.png", 16, qrCode},
        {"icons/looknfeel24.png", 24, palette},
        {"icons/red.png", 16, [](QPainter& p) { dot(p, QColor(215, 35, 35)); }},
        {"icons/send.png", 16, envelope},
        {"icons/settings.png", 16, gear},
        {"icons/socket24.png", 24, plug},
        {"icons/sound.png", 16, soundOn},
        {"icons/sound_off.png", 16, soundOff},
        {"icons/status_unknown.png", 16, questionMark},
        {"icons/userblue24.png", 24, [](QPainter& p) { person(p, QColor(70, 130, 220)); }},
        {"icons/xa.png", 16, moon},
        {"icons/yellow.png", 16, [](QPainter& p) { dot(p, QColor(240, 200, 30)); }},
        {"images/info16.png", 16, infoCircle},
    };
    // arg() replaces both %1 marks, so 48 gives hicolor/48x48/apps/palaverkit.png.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        all.append({QStringLiteral("hicolor/%1x%1/apps/palaverkit.png").arg(size), size, appIcon});
    return all;
}

// Renders one icon in memory and saves it as PNG, creating its folder when needed. A failure is
// reported here and returned as false.
bool writeIcon(const QDir& out, const Icon& icon)
{
    QImage image(icon.size, icon.size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it must be cleared before painting.
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is saved.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Maps the 24-unit canvas to the icon's pixels: a factor of 2/3 for 16, 1 for 24 and about
        // 10.7 for 256.
        p.scale(icon.size / 24.0, icon.size / 24.0);
        icon.paint(p);
    }
    const QString path = out.filePath(icon.file);
    if (!QDir().mkpath(QFileInfo(path).path()) || !image.save(path, "PNG")) {
        std::fprintf(stderr, "iconpainter: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

// Exits with 0 when every icon was written, 1 when at least one failed and 2 for a wrong number of
// arguments.
int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: iconpainter <output folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    bool ok = true;
    // writeIcon() stands before && so that it still runs after an earlier failure, and the
    // remaining icons get written.
    for (const Icon& icon : icons())
        ok = writeIcon(out, icon) && ok;
    return ok ? 0 : 1;
}
