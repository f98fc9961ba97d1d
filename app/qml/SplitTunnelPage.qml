pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvane.App

// Split tunnelling: which apps use the VPN, and the installed apps with a
// switch each. Every change goes to the helper at once; the model shows it
// until the helper has answered, and the banner says why one was refused.
//
// The page is as tall as the room the window gives it (`room`, from the
// content view), and the list takes what the rest leaves, so the page
// itself never scrolls; the list does.
Item {
    id: page

    required property AppModel model
    // The height the window has for the page; 0 for its least.
    property real room: 0
    readonly property SplitTunnelModel split: model.splitTunnel

    objectName: "splitTunnelPage"
    implicitHeight: Math.max(room, column.implicitHeight)

    Component.onCompleted: split.reload()

    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 12

        MutedText {
            text: Texts.t("split.subtitle")
        }

        // Why it cannot work here, and what holds meanwhile.
        Rectangle {
            objectName: "splitUnavailable"
            visible: page.split.unavailable !== ""
            Layout.fillWidth: true
            implicitHeight: unavailableRow.implicitHeight + 22
            radius: 12
            color: BrandTheme.noticeBanner
            Accessible.role: Accessible.StaticText
            Accessible.name: unavailableText.text

            Row {
                id: unavailableRow
                x: 13
                y: 11
                width: parent.width - 26
                spacing: 8
                Symbol {
                    id: unavailableSymbol
                    y: 1
                    name: "info.circle"
                    size: 15
                    color: BrandTheme.warningSymbol
                }
                Text {
                    id: unavailableText
                    objectName: "splitUnavailableText"
                    width: parent.width - unavailableSymbol.width - parent.spacing
                    textFormat: Text.PlainText
                    text: page.split.unavailable + " " + Texts.t("split.unavailable")
                    font.pixelSize: 12
                    lineHeightMode: Text.FixedHeight
                    lineHeight: BrandTheme.lineHeight(font.pixelSize)
                    color: BrandTheme.primaryText
                    wrapMode: Text.Wrap
                }
            }
        }

        Card {
            objectName: "splitModeCard"
            padding: 16
            spacing: 2
            radius: 18

            GroupHeading {
                text: Texts.t("split.mode")
            }
            ButtonGroup {
                id: modes
            }
            Repeater {
                model: [ { mode: "off", key: "split.off" },
                         { mode: "exclude", key: "split.exclude" },
                         { mode: "include", key: "split.include" } ]
                delegate: BrandRadioButton {
                    required property var modelData
                    objectName: "splitMode_" + modelData.mode
                    ButtonGroup.group: modes
                    text: Texts.t(modelData.key)
                    checked: page.split.mode === modelData.mode
                    // Where it cannot work, it can still be turned off.
                    enabled: page.split.unavailable === "" || modelData.mode === "off" || checked
                    onToggled: if (checked) page.split.mode = modelData.mode
                    Accessible.onPressAction: if (enabled) page.split.mode = modelData.mode
                    Accessible.onToggleAction: if (enabled) page.split.mode = modelData.mode
                }
            }
            MutedText {
                objectName: "splitIncludeEmpty"
                // Where it cannot work every app uses the VPN: nothing to warn of.
                visible: page.split.mode === "include" && page.split.chosenCount === 0
                         && page.split.unavailable === ""
                Layout.topMargin: 2
                text: Texts.t("split.includeEmpty")
                color: BrandTheme.primaryText
                font.pixelSize: 11
                font.bold: true
            }
            MutedText {
                Layout.topMargin: 2
                text: Texts.t("split.killSwitch")
                font.pixelSize: 11
            }
        }

        Card {
            objectName: "splitAppsCard"
            padding: 16
            spacing: 8
            radius: 18
            Layout.fillHeight: true

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                GroupHeading {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 0
                    text: Texts.t("split.apps")
                }
                MutedText {
                    objectName: "splitChosen"
                    Layout.fillWidth: false
                    text: page.split.chosenText
                    font.pixelSize: 12
                }
            }

            BrandInput {
                id: search
                objectName: "splitSearch"
                Layout.fillWidth: true
                label: Texts.t("split.search")
                placeholderText: Texts.t("split.search")
                text: page.split.filter
                font.pixelSize: 14
                topPadding: 9
                bottomPadding: 9
                implicitHeight: 38
                onTextEdited: page.split.filter = text
                // Escape empties a search before it goes anywhere else.
                Keys.onEscapePressed: (event) => {
                    event.accepted = text !== ""
                    if (event.accepted)
                        page.split.filter = ""
                }
                // Down goes on into the list, as in a menu's search.
                Keys.onDownPressed: (event) => {
                    if (list.count > 0) {
                        list.currentIndex = 0
                        list.forceActiveFocus(Qt.TabFocusReason)
                    }
                }
            }

            ListView {
                id: list
                objectName: "splitApps"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 96
                implicitHeight: 96
                clip: true
                model: page.split.apps
                activeFocusOnTab: true
                keyNavigationEnabled: true
                boundsBehavior: Flickable.StopAtBounds
                highlightMoveDuration: 0
                Accessible.role: Accessible.List
                Accessible.name: Texts.t("split.listName")
                ScrollBar.vertical: ScrollBar {
                    policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }

                // Space or Enter flips the switch of the row the arrows are on.
                function flipCurrent() {
                    const row = list.currentItem as AppRow
                    if (row !== null)
                        row.flip()
                }
                Keys.onSpacePressed: (event) => flipCurrent()
                Keys.onReturnPressed: (event) => flipCurrent()
                Keys.onEnterPressed: (event) => flipCurrent()

                highlight: Rectangle {
                    radius: 10
                    color: BrandTheme.alpha(BrandTheme.primaryText, list.activeFocus ? 0.07 : 0)
                    border.width: list.activeFocus ? 2 : 0
                    border.color: BrandTheme.focusRing
                }

                delegate: AppRow {
                    split: page.split
                    width: ListView.view.width - (list.ScrollBar.vertical.policy === ScrollBar.AlwaysOn
                                                  ? list.ScrollBar.vertical.width + 4 : 0)
                    onPicked: (index) => list.currentIndex = index
                }

                // The list's own ring while the keyboard is in it.
                Rectangle {
                    parent: list
                    objectName: "focusRing"
                    anchors.fill: parent
                    radius: 10
                    color: "transparent"
                    border.width: 2
                    border.color: BrandTheme.focusRing
                    visible: list.activeFocus
                }

                MutedText {
                    parent: list
                    objectName: "splitEmpty"
                    anchors.centerIn: parent
                    width: parent.width - 24
                    horizontalAlignment: Text.AlignHCenter
                    visible: text !== ""
                    text: page.split.emptyText
                    font.pixelSize: 12
                }
            }
        }

        MutedText {
            objectName: "splitTerminalHint"
            // Clear of the bottom edge, where some scripts' marks reach
            // below the line.
            Layout.bottomMargin: 4
            // The command is never broken at its hyphens (U+2011 in place
            // of them); the text cannot be copied from here.
            text: Texts.t("split.terminalHint").replace(/-/g, "\u2011")
            font.pixelSize: 11
        }
    }

    // One app: its icon, its name and ID (or why it cannot be chosen), and
    // its switch. The row is the switch: a click, or Space while the list
    // has the keyboard, flips it.
    component AppRow: AbstractButton {
        id: row

        required property int index
        required property string appId
        required property string name
        required property string iconSource
        required property bool chosen
        required property bool installed
        required property bool valid
        required property string detail

        property SplitTunnelModel split

        signal picked(int index)

        function flip() {
            if (row.enabled && row.split !== null)
                row.split.setChosen(row.appId, !row.chosen)
        }

        objectName: "splitApp_" + appId
        implicitHeight: 46
        // Reached through the list, not one Tab stop per app.
        focusPolicy: Qt.NoFocus
        // An ID the helper would refuse cannot be switched on; one that is
        // on can always be switched off.
        enabled: valid || chosen
        checkable: false
        onClicked: {
            row.picked(row.index)
            row.flip()
        }
        Accessible.role: Accessible.CheckBox
        Accessible.name: name
        Accessible.description: detail
        Accessible.checkable: true
        Accessible.checked: chosen
        Accessible.onToggleAction: row.flip()
        Accessible.onPressAction: row.flip()

        background: Rectangle {
            radius: 10
            color: row.hovered ? BrandTheme.alpha(BrandTheme.primaryText, 0.04) : "transparent"
        }

        contentItem: RowLayout {
            spacing: 10

            AppIcon {
                Layout.leftMargin: 6
                Layout.preferredWidth: 28
                Layout.preferredHeight: 28
                source: row.iconSource
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: row.name
                    font.pixelSize: 13
                    color: BrandTheme.primaryText
                    opacity: row.installed ? 1 : 0.7
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                }
                Text {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: row.detail
                    font.pixelSize: 11
                    color: BrandTheme.mutedText
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                }
            }
            // The switch: a track that fills with lime, its knob at the end
            // the state points to.
            Rectangle {
                objectName: "switch"
                Layout.rightMargin: 6
                implicitWidth: 36
                implicitHeight: 20
                radius: 10
                color: row.chosen ? BrandTheme.lime : BrandTheme.inputBackground
                border.width: row.chosen ? 0 : 1
                border.color: row.hovered ? BrandTheme.inputBorderFocused : BrandTheme.inputBorder
                opacity: row.enabled ? 1 : 0.45
                Rectangle {
                    width: 14
                    height: 14
                    radius: 7
                    y: 3
                    x: (row.chosen !== row.mirrored) ? parent.width - width - 3 : 3
                    color: row.chosen ? BrandTheme.ink : BrandTheme.mutedText
                }
            }
        }
    }

    // The app's own icon, or the list's symbol where it has none that can
    // be found.
    component AppIcon: Item {
        id: icon

        property string source

        Image {
            id: image
            anchors.fill: parent
            source: icon.source === "" ? ""
                    : icon.source + "/" + BrandTheme.mutedText.toString().substring(1)
            sourceSize.width: 28 * Screen.devicePixelRatio
            sourceSize.height: 28 * Screen.devicePixelRatio
            fillMode: Image.PreserveAspectFit
            smooth: true
            visible: status === Image.Ready
            Accessible.ignored: true
        }
        Symbol {
            anchors.centerIn: parent
            visible: image.status !== Image.Ready
            name: "square.grid.2x2"
            size: 22
            color: BrandTheme.mutedText
        }
    }
}
