import QtQuick
import QtQuick.Controls

// A button that reads like a link.
AbstractButton {
    id: link

    property int pixelSize: 13

    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Link
    Accessible.name: text
    opacity: enabled ? (down ? 0.7 : 1) : 0.45
    implicitWidth: contentItem.implicitWidth
    implicitHeight: contentItem.implicitHeight + 4

    contentItem: Text {
        textFormat: Text.PlainText
        text: link.text
        font.pixelSize: link.pixelSize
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
