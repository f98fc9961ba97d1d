/*
 * Renders an SVG resource in the colour named by the request's id. An unusable id or a missing
 * file still yields a transparent image of the target size, so the caller gets no null image.
 */
#include "app/symbol_provider.hpp"

#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

namespace quorvane::app {

SymbolProvider::SymbolProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage SymbolProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // Without a slash the index is -1: left(-1) keeps the whole id as the name, and the empty
    // colour then fails its pattern.
    const auto slash = id.lastIndexOf(QLatin1Char('/'));
    const auto name = id.left(slash);
    const auto colour = slash < 0 ? QString() : id.mid(slash + 1);
    // Only plain names, so that a request can never point outside ":/icons".
    static const QRegularExpression plainName(QStringLiteral("^[a-z0-9.]+$"));
    static const QRegularExpression hexColour(QStringLiteral("^([0-9a-fA-F]{6}|[0-9a-fA-F]{8})$"));
    const QSize target =
        requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(24, 24);
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, and the early returns hand it out undrawn.
    image.fill(Qt::transparent);
    if (size)
        *size = target;
    if (!plainName.match(name).hasMatch() || !hexColour.match(colour).hasMatch())
        return image;

    QFile file(QStringLiteral(":/icons/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return image;
    auto svg = file.readAll();
    // "#aarrggbb" is Qt's spelling; SVG wants the colour and the opacity apart.
    const QColor ink(QLatin1Char('#') + colour);
    // For "80ff0000" the ink becomes "#ff0000" and the painter's opacity 128/255, about half.
    svg.replace("currentColor", ink.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    {
        // The inner block ends the painter before the image is returned.
        QPainter painter(&image);
        painter.setOpacity(ink.alphaF());
        renderer.render(&painter);
    }
    return image;
}

}  // namespace quorvane::app
