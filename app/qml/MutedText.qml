import QtQuick
import QtQuick.Layouts

Text {
    textFormat: Text.PlainText
    Layout.fillWidth: true
    color: BrandTheme.mutedText
    font.pixelSize: 13
    wrapMode: Text.Wrap
    lineHeightMode: Text.FixedHeight
    lineHeight: BrandTheme.lineHeight(font.pixelSize)
}
