import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The brand's radio button: a round box in the input colours with a lime
// dot when chosen, beside a text that wraps.
RadioButton {
    id: radio

    Layout.fillWidth: true
    focusPolicy: Qt.StrongFocus
    spacing: 10
    padding: 3
    Accessible.name: text

    indicator: Rectangle {
        implicitWidth: 20
        implicitHeight: 20
        x: radio.mirrored ? radio.width - width - radio.leftPadding : radio.leftPadding
        y: radio.topPadding + (radio.availableHeight - height) / 2
        radius: 10
        color: radio.checked ? BrandTheme.lime : BrandTheme.inputBackground
        border.width: radio.checked ? 0 : 1
        border.color: radio.hovered ? BrandTheme.inputBorderFocused : BrandTheme.inputBorder
        opacity: radio.enabled ? 1 : 0.55

        Rectangle {
            anchors.centerIn: parent
            width: 8
            height: 8
            radius: 4
            color: BrandTheme.ink
            visible: radio.checked
        }

        FocusRing {
            control: radio
            controlRadius: 10
        }
    }

    contentItem: Text {
        textFormat: Text.PlainText
        text: radio.text
        font.pixelSize: 13
        color: BrandTheme.primaryText
        opacity: radio.enabled ? 1 : 0.55
        wrapMode: Text.Wrap
        lineHeightMode: Text.FixedHeight
        lineHeight: BrandTheme.lineHeight(font.pixelSize)
        verticalAlignment: Text.AlignVCenter
        leftPadding: radio.mirrored ? 0 : radio.indicator.width + radio.spacing
        rightPadding: radio.mirrored ? radio.indicator.width + radio.spacing : 0
        horizontalAlignment: Text.AlignLeft
    }
}
