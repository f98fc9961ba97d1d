#pragma once

// The typeface every text of the app is drawn in, whatever the desktop's
// own sans-serif font is: Noto Sans, with its Arabic, Devanagari and CJK
// families for the scripts it lacks (the package depends on the Debian
// packages that hold them). Pages are laid out and measured for it.

#include <QFont>
#include <QString>
#include <QStringList>

namespace quorvane::app {

// The families in the order the text engine tries them for `language`: the
// CJK family whose glyph forms that language uses comes first among the
// CJK ones ("ja" JP, "ko" KR, else SC).
QStringList appFontFamilies(const QString& language);

// The application font for `language`: those families, at the size the
// pages are drawn at.
QFont appFont(const QString& language);

}  // namespace quorvane::app
