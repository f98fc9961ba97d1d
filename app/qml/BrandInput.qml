import QtQuick
import QtQuick.Controls

// The brand's text field: no bezel of its own, a rounded background and a
// border that thickens and takes the accent colour while focused. `label`
// is the accessible name and is not drawn.
TextField {
    id: input

    property string label
    property bool secure: false

    // Mirrored with the layout, so right-to-left pages align it right.
    horizontalAlignment: TextInput.AlignLeft
    echoMode: secure ? TextInput.Password : TextInput.Normal
    font.pixelSize: 16
    color: BrandTheme.primaryText
    placeholderTextColor: BrandTheme.mutedText
    selectionColor: BrandTheme.alpha(BrandTheme.accent, 0.35)
    selectedTextColor: BrandTheme.primaryText
    leftPadding: 16
    rightPadding: 16
    topPadding: 16
    bottomPadding: 16
    implicitHeight: Math.max(54, contentHeight + topPadding + bottomPadding)
    Accessible.name: label

    cursorDelegate: Rectangle {
        width: 2
        color: BrandTheme.accent
        visible: input.activeFocus && input.cursorVisible
    }

    background: Rectangle {
        radius: 12
        color: BrandTheme.inputBackground
        border.color: input.activeFocus ? BrandTheme.inputBorderFocused : BrandTheme.inputBorder
        border.width: input.activeFocus ? 2 : 1
    }
}
