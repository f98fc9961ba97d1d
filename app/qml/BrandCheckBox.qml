import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The brand's check box: a rounded box in the input colours that fills
// with lime and an ink check mark when on.
CheckBox {
    id: box

    Layout.fillWidth: true
    focusPolicy: Qt.StrongFocus
    spacing: 10
    padding: 3
    Accessible.name: text

    indicator: Rectangle {
        implicitWidth: 20
        implicitHeight: 20
        x: box.mirrored ? box.width - width - box.leftPadding : box.leftPadding
        y: box.topPadding + (box.availableHeight - height) / 2
        radius: 6
        color: box.checked ? BrandTheme.lime : BrandTheme.inputBackground
        border.width: box.checked ? 0 : 1
        border.color: box.hovered ? BrandTheme.inputBorderFocused : BrandTheme.inputBorder
        opacity: box.enabled ? 1 : 0.55

        // The check mark, drawn like the logo's: round caps and joins.
        Canvas {
            anchors.fill: parent
            visible: box.checked
            property color ink: BrandTheme.ink
            onInkChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.strokeStyle = ink
                ctx.lineWidth = 2.2
                ctx.lineCap = "round"
                ctx.lineJoin = "round"
                ctx.beginPath()
                ctx.moveTo(width * 0.27, height * 0.52)
                ctx.lineTo(width * 0.43, height * 0.68)
                ctx.lineTo(width * 0.74, height * 0.33)
                ctx.stroke()
            }
        }

        FocusRing {
            control: box
            controlRadius: 6
        }
    }

    contentItem: Text {
        textFormat: Text.PlainText
        text: box.text
        font.pixelSize: 13
        color: BrandTheme.primaryText
        opacity: box.enabled ? 1 : 0.55
        wrapMode: Text.Wrap
        lineHeightMode: Text.FixedHeight
        lineHeight: BrandTheme.lineHeight(font.pixelSize)
        verticalAlignment: Text.AlignVCenter
        leftPadding: box.mirrored ? 0 : box.indicator.width + box.spacing
        rightPadding: box.mirrored ? box.indicator.width + box.spacing : 0
        horizontalAlignment: Text.AlignLeft
    }
}
