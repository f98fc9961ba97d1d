import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The device's name, the connection preferences, and removing this
// computer from the account. Edits stay in the model until they are saved,
// also while another page is shown; the page says when some are unsaved.
ColumnLayout {
    id: page

    required property QtObject model

    function t(key) {
        return model.textRevision >= 0 ? model.t(key) : key
    }

    objectName: "settingsPage"
    spacing: 12

    MutedText {
        text: page.t("settings.subtitle")
    }

    Card {
        id: settingsCard
        padding: 18
        spacing: 6
        radius: 18

        BodyText {
            text: page.t("nav.device")
            font.pixelSize: 18
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        MutedText {
            text: page.t("settings.registered")
            font.pixelSize: 11
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            BrandInput {
                objectName: "rename"
                Layout.fillWidth: true
                label: page.t("activation.name")
                placeholderText: page.t("device.placeholder")
                text: page.model.rename
                topPadding: 10
                bottomPadding: 10
                implicitHeight: 44
                onTextEdited: page.model.rename = text
                onAccepted: if (saveName.enabled) page.model.saveName()
            }
            SecondaryButton {
                id: saveName
                objectName: "saveName"
                text: page.t("settings.saveName")
                implicitHeight: 44
                enabled: !page.model.busy && page.model.rename !== ""
                onClicked: page.model.saveName()
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 2
            implicitHeight: 1
            color: BrandTheme.sidebarDivider
        }
        // Two groups side by side: how the app connects, and what the kill
        // switch lets through. Side by side, the settings fit the default
        // window in every language. Positioners, not layouts, stack each
        // group: their height follows the wrapped texts' real height.
        Row {
            id: groups
            objectName: "preferenceGroups"
            Layout.fillWidth: true
            spacing: 24
            // From the page's width, which is known from the start, rather
            // than the row's own, which the card's layout sets a frame later.
            readonly property real groupWidth: Math.floor((page.width - 2 * settingsCard.padding - spacing) / 2)

            Column {
                objectName: "connectionGroup"
                width: groups.groupWidth
                spacing: 4

                GroupHeading {
                    width: parent.width
                    text: page.t("nav.connection")
                }
                BrandCheckBox {
                    objectName: "autoReconnect"
                    width: parent.width
                    text: page.t("settings.reconnect")
                    checked: page.model.autoReconnect
                    onToggled: page.model.autoReconnect = checked
                }
                BrandCheckBox {
                    objectName: "startWithMac"
                    width: parent.width
                    text: page.t("settings.startup")
                    checked: page.model.startWithMac
                    onToggled: page.model.startWithMac = checked
                }
                BrandCheckBox {
                    objectName: "ipv4Only"
                    width: parent.width
                    text: page.t("settings.ipv4Only")
                    checked: page.model.ipv4Only
                    onToggled: page.model.ipv4Only = checked
                }
                // Under the box's text, clear of its indicator.
                MutedText {
                    x: LayoutMirroring.enabled ? 0 : 33
                    width: parent.width - 33
                    text: page.t("settings.ipv4Help")
                    font.pixelSize: 11
                }
            }

            Column {
                objectName: "protectionGroup"
                width: groups.groupWidth
                spacing: 4

                GroupHeading {
                    width: parent.width
                    text: page.t("settings.protection")
                }
                MutedText {
                    objectName: "killSwitchHelp"
                    width: parent.width
                    bottomPadding: 2
                    text: page.t("settings.killSwitchHelp")
                    font.pixelSize: 11
                }
                BrandCheckBox {
                    objectName: "allowLAN"
                    width: parent.width
                    text: page.t("settings.allowLAN")
                    checked: page.model.allowLAN
                    onToggled: page.model.allowLAN = checked
                }
                BrandCheckBox {
                    objectName: "blockWhenDisconnected"
                    width: parent.width
                    text: page.t("settings.lockdown")
                    checked: page.model.blockWhenDisconnected
                    onToggled: page.model.blockWhenDisconnected = checked
                }
            }
        }

        RowLayout {
            Layout.topMargin: 4
            spacing: 14

            SecondaryButton {
                objectName: "savePreferences"
                text: page.t("settings.save")
                enabled: !page.model.busy
                onClicked: page.model.savePreferences()
            }
            MutedText {
                objectName: "unsavedHint"
                visible: page.model.settingsEdited
                text: page.t("settings.unsaved")
                font.pixelSize: 12
                font.italic: true
            }
        }
    }

    Card {
        objectName: "removalCard"
        padding: 14
        spacing: 0
        radius: 15
        color: BrandTheme.removalCard

        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                BodyText {
                    text: page.t("settings.moving")
                    font.bold: true
                }
                MutedText {
                    text: page.t("settings.removeHelp")
                    font.pixelSize: 12
                }
            }
            SecondaryButton {
                id: remove
                objectName: "deactivate"
                text: page.t("settings.deactivate")
                destructive: true
                enabled: !page.model.busy
                onClicked: confirmation.open()
            }
        }
    }

    // Removing this computer asks first; only the first button sends it.
    Dialog {
        id: confirmation
        objectName: "deactivateAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 400
        padding: 22

        background: Rectangle {
            radius: 18
            color: BrandTheme.cardBackground
            border.width: 1
            border.color: BrandTheme.inputBorder
        }

        ColumnLayout {
            width: parent.width
            spacing: 18
            LayoutMirroring.enabled: page.model.rightToLeft
            LayoutMirroring.childrenInherit: true
            BodyText {
                text: page.t("dialog.deactivate")
                font.pixelSize: 14
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 10
                SecondaryButton {
                    objectName: "confirmDeactivate"
                    text: page.t("settings.deactivate")
                    destructive: true
                    onClicked: {
                        confirmation.close()
                        page.model.deactivate()
                    }
                }
                SecondaryButton {
                    objectName: "cancelDeactivate"
                    text: page.t("button.cancel")
                    onClicked: confirmation.close()
                }
            }
        }
    }
}
