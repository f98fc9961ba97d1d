#pragma once

// The icons of the window, drawn for this project as SVG resources in
// ":/icons" with "currentColor" where the ink goes, tinted on request:
// "image://symbol/<name>/<rrggbb>" or ".../<aarrggbb>".

#include <QQuickImageProvider>

namespace quorvane::app {

class SymbolProvider : public QQuickImageProvider {
public:
    SymbolProvider();

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace quorvane::app
