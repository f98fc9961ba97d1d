import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvane.App

// The device's name, the connection preferences, and removing this
// computer from the account. Edits stay in the model's settings form until
// they are saved, also while another page is shown; the page says when some
// are unsaved.
ColumnLayout {
    id: page

    required property AppModel model
    readonly property SettingsForm form: model.settingsForm


    objectName: "settingsPage"
    spacing: 12

    MutedText {
        text: Texts.t("settings.subtitle")
    }

    Card {
        id: settingsCard
        padding: 16
        spacing: 6
        radius: 18

        // The heading and what the name is for on one line where they fit
        // beside each other, which leaves the page room for every setting.
        Flow {
            objectName: "deviceHeading"
            Layout.fillWidth: true
            spacing: 12

            BodyText {
                id: deviceTitle
                width: Math.min(implicitWidth, parent.width)
                text: Texts.t("nav.device")
                font.pixelSize: 18
                font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            MutedText {
                width: Math.min(implicitWidth, parent.width)
                height: deviceTitle.height
                verticalAlignment: Text.AlignVCenter
                text: Texts.t("settings.registered")
                font.pixelSize: 11
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            BrandInput {
                objectName: "rename"
                Layout.fillWidth: true
                label: Texts.t("activation.name")
                placeholderText: Texts.t("device.placeholder")
                text: page.form.rename
                topPadding: 10
                bottomPadding: 10
                implicitHeight: 40
                onTextEdited: page.form.rename = text
                onAccepted: if (saveName.enabled) page.model.saveName()
            }
            SecondaryButton {
                id: saveName
                objectName: "saveName"
                text: Texts.t("settings.saveName")
                implicitHeight: 40
                enabled: !page.model.session.busy && page.form.rename !== ""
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
                    text: Texts.t("nav.connection")
                }
                BrandCheckBox {
                    objectName: "autoReconnect"
                    width: parent.width
                    text: Texts.t("settings.reconnect")
                    checked: page.form.autoReconnect
                    onToggled: page.form.autoReconnect = checked
                }
                BrandCheckBox {
                    objectName: "startWithMac"
                    width: parent.width
                    text: Texts.t("settings.startup")
                    checked: page.form.startWithMac
                    onToggled: page.form.startWithMac = checked
                }
                BrandCheckBox {
                    objectName: "connectAtStart"
                    width: parent.width
                    text: Texts.t("settings.connectAtStart")
                    checked: page.form.connectAtStart
                    onToggled: page.form.connectAtStart = checked
                }
                BrandCheckBox {
                    objectName: "ipv4Only"
                    width: parent.width
                    text: Texts.t("settings.ipv4Only")
                    checked: page.form.ipv4Only
                    onToggled: page.form.ipv4Only = checked
                }
                // Under the box's text, clear of its indicator.
                MutedText {
                    x: LayoutMirroring.enabled ? 0 : 33
                    width: parent.width - 33
                    text: Texts.t("settings.ipv4Help")
                    font.pixelSize: 11
                }
            }

            Column {
                objectName: "protectionGroup"
                width: groups.groupWidth
                spacing: 4

                GroupHeading {
                    width: parent.width
                    text: Texts.t("settings.protection")
                }
                MutedText {
                    objectName: "killSwitchHelp"
                    width: parent.width
                    bottomPadding: 2
                    // The command is never broken at its hyphen (U+2011 in
                    // place of it); the text cannot be copied from here.
                    text: Texts.t("settings.killSwitchHelp").replace("restore-network", "restore\u2011network")
                    font.pixelSize: 11
                }
                BrandCheckBox {
                    objectName: "allowLAN"
                    width: parent.width
                    text: Texts.t("settings.allowLAN")
                    checked: page.form.allowLAN
                    onToggled: page.form.allowLAN = checked
                }
                BrandCheckBox {
                    objectName: "blockWhenDisconnected"
                    width: parent.width
                    text: Texts.t("settings.lockdown")
                    checked: page.form.blockWhenDisconnected
                    onToggled: page.form.blockWhenDisconnected = checked
                }
            }
        }

        RowLayout {
            Layout.topMargin: 4
            Layout.fillWidth: true
            spacing: 14

            SecondaryButton {
                objectName: "savePreferences"
                text: Texts.t("settings.save")
                enabled: !page.model.session.busy
                onClicked: page.model.savePreferences()
            }
            MutedText {
                objectName: "unsavedHint"
                visible: page.form.edited
                text: Texts.t("settings.unsaved")
                font.pixelSize: 12
                font.italic: true
            }
            Item {
                Layout.fillWidth: true
                visible: !page.form.edited
            }
            // The app's own setting, kept at once with no save, under the
            // second column.
            BrandCheckBox {
                objectName: "notifications"
                Layout.preferredWidth: groups.groupWidth
                Layout.maximumWidth: groups.groupWidth
                text: Texts.t("settings.notifications")
                checked: page.model.notificationsEnabled
                onToggled: page.model.notificationsEnabled = checked
            }
        }
    }

    Card {
        objectName: "removalCard"
        padding: 12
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
                    text: Texts.t("settings.moving")
                    font.bold: true
                }
                MutedText {
                    text: Texts.t("settings.removeHelp")
                    font.pixelSize: 12
                }
            }
            SecondaryButton {
                id: remove
                objectName: "deactivate"
                text: Texts.t("settings.deactivate")
                destructive: true
                enabled: !page.model.session.busy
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
            LayoutMirroring.enabled: page.model.interfaceLanguage.rightToLeft
            LayoutMirroring.childrenInherit: true
            BodyText {
                text: Texts.t("dialog.deactivate")
                font.pixelSize: 14
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 10
                SecondaryButton {
                    objectName: "confirmDeactivate"
                    text: Texts.t("settings.deactivate")
                    destructive: true
                    onClicked: {
                        confirmation.close()
                        page.model.deactivate()
                    }
                }
                SecondaryButton {
                    objectName: "cancelDeactivate"
                    text: Texts.t("button.cancel")
                    onClicked: confirmation.close()
                }
            }
        }
    }
}
