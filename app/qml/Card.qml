import QtQuick
import QtQuick.Layouts

// A rounded panel whose content is one column.
Rectangle {
    id: card

    default property alias content: column.data
    property int padding: 24
    property alias spacing: column.spacing
    property int alignment: Qt.AlignLeft

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * padding
    implicitWidth: column.implicitWidth + 2 * padding
    color: BrandTheme.cardBackground

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: card.padding
    }
}
