import QtQuick

// The keyboard focus ring every control shares: a 2-wide accent outline
// just outside the control's own shape, drawn only while the focus came
// from the keyboard, so a mouse click does not leave a ring behind.
Rectangle {
    property Item control: parent
    property real controlRadius: 12

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -3
    radius: controlRadius + 3
    color: "transparent"
    border.width: 2
    border.color: BrandTheme.focusRing
    visible: control !== null && control.visualFocus === true
    antialiasing: true
}
