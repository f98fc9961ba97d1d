import QtQuick
import QtQuick.Layouts

Text {
    Layout.fillWidth: true
    color: BrandTheme.mutedText
    font.pixelSize: 13
    wrapMode: Text.Wrap
}
