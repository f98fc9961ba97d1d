pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQml.Models

// The brand's pop-up picker. Browsing never acts: with the list closed the
// arrow keys open it instead of stepping the choice, and inside it they
// only move the highlight, so `activated` comes once per accepted choice
// (Enter, Space or a click), never from a key press on its way there.
ComboBox {
    id: box

    property int pixelSize: 14
    // A row that cannot be chosen: listed, greyed, skipped by `activated`.
    property string enabledRole: ""

    implicitHeight: 40
    font.pixelSize: pixelSize
    focusPolicy: Qt.StrongFocus
    leftPadding: mirrored ? 34 : 14
    rightPadding: mirrored ? 14 : 34

    Keys.priority: Keys.BeforeItem
    Keys.onPressed: (event) => {
        if (popup.visible)
            return
        if (event.key === Qt.Key_Up || event.key === Qt.Key_Down || event.key === Qt.Key_PageUp
                || event.key === Qt.Key_PageDown || event.key === Qt.Key_Home
                || event.key === Qt.Key_End) {
            popup.open()
            event.accepted = true
        }
    }

    contentItem: Text {
        textFormat: Text.PlainText
        text: box.displayText
        font: box.font
        color: BrandTheme.primaryText
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignLeft
        elide: Text.ElideRight
    }

    indicator: Canvas {
        x: box.mirrored ? 12 : box.width - width - 12
        y: (box.height - height) / 2
        width: 12
        height: 8
        property color ink: BrandTheme.mutedText
        onInkChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.strokeStyle = ink
            ctx.lineWidth = 1.8
            ctx.lineCap = "round"
            ctx.lineJoin = "round"
            ctx.beginPath()
            ctx.moveTo(1.5, 1.5)
            ctx.lineTo(width / 2, height - 1.5)
            ctx.lineTo(width - 1.5, 1.5)
            ctx.stroke()
        }
    }

    background: Rectangle {
        radius: 12
        color: BrandTheme.inputBackground
        border.width: box.activeFocus || box.popup.visible ? 2 : 1
        border.color: box.activeFocus || box.popup.visible ? BrandTheme.inputBorderFocused
                                                           : BrandTheme.inputBorder
        opacity: box.enabled ? 1 : 0.55

        FocusRing {
            control: box
        }
    }

    delegate: ItemDelegate {
        id: row
        required property var modelData
        required property int index
        // Clear of the scroll bar when it shows.
        width: box.width - 12 - (box.popup.contentItem.ScrollBar.vertical.visible
                                 ? box.popup.contentItem.ScrollBar.vertical.width : 0)
        x: box.mirrored ? box.width - 6 - width : 6
        implicitHeight: 34
        text: box.textRole !== "" ? modelData[box.textRole] : modelData
        enabled: box.enabledRole === "" || modelData[box.enabledRole] !== false
        highlighted: box.highlightedIndex === index
        Accessible.name: text
        contentItem: Text {
            textFormat: Text.PlainText
            text: row.text
            font.pixelSize: box.pixelSize
            font.weight: box.currentIndex === row.index ? Font.DemiBold : Font.Normal
            color: row.highlighted ? BrandTheme.ink : BrandTheme.primaryText
            opacity: row.enabled ? 1 : 0.5
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignLeft
        }
        background: Rectangle {
            radius: 8
            color: row.highlighted ? BrandTheme.selectedItem : "transparent"
        }
    }

    popup: Popup {
        y: box.height + 4
        width: box.width
        implicitHeight: Math.min(contentItem.implicitHeight + 12, 320)
        padding: 6

        contentItem: ListView {
            objectName: "popupList"
            clip: true
            implicitHeight: contentHeight
            // Qt 6.4 ships no type description of the delegate model's
            // class, so the linter cannot see it; the property is
            // ComboBox's own.
            model: box.popup.visible ? box.delegateModel : null // qmllint disable type
            currentIndex: box.highlightedIndex
            // In sight whenever rows are out of view, not only while moving:
            // a list cut at its ninth row must say there is more.
            ScrollBar.vertical: ScrollBar {
                objectName: "popupScrollBar"
                readonly property ListView list: box.popup.contentItem as ListView
                policy: list && list.contentHeight > list.height + 0.5 ? ScrollBar.AlwaysOn
                                                                        : ScrollBar.AlwaysOff
            }
        }

        background: Rectangle {
            radius: 12
            color: BrandTheme.cardBackground
            border.width: 1
            border.color: BrandTheme.inputBorder
        }
    }
}
