import QtQuick
import QtQuick.Controls

// A button that reads like a link.
AbstractButton {
    id: link

    property int pixelSize: 13

    focusPolicy: Qt.StrongFocus
    // Enter presses a focused button as Space does, and a screen reader's
    // "Press" does what a click does.
    Keys.onReturnPressed: (event) => { if (link.enabled) link.clicked() }
    Keys.onEnterPressed: (event) => { if (link.enabled) link.clicked() }
    Accessible.onPressAction: if (link.enabled) link.clicked()
    Accessible.role: Accessible.Link
    Accessible.name: text
    opacity: enabled ? (down ? 0.7 : 1) : 0.45
    implicitWidth: contentItem.implicitWidth
    implicitHeight: contentItem.implicitHeight + 4

    contentItem: Text {
        textFormat: Text.PlainText
        text: link.text
        font.pixelSize: link.pixelSize
        lineHeightMode: Text.FixedHeight
        lineHeight: BrandTheme.lineHeight(link.pixelSize)
        font.underline: link.hovered || link.visualFocus
        color: BrandTheme.accent
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    FocusRing {
        control: link
        controlRadius: 4
    }

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
}
