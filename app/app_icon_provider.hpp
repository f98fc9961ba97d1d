#pragma once

// The icons of installed apps as their desktop entries name them, for the
// split-tunnelling list: "image://appicon/<Icon value, percent-encoded>/
// <rrggbb>", the colour being the one the stand-in symbol is drawn in.
// A name is looked up in the icon theme (the desktop's, then hicolor),
// with Flatpak's exported icons among the theme folders, then in the data
// folders' "pixmaps"; an absolute path is read as an image. What cannot be
// found is drawn as the symbol "square.grid.2x2" in the colour asked for.

#include <QQuickImageProvider>
#include <QStringList>

namespace quorvane::app {

class AppIconProvider : public QQuickImageProvider {
public:
    // `dataFolders`: the XDG data folders (desktop_catalogue::dataFolders),
    // whose "icons" the theme lookup is given too.
    explicit AppIconProvider(const QStringList& dataFolders);

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The address of `icon` without its colour; empty for no icon.
    static QString source(const QString& icon);
    // The app's own icon at `target`; null when none can be found.
    QImage find(const QString& icon, const QSize& target) const;

private:
    QStringList pixmapFolders_;
};

}  // namespace quorvane::app
