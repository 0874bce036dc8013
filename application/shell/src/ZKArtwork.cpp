/*
 * Draws the application's images with QPainter instead of loading files: imageNamed maps a name to
 * a drawing and returns a QPixmap of the requested size. Exact names select row backgrounds, a
 * warning placard or a small device bar. Any other name is matched against the kMotifs table,
 * whose colour and glyph code drive placard. placard paints a rounded gradient tile, then calls
 * drawGlyph to stroke a white symbol on it. Every drawing is scaled from the target size.
 */
#include "zk/app/ZKArtwork.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace zk::app::ZKArtwork {

namespace {

// One table row: key is looked for as a substring of the requested name, color tints the tile, and
// glyph picks a case in drawGlyph; several keys share a glyph.
struct Motif {
    const char* key;
    QColor color;
    char glyph;  // drawing kind
};

// Placard names map to a colour and a symbol.
const Motif kMotifs[] = {
    {"ComputerCheck", QColor(70, 130, 200), 'c'},   {"MemoryTest", QColor(80, 160, 90), 'm'},
    {"SurfaceScan", QColor(200, 120, 50), 'd'},     {"SMART", QColor(180, 70, 70), 'h'},
    {"VolumeStructures", QColor(90, 110, 190), 't'}, {"VideoMemory", QColor(140, 90, 180), 'v'},
    {"FileStructures", QColor(60, 150, 160), 'f'},  {"vBerth", QColor(110, 120, 140), 'b'},
    {"VolumeRebuild", QColor(200, 90, 60), 'r'},    {"FileOptimization", QColor(70, 160, 120), 'o'},
    {"VolumeOptimization", QColor(60, 140, 190), 'o'}, {"Cloning", QColor(120, 100, 180), 'k'},
    {"DataRecovery", QColor(210, 150, 40), 'r'},    {"WipeData", QColor(190, 60, 80), 'w'},
    {"Journaling", QColor(100, 130, 90), 'j'},      {"DiskPermissions", QColor(150, 120, 70), 'p'},
    {"NetworkTraffic", QColor(50, 140, 200), 'n'},  {"VideoGeometry", QColor(130, 80, 160), 'v'},
    {"Audio", QColor(200, 80, 140), 'a'},
};

// Paints a white drive body inset 18% from each side and 25% from top and bottom, with a faint
// dark spot near its right end and a 3-pixel slot from its left; for a 62×62 rect the body is
// about 39.7×31 and the spot radius 4.65. It leaves the pen off, so callers must restore it before
// stroking.
void drawDisk(QPainter& p, const QRectF& r) {
    QRectF body = r.adjusted(r.width() * 0.18, r.height() * 0.25, -r.width() * 0.18, -r.height() * 0.25);
    p.setBrush(QColor(255, 255, 255, 230));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(body, 4, 4);
    p.setBrush(QColor(0, 0, 0, 70));
    p.drawEllipse(QPointF(body.right() - body.height() * 0.35, body.center().y()), body.height() * 0.15, body.height() * 0.15);
    p.drawRect(QRectF(body.left() + 5, body.center().y() - 1.5, body.width() * 0.45, 3));
}

// Every coordinate is a multiple of s, 28% of the width: for a 62-wide rect s is about 17.4 and
// the pen is max(2, 62/16) = 3.875 wide. The brush is cleared so outlines stay hollow unless a
// case sets one.
void drawGlyph(QPainter& p, const QRectF& r, char glyph) {
    QPen white(QColor(255, 255, 255, 235), std::max(2.0, r.width() / 16));
    white.setCapStyle(Qt::RoundCap);
    p.setPen(white);
    p.setBrush(Qt::NoBrush);
    QPointF c = r.center();
    double s = r.width() * 0.28;
    switch (glyph) {
    case 'm':  // memory module
        p.drawRect(QRectF(c.x() - s * 1.2, c.y() - s * 0.5, s * 2.4, s));
        // Four pins spaced 0.66·s from x−s land near −s, −0.34s, 0.32s and 0.98s from the centre.
        for (int i = 0; i < 4; ++i) p.drawLine(QPointF(c.x() - s + i * s * 0.66, c.y() + s * 0.5), QPointF(c.x() - s + i * s * 0.66, c.y() + s * 0.8));
        break;
    case 'd': case 'k': case 'b': case 'j':
        drawDisk(p, r);
        if (glyph == 'k') {
            // drawDisk switched the pen off, so the underline for 'k' needs the white pen again.
            p.setPen(white);
            p.drawLine(QPointF(c.x() - s * 0.4, c.y() + s * 1.0), QPointF(c.x() + s * 0.4, c.y() + s * 1.0));
        }
        break;
    case 'h': {  // heart beat line
        QPainterPath path;
        path.moveTo(c.x() - s * 1.2, c.y());
        path.lineTo(c.x() - s * 0.4, c.y());
        path.lineTo(c.x() - s * 0.1, c.y() - s * 0.8);
        path.lineTo(c.x() + s * 0.25, c.y() + s * 0.8);
        path.lineTo(c.x() + s * 0.5, c.y());
        path.lineTo(c.x() + s * 1.2, c.y());
        p.drawPath(path);
        break;
    }
    case 't': case 'f': {  // tree of folders
        p.drawLine(QPointF(c.x() - s * 0.8, c.y() - s), QPointF(c.x() - s * 0.8, c.y() + s * 0.8));
        for (int i = 0; i < 3; ++i) {
            double y = c.y() - s * 0.6 + i * s * 0.7;
            p.drawLine(QPointF(c.x() - s * 0.8, y), QPointF(c.x() - s * 0.2, y));
            p.drawRect(QRectF(c.x() - s * 0.1, y - s * 0.2, s * 1.0, s * 0.4));
        }
        break;
    }
    case 'v': case 'c':  // display
        p.drawRoundedRect(QRectF(c.x() - s * 1.1, c.y() - s * 0.8, s * 2.2, s * 1.4), 3, 3);
        p.drawLine(QPointF(c.x() - s * 0.4, c.y() + s * 1.0), QPointF(c.x() + s * 0.4, c.y() + s * 1.0));
        if (glyph == 'c') p.drawLine(QPointF(c.x() - s * 0.4, c.y() - s * 0.1), QPointF(c.x() + s * 0.4, c.y() - s * 0.1));
        break;
    case 'r': case 'o': case 'p': {  // circular arrow
        // Qt arc angles are in sixteenths of a degree: the arc starts at 30° and sweeps 300°,
        // leaving a 60° gap on the right. Both arrowhead lines start at (0.87s, −0.5s), which is
        // s·cos 30° and −s·sin 30°, the arc's start point.
        p.drawArc(QRectF(c.x() - s, c.y() - s, 2 * s, 2 * s), 30 * 16, 300 * 16);
        p.drawLine(QPointF(c.x() + s * 0.87, c.y() - s * 0.5), QPointF(c.x() + s * 0.87, c.y() - s * 1.1));
        p.drawLine(QPointF(c.x() + s * 0.87, c.y() - s * 0.5), QPointF(c.x() + s * 0.3, c.y() - s * 0.5));
        break;
    }
    case 'w':  // cross
        p.drawLine(c + QPointF(-s * 0.8, -s * 0.8), c + QPointF(s * 0.8, s * 0.8));
        p.drawLine(c + QPointF(s * 0.8, -s * 0.8), c + QPointF(-s * 0.8, s * 0.8));
        break;
    case 'n':  // three linked nodes
        p.drawLine(c + QPointF(-s, s * 0.6), c + QPointF(0, -s * 0.7));
        p.drawLine(c + QPointF(s, s * 0.6), c + QPointF(0, -s * 0.7));
        // The circles are filled after the lines are drawn, so they cover the line ends.
        p.setBrush(Qt::white);
        for (QPointF q : {c + QPointF(-s, s * 0.6), c + QPointF(s, s * 0.6), c + QPointF(0, -s * 0.7)}) p.drawEllipse(q, s * 0.25, s * 0.25);
        break;
    // 'a' shares the default path, so any code without a case, such as the 'x' used for unmatched
    // names, also draws the wave.
    case 'a':  // wave
    default: {
        QPainterPath path;
        path.moveTo(c.x() - s * 1.2, c.y());
        // 25 points 0.1·s apart span exactly −1.2s to +1.2s, with heights of 0.6·s·sin(0.8·i).
        for (int i = 0; i <= 24; ++i) {
            double x = c.x() - s * 1.2 + i * s * 0.1;
            path.lineTo(x, c.y() + std::sin(i * 0.8) * s * 0.6);
        }
        p.drawPath(path);
    }
    }
}

// The rect is inset one pixel so the 1-pixel border is not clipped. Corners round at 22% of the
// width, and a faint white overlay covers the top 45% before the glyph is drawn. The transparent
// fill keeps the area outside the corners see-through.
QPixmap placard(const Motif& motif, const QSize& size) {
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r(1, 1, size.width() - 2, size.height() - 2);
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, motif.color.lighter(140));
    g.setColorAt(1, motif.color.darker(115));
    p.setBrush(g);
    p.setPen(QPen(motif.color.darker(140), 1));
    p.drawRoundedRect(r, r.width() * 0.22, r.width() * 0.22);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 40));
    p.drawRoundedRect(QRectF(r.left() + 2, r.top() + 2, r.width() - 4, r.height() * 0.45), r.width() * 0.2, r.width() * 0.2);
    drawGlyph(p, r, motif.glyph);
    return pm;
}

