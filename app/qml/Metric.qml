import QtQuick
import QtQuick.Layouts

ColumnLayout {
    property string title
    property string value

    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: title + ": " + value

    Text {
        textFormat: Text.PlainText
        Layout.alignment: Qt.AlignHCenter
        text: parent.title
        font.pixelSize: 10
        lineHeightMode: Text.FixedHeight
        lineHeight: BrandTheme.lineHeight(font.pixelSize)
        color: BrandTheme.mutedText
    }
    Text {
        textFormat: Text.PlainText
        objectName: "value"
        Layout.alignment: Qt.AlignHCenter
        text: parent.value
        font.pixelSize: 18
        lineHeightMode: Text.FixedHeight
        lineHeight: BrandTheme.lineHeight(font.pixelSize)
        font.weight: Font.DemiBold
        color: BrandTheme.primaryText
    }
}
