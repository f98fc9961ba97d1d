import QtQuick
import QtQuick.Controls
import Quorvane.App

// The one main window. Closing it hides it while the app lives on in the
// tray; without a tray it is the app's only home, so closing it quits.
ApplicationWindow {
    id: window

    required property AppModel model
    property bool trayAvailable: true
    // "light" or "dark" to pin the scheme; empty follows the desktop.
    property string scheme: ""

    title: "Quorvane"
    width: 860
    height: 690
    // The pages' minimum; the shell lowers the window's own to what the
    // screen has room for.
    readonly property int pagesMinimumWidth: 760
    readonly property int pagesMinimumHeight: 600
    minimumWidth: pagesMinimumWidth
    minimumHeight: pagesMinimumHeight
    visible: false
    color: BrandTheme.windowBackground

    palette.window: BrandTheme.windowBackground
    palette.windowText: BrandTheme.primaryText
    palette.base: BrandTheme.inputBackground
    palette.alternateBase: BrandTheme.cardBackground
    palette.text: BrandTheme.primaryText
    palette.button: BrandTheme.cardBackground
    palette.buttonText: BrandTheme.primaryText
    palette.highlight: BrandTheme.accent
    palette.highlightedText: BrandTheme.dark ? BrandTheme.ink : "white"
    palette.placeholderText: BrandTheme.mutedText
    palette.mid: BrandTheme.inputBorder
    palette.light: BrandTheme.cardBackground
    palette.dark: BrandTheme.inputBorder
    palette.toolTipBase: BrandTheme.cardBackground
    palette.toolTipText: BrandTheme.primaryText

    // The desktop's own scheme, read from its palette, which changes at
    // once when the user switches.
    SystemPalette {
        id: desktop
    }
    Binding {
        target: BrandTheme
        property: "dark"
        value: window.scheme === "" ? desktop.window.hslLightness < 0.5 : window.scheme === "dark"
    }

    onClosing: (close) => {
        close.accepted = false
        if (trayAvailable)
            window.hide()
        else
            model.quit()
    }

    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.model.quit()
    }

    ContentView {
        anchors.fill: parent
        model: window.model
    }
}
