import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvane.App

// Status, the power button, session time and traffic, and the locations.
ColumnLayout {
    id: page

    required property AppModel model

    // What the power button does: disconnect, cancel, wait or connect.
    readonly property string action: model.buttonAction
    // The location box's rows: "—" first, meaning no location.
    readonly property var options: {
        const rows = [{ "id": "", "name": "\u2014", "available": true }]
        for (const location of page.model.locations)
            rows.push(location)
        return rows
    }
    readonly property bool picking: !model.session.busy && action !== "cancel" && action !== "wait"


    objectName: "connectionPage"
    spacing: 12

    MutedText {
        text: Texts.t("connection.subtitle")
    }

    Card {
        objectName: "connectionCard"
        padding: 18
        spacing: 8
        radius: 22

        Rectangle {
            objectName: "statusPill"
            Layout.alignment: Qt.AlignHCenter
            readonly property bool connected: page.model.state === "connected"
            // Traffic held back by the kill switch wears the warning colour.
            readonly property bool blocked: page.model.blocked
                                            && page.model.connectionState === page.model.protectionState
            implicitWidth: pillText.implicitWidth + 30
            implicitHeight: pillText.implicitHeight + 16
            radius: height / 2
            color: connected ? BrandTheme.lime
                             : blocked ? BrandTheme.systemOrange : BrandTheme.windowBackground
            Accessible.role: Accessible.StaticText
            Accessible.name: pillText.text

            Text {
                textFormat: Text.PlainText
                id: pillText
                objectName: "statusText"
                anchors.centerIn: parent
                text: Texts.t("state." + page.model.connectionState)
                font.pixelSize: 11
                lineHeightMode: Text.FixedHeight
                lineHeight: BrandTheme.lineHeight(font.pixelSize)
                font.bold: true
                color: parent.connected || parent.blocked ? BrandTheme.ink : BrandTheme.primaryText
            }
        }

        AbstractButton {
            id: power
            objectName: "powerButton"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 128
            implicitHeight: 128
            focusPolicy: Qt.StrongFocus
            text: Texts.t("button." + page.action)
            Keys.onReturnPressed: (event) => { if (power.enabled) power.clicked() }
            Keys.onEnterPressed: (event) => { if (power.enabled) power.clicked() }
            Accessible.onPressAction: if (power.enabled) power.clicked()
            Accessible.role: Accessible.Button
            Accessible.name: text
            enabled: !(page.action === "wait" || page.model.session.cancelling
                       || (page.model.session.busy && page.action !== "cancel")
                       || (!page.model.active && page.action === "connect")
                       || page.model.selected === "")
            opacity: enabled ? (down ? 0.85 : 1) : 0.55
            onClicked: page.model.toggle()

            background: Rectangle {
                radius: width / 2
                color: BrandTheme.lime
                antialiasing: true

                // The ring just inside the edge.
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: 0
                    radius: width / 2
                    color: "transparent"
                    border.width: 10
                    border.color: BrandTheme.alpha(BrandTheme.lime, 0.2)
                    antialiasing: true
                }
                FocusRing {
                    control: power
                    controlRadius: width / 2
                }
            }

            contentItem: Item {
                Column {
                    anchors.centerIn: parent
                    spacing: 8
                    Symbol {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: "power"
                        size: 44
                        color: BrandTheme.ink
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: power.text
                        font.pixelSize: 12
                        lineHeightMode: Text.FixedHeight
                        lineHeight: BrandTheme.lineHeight(font.pixelSize)
                        font.bold: true
                        color: BrandTheme.ink
                    }
                }
            }
        }

        MutedText {
            objectName: "description"
            visible: !reason.replacesDescription
            text: page.model.connectionDescription
            horizontalAlignment: Text.AlignHCenter
        }

        // Why the tunnel is down, or why the last automatic try failed, in
        // the interface language; the helper's own sentence beside it when
        // no notice of ours names the cause. While disconnected or blocked
        // it stands in for "ready to connect", which it contradicts. A
        // block comes with the way out, since the power button then offers
        // to connect. A positioner, not a layout, so its height follows the
        // wrapped text.
        Row {
            id: reason
            objectName: "reason"
            readonly property bool generic: page.model.reasonKey === "error.generic"
            readonly property bool replacesDescription: visible
                                                        && (page.model.connectionState === "disconnected"
                                                            || page.model.connectionState === "blocked"
                                                            || page.model.connectionState === "lockdown")
            readonly property real room: parent.width - symbol.width - spacing
                                         - (lift.visible ? lift.width + spacing : 0)
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: replacesDescription ? 0 : -6
            visible: page.model.reasonKey !== ""
            spacing: 6
            Accessible.role: Accessible.StaticText
            Accessible.name: reasonText.text

            Symbol {
                id: symbol
                y: 1
                name: "info.circle"
                size: 14
                color: BrandTheme.warningSymbol
            }
            Text {
                id: reasonText
                objectName: "reasonText"
                width: Math.min(implicitWidth, reason.room)
                textFormat: Text.PlainText
                text: reason.generic ? Texts.t("error.generic") + " " + page.model.reason
                                     : Texts.t(page.model.reasonKey)
                font.pixelSize: 12
                lineHeightMode: Text.FixedHeight
                lineHeight: BrandTheme.lineHeight(font.pixelSize)
                color: BrandTheme.primaryText
                wrapMode: Text.Wrap
            }
            LinkButton {
                id: lift
                objectName: "liftBlock"
                visible: page.model.blocked && page.action === "connect"
                enabled: !page.model.session.busy
                text: Texts.t("button.unblock")
                pixelSize: 12
                onClicked: page.model.unblock()
            }
        }

        RowLayout {
            Layout.fillWidth: true

            Metric {
                id: session
                objectName: "session"
                title: Texts.t("metric.session")
            }
            // Moves on with the polls, once a second while connected, and
            // only while the window is on screen: hidden in the tray, the
            // page lays out nothing. Shown again, it takes the time at once.
            Binding {
                target: session
                property: "value"
                value: page.model.sessionTime
                when: session.Window.visibility !== Window.Hidden
                restoreMode: Binding.RestoreNone
            }
            Item { Layout.fillWidth: true }
            Metric {
                objectName: "download"
                title: Texts.t("metric.download")
                value: page.model.downloadText
            }
            Item { Layout.fillWidth: true }
            Metric {
                objectName: "upload"
                title: Texts.t("metric.upload")
                value: page.model.uploadText
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true

        BodyText {
            text: Texts.t("location.title")
            font.pixelSize: 16
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        LinkButton {
            objectName: "refresh"
            text: Texts.t("location.refresh")
            enabled: !page.model.session.busy
            onClicked: page.model.refresh()
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 10

        BrandComboBox {
            id: picker
            objectName: "locationPicker"
            Layout.fillWidth: true
            enabled: page.picking
            Accessible.name: Texts.t("location.title")
            model: page.options
            textRole: "name"
            valueRole: "id"
            enabledRole: "available"
            currentIndex: Math.max(0, model.findIndex(option => option.id === page.model.selected))
            // Called once per accepted choice; the arrow keys alone never get here.
            onActivated: (index) => {
                const chosen = model[index]
                if (!chosen.available) {
                    currentIndex = Math.max(0, model.findIndex(option => option.id === page.model.selected))
                    return
                }
                page.model.selected = chosen.id
                page.model.locationChanged(chosen.id)
            }
        }

        // Opens the locations to search, grouped by country.
        AbstractButton {
            id: searchButton
            objectName: "searchLocations"
            implicitWidth: 40
            implicitHeight: 40
            focusPolicy: Qt.StrongFocus
            enabled: page.picking && page.model.locations.length > 0
            Accessible.role: Accessible.Button
            Accessible.name: Texts.t("location.search")
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: Texts.t("location.search")
            Keys.onReturnPressed: (event) => { if (searchButton.enabled) searchButton.clicked() }
            Keys.onEnterPressed: (event) => { if (searchButton.enabled) searchButton.clicked() }
            Accessible.onPressAction: if (searchButton.enabled) searchButton.clicked()
            onClicked: locationSearch.open()
            contentItem: Item {
                Symbol {
                    anchors.centerIn: parent
                    name: "magnifyingglass"
                    size: 18
                    color: BrandTheme.mutedText
                }
            }
            background: Rectangle {
                radius: 12
                color: BrandTheme.inputBackground
                border.width: 1
                border.color: BrandTheme.inputBorder
                opacity: searchButton.enabled ? 1 : 0.55
                FocusRing {
                    control: searchButton
                }
            }
        }

        // Pins the chosen location to the tray menu's list.
        AbstractButton {
            id: pin
            objectName: "pinLocation"
            readonly property var pinnedIds: page.model.locationList.pinned
            readonly property bool pinned: pinnedIds.indexOf(page.model.selected) >= 0
            implicitWidth: 40
            implicitHeight: 40
            focusPolicy: Qt.StrongFocus
            enabled: page.model.selected !== ""
            checkable: true
            checked: pinned
            Accessible.role: Accessible.CheckBox
            Accessible.name: Texts.t("location.pin")
            Accessible.checked: pinned
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: pinned ? Texts.t("location.unpin") : Texts.t("location.pin")
            onClicked: page.model.locationList.setPinned(page.model.selected, !pinned)
            // A screen reader's "Toggle" pins as a click does, rather than
            // flipping `checked` away from the model's list.
            Accessible.onToggleAction: if (pin.enabled) pin.clicked()
            Accessible.onPressAction: if (pin.enabled) pin.clicked()
            contentItem: Item {
                Symbol {
                    anchors.centerIn: parent
                    name: "pin"
                    size: 18
                    color: pin.pinned ? BrandTheme.ink : BrandTheme.mutedText
                }
            }
            background: Rectangle {
                radius: 12
                color: pin.pinned ? BrandTheme.lime : BrandTheme.inputBackground
                border.width: pin.pinned ? 0 : 1
                border.color: BrandTheme.inputBorder
                opacity: pin.enabled ? 1 : 0.55
                FocusRing {
                    control: pin
                }
            }
        }
    }

    LocationSearch {
        id: locationSearch
        model: page.model
        onPicked: (id) => {
            page.model.selected = id
            page.model.locationChanged(id)
            searchButton.forceActiveFocus(Qt.TabFocusReason)
        }
    }

    MutedText {
        objectName: "locationHint"
        text: page.model.locations.length > 0 ? Texts.t("location.hint") : Texts.t("location.none")
        font.pixelSize: 11
    }

    Rectangle {
        objectName: "connectionNotice"
        Layout.fillWidth: true
        implicitHeight: noticeText.implicitHeight + 22
        radius: 12
        color: BrandTheme.connectionNotice

        // All traffic goes through the tunnel, unless split tunnelling
        // says which apps do not: then the box says that instead.
        MutedText {
            id: noticeText
            objectName: "connectionNoticeText"
            anchors.fill: parent
            anchors.margins: 11
            anchors.leftMargin: 13
            anchors.rightMargin: 13
            text: page.model.splitTunnel.summary !== "" ? page.model.splitTunnel.summary
                                                        : Texts.t("connection.notice")
            font.pixelSize: 11
        }
    }
}
