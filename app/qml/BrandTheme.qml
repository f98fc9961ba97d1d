pragma Singleton
import QtQuick

// The two brand colours and the colour roles of the light and dark schemes.
// `dark` follows the desktop (Main binds it); `ink` and `lime` never change.
QtObject {
    property bool dark: false

    readonly property color ink: Qt.rgba(0.086, 0.2, 0.173, 1)
    readonly property color lime: Qt.rgba(0.79, 0.94, 0.51, 1)
    readonly property color systemOrange: dark ? Qt.rgba(1, 0.624, 0.039, 1) : Qt.rgba(1, 0.584, 0, 1)
    readonly property color destructive: dark ? Qt.rgba(1, 0.271, 0.227, 1) : Qt.rgba(1, 0.231, 0.188, 1)

    readonly property color windowBackground: dark ? Qt.rgba(0.063, 0.102, 0.086, 1) : Qt.rgba(0.97, 0.98, 0.95, 1)
    readonly property color primaryText: dark ? Qt.rgba(0.91, 0.95, 0.92, 1) : ink
    readonly property color accent: dark ? lime : Qt.rgba(0.29, 0.47, 0.24, 1)
    readonly property color mutedText: dark ? Qt.rgba(0.67, 0.74, 0.69, 1) : Qt.rgba(0.35, 0.41, 0.36, 1)
    readonly property color sidebarBackground: dark ? Qt.rgba(0.078, 0.133, 0.106, 1) : Qt.rgba(0.94, 0.96, 0.91, 1)
    readonly property color cardBackground: dark ? Qt.rgba(0.106, 0.169, 0.133, 1) : Qt.rgba(1, 1, 1, 1)
    readonly property color sidebarDivider: alpha(primaryText, 0.1)
    readonly property color selectedItem: alpha(lime, dark ? 0.94 : 0.7)
    readonly property color inputBackground: dark ? Qt.rgba(0.059, 0.114, 0.082, 1) : Qt.rgba(0.965, 0.975, 0.95, 1)
    readonly property color inputBorder: dark ? Qt.rgba(0.24, 0.32, 0.26, 1) : Qt.rgba(0.82, 0.87, 0.79, 1)
    readonly property color inputBorderFocused: dark ? lime : Qt.rgba(0.29, 0.47, 0.24, 1)
    readonly property color disabledPrimary: dark ? Qt.rgba(0.24, 0.32, 0.26, 1) : Qt.rgba(0.82, 0.87, 0.79, 1)
    readonly property color connectionNotice: dark ? Qt.rgba(0.17, 0.23, 0.12, 1) : alpha(lime, 0.18)
    readonly property color noticeBanner: alpha(systemOrange, 0.11)
    readonly property color removalCard: alpha(systemOrange, 0.08)
    // A notice that reports a success rather than a fault.
    readonly property color successBanner: dark ? Qt.rgba(0.17, 0.23, 0.12, 1) : alpha(lime, 0.32)
    readonly property color successSymbol: accent
    readonly property color warningSymbol: systemOrange
    // The outline every focused control shows while the keyboard has it.
    readonly property color focusRing: accent
    readonly property color secondaryHover: dark ? Qt.rgba(0.09, 0.15, 0.12, 1) : Qt.rgba(0.93, 0.95, 0.9, 1)
    readonly property color secondaryPressed: dark ? Qt.rgba(0.12, 0.19, 0.15, 1) : Qt.rgba(0.89, 0.92, 0.86, 1)

    // The distance between lines of text of `pixelSize`: a fixed share of
    // the size, the same on every machine and in every script, where the
    // font's own spacing differs from face to face (Noto's Arabic and CJK
    // faces ask for far more than its Latin one).
    // Devanagari's vowel signs above and below the line need more room
    // (ContentView sets it for the interface language).
    property real lineFactor: 1.25
    function lineHeight(pixelSize) {
        return Math.round(pixelSize * lineFactor)
    }

    function alpha(c, a) {
        return Qt.rgba(c.r, c.g, c.b, a)
    }

    // The tinted icon of `name` from the project's symbol set.
    function symbol(name, c) {
        return "image://symbol/" + name + "/" + c.toString().substring(1)
    }
}
