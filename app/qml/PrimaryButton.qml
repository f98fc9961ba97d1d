import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The brand's primary button: full width, lime, label in ink.
Button {
    id: button

    Layout.fillWidth: true
    implicitHeight: 50
    focusPolicy: Qt.StrongFocus
    // Enter presses a focused button as Space does, and a screen reader's
    // "Press" does what a click does.
    Keys.onReturnPressed: (event) => { if (button.enabled) button.clicked() }
    Keys.onEnterPressed: (event) => { if (button.enabled) button.clicked() }
    Accessible.onPressAction: if (button.enabled) button.clicked()
    Accessible.name: text
    opacity: down ? 0.8 : (enabled ? 1 : 0.65)

    contentItem: Text {
        textFormat: Text.PlainText
        text: button.text
        font.pixelSize: 15
        font.weight: Font.DemiBold
        color: button.enabled ? BrandTheme.ink : BrandTheme.mutedText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitHeight: 50
        radius: 12
        color: button.enabled ? BrandTheme.lime : BrandTheme.disabledPrimary

        FocusRing {
            control: button
        }
    }
}
