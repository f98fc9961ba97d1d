/*
 * Resolves an icon name or absolute path to an image for QML. The constructor extends Qt's
 * process-wide icon search paths and keeps the pixmap folders; source() builds the address, and
 * requestImage() takes it apart, asks find() and falls back to a drawn symbol. find() tries the
 * theme first and the pixmap folders after it, reading files through readImage().
 */
#include "app/app_icon_provider.hpp"

#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QUrl>

#include "app/symbol_provider.hpp"

namespace quorvane::app {

namespace {

// Big enough for any icon; a file claiming more is not drawn.
constexpr int largestSide = 1024;

QImage readImage(const QString& path, const QSize& target) {
    QImageReader reader(path);
    // Asked before read(), so a file that states too large a size is refused without decoding its
    // pixels.
    const auto natural = reader.size();
    if (natural.isValid() && (natural.width() > largestSide || natural.height() > largestSide))
        return {};
    // Vector files have no pixels of their own: drawn at the size wanted.
    if (natural.isValid() && reader.supportsOption(QImageIOHandler::ScaledSize))
        reader.setScaledSize(natural.scaled(target, Qt::KeepAspectRatio));
    auto image = reader.read();
    if (image.isNull())
        return {};
    // The aspect ratio is kept and nothing is padded: a 64x32 image for a 32x32 target comes back
    // as 32x16.
    if (image.size() != target)
        image = image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

}  // namespace

AppIconProvider::AppIconProvider(const QStringList& dataFolders)
    : QQuickImageProvider(QQuickImageProvider::Image) {
    // Starts from the paths already set and appends, so existing theme folders keep their
    // precedence and none is listed twice.
    auto themes = QIcon::themeSearchPaths();
    for (const auto& folder : dataFolders) {
        const auto icons = folder + QStringLiteral("/icons");
        if (!themes.contains(icons))
            themes << icons;
        pixmapFolders_ << folder + QStringLiteral("/pixmaps");
    }
    QIcon::setThemeSearchPaths(themes);
    // Without a desktop's theme (an unknown session), hicolor still holds
    // every app's own icon.
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QStringLiteral("hicolor"));
}

QString AppIconProvider::source(const QString& icon) {
    if (icon.isEmpty())
        return {};
    // Percent-encoding turns a '/' in an absolute path into %2F, which lets requestImage() split
    // the colour off at the last '/'.
    return QStringLiteral("image://appicon/") + QString::fromLatin1(QUrl::toPercentEncoding(icon));
}

QImage AppIconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const QSize target =
        requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(32, 32);
    // The name is percent-encoded: the last '/' is the colour's.
    const auto slash = id.lastIndexOf(QLatin1Char('/'));
    auto image = find(QUrl::fromPercentEncoding(id.left(slash).toLatin1()), target);
    if (image.isNull()) {
        SymbolProvider symbols;
        image = symbols.requestImage(QStringLiteral("square.grid.2x2/") + id.mid(slash + 1),
                                     nullptr, target);
    }
    if (size)
        *size = image.size();
    return image;
}

QImage AppIconProvider::find(const QString& icon, const QSize& target) const {
    QImage image;
    if (icon.startsWith(QLatin1Char('/'))) {
        if (QFileInfo(icon).isFile())
            image = readImage(icon, target);
    } else if (!icon.isEmpty() && !icon.contains(QLatin1Char('/'))) {
        // A theme name is a name: never a path into somewhere else.
        const auto themed = QIcon::fromTheme(icon);
        if (!themed.isNull())
            image = themed.pixmap(target).toImage();
        // Reached with an image already found when the theme had one; the check inside then ends
        // the loop at once, so pixmaps are only a fallback.
        for (const auto& folder : pixmapFolders_) {
            if (!image.isNull())
                break;
            for (const auto* suffix : {"", ".png", ".svg", ".xpm"}) {
                const auto path = folder + QLatin1Char('/') + icon + QLatin1String(suffix);
                if (QFileInfo(path).isFile()) {
                    image = readImage(path, target);
                    // A file that exists but cannot be decoded does not end the search: the next
                    // suffix is tried, then the next folder.
                    if (!image.isNull())
                        break;
                }
            }
        }
    }
    return image;
}

}  // namespace quorvane::app
