pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvane.App

// The locations to search: a field that matches city, country and code in
// the interface language, and the matches grouped by country under their
// flags, the pinned ones first. Keyboard only works throughout: typing
// filters, the arrow keys move among the locations that can be chosen
// (groups and unavailable ones are skipped), Enter picks, Escape closes.
Popup {
    id: search

    required property AppModel model
    // Called with the chosen location's id.
    signal picked(string id)

    readonly property var rows: {
        // Read again when the list or the pins change.
        search.model.locations
        search.model.locationList.pinned
        return search.model.locationList.search(field.text)
    }
    // The highlighted row: always a location that can be chosen, or -1.
    property int current: -1

    function choosable(index) {
        const row = rows[index]
        return row !== undefined && row.kind === "location" && row.available
    }
    function step(from, by) {
        for (let i = from + by; i >= 0 && i < rows.length; i += by) {
            if (choosable(i))
                return i
        }
        return from
    }
    function first() {
        return step(-1, 1)
    }
    function pick() {
        if (!choosable(current))
            return
        const id = rows[current].id
        close()
        picked(id)
    }

    objectName: "locationSearch"
    modal: true
    focus: true
    padding: 14
    width: 420
    height: 440
    parent: Overlay.overlay
    anchors.centerIn: parent
    onOpened: {
        field.text = ""
        current = first()
        field.forceActiveFocus()
    }
    onRowsChanged: current = first()

    background: Rectangle {
        radius: 18
        color: BrandTheme.cardBackground
        border.width: 1
        border.color: BrandTheme.inputBorder
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        LayoutMirroring.enabled: search.model.interfaceLanguage.rightToLeft
        LayoutMirroring.childrenInherit: true

        BrandInput {
            id: field
            objectName: "locationSearchField"
            Layout.fillWidth: true
            implicitHeight: 44
            topPadding: 10
            bottomPadding: 10
            font.pixelSize: 14
            label: Texts.t("location.search")
            placeholderText: Texts.t("location.searchHint")
            Keys.onDownPressed: search.current = search.step(search.current, 1)
            Keys.onUpPressed: search.current = search.step(search.current, -1)
            Keys.onReturnPressed: search.pick()
            Keys.onEnterPressed: search.pick()
            Keys.onEscapePressed: search.close()
        }

        MutedText {
            objectName: "locationSearchEmpty"
            visible: search.rows.length === 0
            text: Texts.t("location.noMatch")
        }

        ListView {
            id: list
            objectName: "locationSearchList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: search.rows
            currentIndex: search.current
            highlightFollowsCurrentItem: false
            onCurrentIndexChanged: positionViewAtIndex(Math.max(0, currentIndex), ListView.Contain)
            ScrollBar.vertical: ScrollBar {
                policy: list.contentHeight > list.height + 0.5 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            delegate: ItemDelegate {
                id: row
                required property var modelData
                required property int index
                readonly property bool group: modelData.kind === "group"
                width: list.width - 8
                implicitHeight: group ? 30 : 36
                enabled: !group && modelData.available
                highlighted: index === search.current
                focusPolicy: Qt.NoFocus
                text: group ? modelData.title : modelData.name
                Accessible.role: group ? Accessible.Heading : Accessible.ListItem
                Accessible.name: group ? modelData.title : modelData.name
                onClicked: {
                    search.current = index
                    search.pick()
                }
                background: Rectangle {
                    radius: 8
                    color: row.highlighted ? BrandTheme.selectedItem : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 8
                    Image {
                        objectName: "flag"
                        visible: row.group && status === Image.Ready
                        source: row.group ? search.model.locationList.flag(row.modelData.code) : ""
                        sourceSize.width: 20
                        sourceSize.height: 15
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 15
                        Accessible.ignored: true
                    }
                    Text {
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        text: row.group ? row.modelData.title : row.modelData.city
                        font.pixelSize: row.group ? 12 : 14
                        font.bold: row.group
                        color: row.group ? BrandTheme.mutedText
                                         : row.highlighted ? BrandTheme.ink : BrandTheme.primaryText
                        opacity: row.group || row.modelData.available ? 1 : 0.5
                        elide: Text.ElideRight
                        // Aligned and indented with the layout, also where
                        // a Latin name would set its own direction.
                        horizontalAlignment: Text.AlignLeft
                        leftPadding: row.group || row.LayoutMirroring.enabled ? 0 : 28
                        rightPadding: !row.group && row.LayoutMirroring.enabled ? 28 : 0
                    }
                    // Why it cannot be chosen now.
                    Text {
                        visible: !row.group && row.modelData.reason !== ""
                        textFormat: Text.PlainText
                        text: row.group ? "" : row.modelData.reason
                        font.pixelSize: 11
                        font.italic: true
                        color: BrandTheme.mutedText
                    }
                }
            }
        }
    }
}
