import QtQuick
import QtQuick.Layouts

// The title of a group of settings inside a card.
Text {
    textFormat: Text.PlainText
    Layout.fillWidth: true
    Layout.bottomMargin: 2
    color: BrandTheme.primaryText
    font.pixelSize: 13
    font.bold: true
    wrapMode: Text.Wrap
    lineHeightMode: Text.FixedHeight
    lineHeight: BrandTheme.lineHeight(font.pixelSize)
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
