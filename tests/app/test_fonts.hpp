#pragma once

// What a page measures depends on the fonts it is drawn with: the tests that
// measure refuse to run with any font but those of tests/app/fonts.cmake,
// which ctest gives them through FONTCONFIG_FILE.

#include <QFontDatabase>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace quorvane::app::testing {

inline void requireTestFonts() {
    QStringList allowed = QString::fromUtf8(QRV_TEST_FONT_FAMILIES).split(u'|', Qt::SkipEmptyParts);
    // The generic names the toolkit lists itself; fontconfig resolves them
    // to the families above.
    allowed << QStringLiteral("Sans Serif") << QStringLiteral("Serif")
            << QStringLiteral("Monospace");
    const auto isAllowed = [&allowed](const QString& family) {
        for (const QString& name : allowed) {
            if (family == name || family.startsWith(name + u' ')) {
                return true;
            }
        }
        return false;
    };
    QStringList others;
    for (const QString& family : QFontDatabase::families()) {
        if (!isAllowed(family)) {
            others << family;
        }
    }
    if (!others.isEmpty()) {
        qFatal(
            "fonts other than the tests' own are in use (%s): run the test through ctest, "
            "or with FONTCONFIG_FILE set to tests/app/fonts/shipped/fonts.conf of the build",
            qPrintable(others.join(QStringLiteral(", "))));
    }
}

}  // namespace quorvane::app::testing
