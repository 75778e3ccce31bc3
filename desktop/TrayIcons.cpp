// Icon images and general tips of the tray.
#include "desktop/TrayIcons.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace kss {

int iconForStatus(const StationStatus& status)
{
    switch (status.state) {
    case STATE_INITIALIZING:
        return IDI_INITIALIZING;
    case STATE_FAILED_DEV:
        return IDI_FAILED;
    case STATE_FAILED_REG:
        return status.regState != 0 ? IDI_FAILED : IDI_ATTACHED;
    case STATE_ATTACHED:
        return IDI_ATTACHED;
    case STATE_READY: {
        // plugCount comes off the wire; never read past the three plugs.
        const uint32_t plugs = status.plugCount < MAX_PLUGS ? status.plugCount : MAX_PLUGS;
        for (uint32_t i = 0; i < plugs; ++i)
            if (status.plugStates[i] > 3)
                return IDI_KEY_ACTIVE;
        return IDI_READY;
    }
    case STATE_DISCONNECTED:
        return IDI_DISCONNECTED;
    default:
        return IDI_OTHER;
    }
}

namespace {

enum class Glyph { Slots, Dots, Cross, Check, Question, Key, Bang, Dash };

struct IconLook {
    int resource;
    QColor body;
    Glyph glyph;
};

// One picture per state: the station's body colour says how it is at a
// glance, the white glyph says what it is doing. Glyphs are paths, not
// letters, so they do not depend on the fonts a desktop has.
const IconLook kLooks[] = {
    {IDI_PROGRAM, QColor(0x1f, 0x4e, 0x79), Glyph::Slots},
    {IDI_SMALL, QColor(0x1f, 0x4e, 0x79), Glyph::Slots},
    {IDI_INITIALIZING, QColor(0x2f, 0x80, 0xd0), Glyph::Dots},
    {IDI_SPARE_131, QColor(0x7a, 0x5c, 0xc4), Glyph::Dots},
    {IDI_FAILED, QColor(0xc6, 0x28, 0x28), Glyph::Bang},
    {IDI_READY, QColor(0x2e, 0x9d, 0x3a), Glyph::Check},
    {IDI_SPARE_134, QColor(0xd9, 0x7a, 0x00), Glyph::Key},
    {IDI_ATTACHED, QColor(0xe0, 0xa0, 0x00), Glyph::Question},
    {IDI_KEY_ACTIVE, QColor(0x00, 0x89, 0x8c), Glyph::Key},
    {IDI_OTHER, QColor(0x55, 0x60, 0x6e), Glyph::Slots},
    {IDI_DISCONNECTED, QColor(0x9e, 0x9e, 0x9e), Glyph::Cross},
};

void drawGlyph(QPainter& p, Glyph glyph, double s)
{
    QPen pen(Qt::white, s * 0.13, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case Glyph::Slots:
        // Three plug slots of a station.
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        for (int i = 0; i < 3; ++i)
            p.drawRect(QRectF(s * (0.22 + i * 0.2), s * 0.36, s * 0.14, s * 0.32));
        break;
    case Glyph::Dots:
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        for (int i = 0; i < 3; ++i)
            p.drawEllipse(QPointF(s * (0.28 + i * 0.22), s * 0.52), s * 0.08, s * 0.08);
        break;
    case Glyph::Cross:
        p.drawLine(QPointF(s * 0.3, s * 0.3), QPointF(s * 0.7, s * 0.7));
        p.drawLine(QPointF(s * 0.7, s * 0.3), QPointF(s * 0.3, s * 0.7));
        break;
    case Glyph::Check: {
        QPainterPath path;
        path.moveTo(s * 0.26, s * 0.52);
        path.lineTo(s * 0.43, s * 0.69);
        path.lineTo(s * 0.75, s * 0.32);
        p.drawPath(path);
        break;
    }
    case Glyph::Question: {
        QPainterPath path;
        path.moveTo(s * 0.36, s * 0.38);
        path.cubicTo(s * 0.36, s * 0.18, s * 0.68, s * 0.18, s * 0.66, s * 0.38);
        path.cubicTo(s * 0.64, s * 0.5, s * 0.5, s * 0.5, s * 0.5, s * 0.62);
        p.drawPath(path);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(s * 0.5, s * 0.79), s * 0.075, s * 0.075);
        break;
    }
    case Glyph::Key:
        // Bow, shaft and one bit of a key.
        p.drawEllipse(QPointF(s * 0.33, s * 0.5), s * 0.12, s * 0.12);
        p.drawLine(QPointF(s * 0.45, s * 0.5), QPointF(s * 0.78, s * 0.5));
        p.drawLine(QPointF(s * 0.7, s * 0.5), QPointF(s * 0.7, s * 0.66));
        break;
    case Glyph::Bang:
        p.drawLine(QPointF(s * 0.5, s * 0.24), QPointF(s * 0.5, s * 0.56));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(s * 0.5, s * 0.76), s * 0.08, s * 0.08);
        break;
    case Glyph::Dash:
        p.drawLine(QPointF(s * 0.3, s * 0.5), QPointF(s * 0.7, s * 0.5));
        break;
    }
}

} // namespace

QPixmap iconPixmap(int resource, int size)
{
    const IconLook* look = nullptr;
    for (const IconLook& l : kLooks)
        if (l.resource == resource)
            look = &l;
    if (!look || size <= 0 || size > 1024)
        return {};
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // The body: a rounded square with a thin darker rim, so a light body
    // still stands out on a light panel.
    p.setPen(QPen(look->body.darker(150), s / 16.0));
    p.setBrush(look->body);
    p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.2, s * 0.2);
    drawGlyph(p, look->glyph, s);
    return pixmap;
}

QIcon iconFor(int resource)
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(iconPixmap(resource, size));
    return icon;
}

QString generalTip(uint32_t id)
{
    // The tips exist in English only; every language shows them so.
    switch (id) {
    case IDS_TIP_PLUG_IN:
        return QStringLiteral("Please plug in Vivi Zadezuv");
    case IDS_TIP_START_SERVICE:
        return QStringLiteral("Please start the sync station controller service");
    case IDS_TIP_LIST_ONLY:
        return QStringLiteral("Double-click to open list of stations");
    default:
        return {};
    }
}

} // namespace kss