// When selected, the gradient is blue whatever device is; otherwise device picks a slightly
// lighter pair. The half-pixel offsets keep each antialiased 1-pixel edge line on a single pixel
// row.
QPixmap background(const QSize& size, bool selected, bool device) {
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r(0, 0, size.width(), size.height());
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    if (selected) {
        g.setColorAt(0, QColor(88, 128, 190));
        g.setColorAt(1, QColor(56, 94, 160));
    } else {
        g.setColorAt(0, device ? QColor(252, 252, 253) : QColor(246, 248, 251));
        g.setColorAt(1, device ? QColor(240, 242, 246) : QColor(232, 236, 242));
    }
    p.fillRect(r, g);
    p.setPen(QColor(0, 0, 0, selected ? 60 : 28));
    p.drawLine(r.bottomLeft() + QPointF(0, -0.5), r.bottomRight() + QPointF(0, -0.5));
    p.setPen(QColor(255, 255, 255, selected ? 50 : 200));
    p.drawLine(r.topLeft() + QPointF(0, 0.5), r.topRight() + QPointF(0, 0.5));
    return pm;
}

} // namespace

QPixmap imageNamed(const QString& name, const QSize& size) {
    // Exact names are tested before the substring search, so these never reach kMotifs.
    if (name == "taskTrayBackground") return background(size, false, false);
    if (name == "taskTraySelection") return background(size, true, false);
    if (name == "pickerDeviceBackground") return background(size, false, true);
    if (name == "pickerDeviceSelection") return background(size, true, true);
    if (name == "warning") return placard(Motif{"", QColor(220, 160, 40), 'w'}, size);
    if (name == "deviceDisk" || name == "deviceVolume") {
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        // The bar fills the middle 60% of the height with 2-pixel side margins; only the base
        // colour differs between disk and volume.
        QRectF r(2, size.height() * 0.2, size.width() - 4, size.height() * 0.6);
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        QColor base = name == "deviceDisk" ? QColor(150, 158, 170) : QColor(110, 150, 200);
        g.setColorAt(0, base.lighter(140));
        g.setColorAt(1, base.darker(120));
        p.setBrush(g);
        p.setPen(QPen(base.darker(150), 1));
        p.drawRoundedRect(r, 3, 3);
        p.setBrush(QColor(90, 220, 120));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(r.right() - 5, r.center().y()), 2, 2);
        return pm;
    }
    // Case-sensitive substring match in table order, so the first key found wins:
    // "selectedSurfaceScanPlacard" gets the orange disk tile.
    for (const Motif& m : kMotifs)
        if (name.contains(QLatin1String(m.key))) return placard(m, size);
    // No key matched: a grey placard whose 'x' glyph falls to the wave.
    return placard(Motif{"", QColor(120, 130, 150), 'x'}, size);
}

} // namespace zk::app::ZKArtwork
