import QtQuick
import QtQuick.Templates as T

// The keyboard focus ring every control shares: a 2-wide accent outline
// just outside the control's own shape, drawn only while the focus came
// from the keyboard, so a mouse click does not leave a ring behind.
Rectangle {
    // The control whose keyboard focus it shows; every user names it.
    property Item control: null
    readonly property T.Control shownControl: control as T.Control
    property real controlRadius: 12

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -3
    radius: controlRadius + 3
    color: "transparent"
    border.width: 2
    border.color: BrandTheme.focusRing
    visible: shownControl !== null && shownControl.visualFocus
    antialiasing: true
}
