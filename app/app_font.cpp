/*
 * Keeps all families in the list whatever the language and changes only the order of the CJK ones,
 * so a glyph lacking in one family can still come from a later one.
 */
#include "app/app_font.hpp"

namespace quorvane::app {

QStringList appFontFamilies(const QString& language) {
    QStringList cjk{QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK JP"),
                    QStringLiteral("Noto Sans CJK KR")};
    const auto first = language == QLatin1String("ja")   ? cjk.indexOf("Noto Sans CJK JP")
                       : language == QLatin1String("ko") ? cjk.indexOf("Noto Sans CJK KR")
                                                         : 0;
    // Moves rather than swaps: "ko" finds index 2, giving KR, SC, JP; the default 0 leaves the
    // list as written.
    cjk.move(first, 0);
    return QStringList{QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans Arabic"),
                       QStringLiteral("Noto Sans Devanagari")} +
           cjk;
}

QFont appFont(const QString& language) {
    QFont font;
    font.setFamilies(appFontFamilies(language));
    // Sized by the pages themselves; the families are what must not vary.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

}  // namespace quorvane::app
