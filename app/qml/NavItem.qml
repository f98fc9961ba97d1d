import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One sidebar item: icon, title, and the lime highlight while selected.
AbstractButton {
    id: item

    property string symbol
    property bool selected: false
    readonly property color ink: selected ? BrandTheme.ink : BrandTheme.primaryText

    focusPolicy: Qt.StrongFocus
    // Enter presses a focused button as Space does, and a screen reader's
    // "Press" does what a click does.
    Keys.onReturnPressed: (event) => { if (item.enabled) item.clicked() }
    Keys.onEnterPressed: (event) => { if (item.enabled) item.clicked() }
    Accessible.onPressAction: if (item.enabled) item.clicked()
    padding: 12
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.selected: selected
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding

    contentItem: RowLayout {
        spacing: 11

        Item {
            Layout.preferredWidth: 19
            Layout.preferredHeight: 19
            Symbol {
                anchors.centerIn: parent
                name: item.symbol
                color: item.ink
                size: 17
            }
        }
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: item.text
            font.pixelSize: 13
            font.weight: item.selected ? Font.DemiBold : Font.Normal
            color: item.ink
            elide: Text.ElideRight
        }
    }

    background: Rectangle {
        radius: 10
        color: item.selected ? BrandTheme.selectedItem
                             : (item.hovered ? BrandTheme.alpha(BrandTheme.primaryText, 0.05) : "transparent")

        FocusRing {
            control: item
            controlRadius: 10
        }
    }
}
