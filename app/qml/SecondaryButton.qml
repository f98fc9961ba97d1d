import QtQuick
import QtQuick.Controls

// The brand's second button style, for actions beside the lime primary
// one: the input surface with its border, text in the primary colour (or
// the destructive colour for removals), the same radius as every button.
Button {
    id: button

    property bool destructive: false

    implicitHeight: 40
    implicitWidth: Math.max(96, contentItem.implicitWidth + leftPadding + rightPadding)
    leftPadding: 18
    rightPadding: 18
    focusPolicy: Qt.StrongFocus
    // Enter presses a focused button as Space does, and a screen reader's
    // "Press" does what a click does.
    Keys.onReturnPressed: (event) => { if (button.enabled) button.clicked() }
    Keys.onEnterPressed: (event) => { if (button.enabled) button.clicked() }
    Accessible.onPressAction: if (button.enabled) button.clicked()
    Accessible.name: text
    opacity: enabled ? 1 : 0.55

    contentItem: Text {
        textFormat: Text.PlainText
        text: button.text
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: button.destructive ? BrandTheme.destructive : BrandTheme.primaryText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: 12
        color: button.down ? BrandTheme.secondaryPressed
                           : button.hovered ? BrandTheme.secondaryHover : BrandTheme.inputBackground
        border.width: 1
        border.color: BrandTheme.inputBorder

        FocusRing {
            control: button
        }
    }
}
