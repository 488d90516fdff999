// `OutlookImages`: eight 16 x 16 pictures for the default item kinds, drawn once per process.

#include "tree/DruTree.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>

namespace {

// OutlookImage accepts indexes 0 to 7, one per case of Draw; each image is Side by Side pixels.
constexpr int ImageCount = 8;
constexpr int Side = 16;

const QColor Ink(0x40, 0x40, 0x48);

// Coordinates ending in .5 put one-pixel antialiased lines on pixel centres, so they stay sharp.
void DrawEnvelope(QPainter &p, const QColor &paper)
{
    p.setBrush(paper);
    p.drawRect(QRectF(1.5, 3.5, 13, 9));
    p.drawPolyline(QPolygonF({QPointF(1.5, 3.5), QPointF(8, 9), QPointF(14.5, 3.5)}));
}

// The head is a circle of radius 2.5 × scale centred at (x, y). The body is a dome closed along
// its base at y + 8 × scale, and its top is at y + 4.25 × scale. At scale 0.9 the head radius is
// 2.25.
void DrawPerson(QPainter &p, qreal x, qreal y, qreal scale, const QColor &colour)
{
    p.setBrush(colour);
    p.drawEllipse(QPointF(x, y), 2.5 * scale, 2.5 * scale);
    QPainterPath body;
    body.moveTo(x - 4.5 * scale, y + 8 * scale);
    body.cubicTo(x - 4.5 * scale, y + 3 * scale, x + 4.5 * scale, y + 3 * scale, x + 4.5 * scale,
                 y + 8 * scale);
    body.closeSubpath();
    p.drawPath(body);
}

void Draw(QPainter &p, int kind)
{
    p.setRenderHint(QPainter::Antialiasing);
    // Every outline uses this one-pixel Ink pen; cases that change pen or brush do so only after
    // drawing their outline.
    p.setPen(QPen(Ink, 1));
    switch (kind) {
    case 0: // mail
        DrawEnvelope(p, QColor(0xFF, 0xF4, 0xC8));
        break;
    case 1: // appointment: a calendar page
        p.setBrush(Qt::white);
        p.drawRect(QRectF(1.5, 2.5, 13, 12));
        p.setBrush(QColor(0xD0, 0x30, 0x30));
        p.drawRect(QRectF(1.5, 2.5, 13, 3.5));
        // Without a pen the six day squares are flat fills of Ink.
        p.setPen(Qt::NoPen);
        p.setBrush(Ink);
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 3; ++col)
                p.drawRect(QRectF(3.5 + col * 3.5, 8 + row * 3, 2, 2));
        break;
    case 2: // contact: a card with a person
        p.setBrush(QColor(0xE8, 0xF0, 0xFF));
        p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2, 2);
        DrawPerson(p, 8, 5.5, 1.0, QColor(0x50, 0x80, 0xC0));
        break;
    case 3: // task: a page with a green tick
        p.setBrush(Qt::white);
        p.drawRect(QRectF(2.5, 1.5, 11, 13));
        p.setPen(QPen(QColor(0x20, 0xA0, 0x40), 2));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({QPointF(4.5, 8), QPointF(7, 11), QPointF(11.5, 4.5)}));
        break;
    case 4: // journal: a closed book
        p.setBrush(QColor(0x30, 0x60, 0xB0));
        p.drawRect(QRectF(3.5, 1.5, 10, 13));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(2.5, 2.5, 1.5, 11));
        p.drawLine(QPointF(6, 5.5), QPointF(11, 5.5));
        break;
    case 5: { // note: a yellow sticky note with a folded corner
        QPainterPath note;
        note.moveTo(1.5, 1.5);
        note.lineTo(14.5, 1.5);
        note.lineTo(14.5, 10.5);
        note.lineTo(10.5, 14.5);
        note.lineTo(1.5, 14.5);
        note.closeSubpath();
        p.setBrush(QColor(0xFF, 0xE8, 0x50));
        p.drawPath(note);
        p.drawPolyline(QPolygonF({QPointF(14.5, 10.5), QPointF(10.5, 10.5), QPointF(10.5, 14.5)}));
        break;
    }
    case 6: { // post: a speech bubble
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(1.5, 2.5, 13, 9), 2.5, 2.5);
        QPainterPath tail;
        tail.moveTo(4, 11);
        tail.lineTo(4, 14.5);
        tail.lineTo(8, 11);
        tail.closeSubpath();
        p.setBrush(QColor(0xE0, 0xF4, 0xE0));
        p.drawPath(bubble.united(tail));
        p.drawLine(QPointF(4.5, 5.5), QPointF(11.5, 5.5));
        p.drawLine(QPointF(4.5, 8.5), QPointF(9.5, 8.5));
        break;
    }
    case 7: // distribution list: two people
        DrawPerson(p, 5.5, 4.5, 0.9, QColor(0x90, 0xA8, 0xD0));
        DrawPerson(p, 10.5, 7, 0.9, QColor(0x50, 0x80, 0xC0));
        break;
    // Any other kind draws nothing and leaves a transparent image.
    default:
        break;
    }
}

} // namespace

QPixmap OutlookImage(int index)
{
    // Out-of-range indexes give a null pixmap rather than a blank picture.
    if (index < 0 || index >= ImageCount)
        return {};
    const QString key = QStringLiteral("DruTree/OutlookImages/%1").arg(index);
    QPixmap image;
    // The cache may evict entries; an evicted image is simply drawn again below.
    if (QPixmapCache::find(key, &image))
        return image;
    // Premultiplied ARGB filled with transparency, so only the drawn shapes are opaque.
    QImage drawn(Side, Side, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    {
        // The painter lives in its own scope so it has ended before the image is converted.
        QPainter painter(&drawn);
        Draw(painter, index);
    }
    image = QPixmap::fromImage(drawn);
    QPixmapCache::insert(key, image);
    return image;
}
