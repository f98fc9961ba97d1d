import QtQuick
import QtQuick.Layouts

ColumnLayout {
    property string title
    property string value

    spacing: 6
    Accessible.role: Accessible.StaticText
    Accessible.name: title + ": " + value

    Text {
        textFormat: Text.PlainText
        Layout.alignment: Qt.AlignHCenter
        text: parent.title
        font.pixelSize: 10
        color: BrandTheme.mutedText
    }
    Text {
        textFormat: Text.PlainText
        objectName: "value"
        Layout.alignment: Qt.AlignHCenter
        text: parent.value
        font.pixelSize: 18
        font.weight: Font.DemiBold
        color: BrandTheme.primaryText
    }
}
