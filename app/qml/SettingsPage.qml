import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The device's name, the connection preferences, and removing this
// computer from the account.
ColumnLayout {
    id: page

    required property QtObject model

    function t(key) {
        return model.textRevision >= 0 ? model.t(key) : key
    }

    objectName: "settingsPage"
    spacing: 19

    MutedText {
        text: page.t("settings.subtitle")
    }

    Card {
        padding: 24
        spacing: 13
        radius: 18

        BodyText {
            text: page.t("nav.device")
            font.pixelSize: 20
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        MutedText {
            text: page.t("settings.registered")
            font.pixelSize: 11
        }
        BrandInput {
            objectName: "rename"
            Layout.fillWidth: true
            label: page.t("activation.name")
            placeholderText: page.t("device.placeholder")
            text: page.model.rename
            onTextEdited: page.model.rename = text
        }
        Button {
            objectName: "saveName"
            text: page.t("settings.saveName")
            font.pixelSize: 14
            implicitHeight: 36
            leftPadding: 16
            rightPadding: 16
            Accessible.name: text
            enabled: !page.model.busy && page.model.rename !== ""
            onClicked: page.model.saveName()
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 9
            Layout.bottomMargin: 9
            implicitHeight: 1
            color: BrandTheme.sidebarDivider
        }
        CheckBox {
            objectName: "autoReconnect"
            text: page.t("settings.reconnect")
            Accessible.name: text
            checked: page.model.autoReconnect
            onToggled: page.model.autoReconnect = checked
        }
        CheckBox {
            objectName: "startWithMac"
            text: page.t("settings.startup")
            Accessible.name: text
            checked: page.model.startWithMac
            onToggled: page.model.startWithMac = checked
        }
        CheckBox {
            objectName: "ipv4Only"
            text: page.t("settings.ipv4Only")
            Accessible.name: text
            checked: page.model.ipv4Only
            onToggled: page.model.ipv4Only = checked
        }
        MutedText {
            text: page.t("settings.ipv4Help")
            font.pixelSize: 11
        }
        Button {
            objectName: "savePreferences"
            text: page.t("settings.save")
            font.pixelSize: 14
            implicitHeight: 36
            leftPadding: 16
            rightPadding: 16
            Accessible.name: text
            enabled: !page.model.busy
            onClicked: page.model.savePreferences()
        }
    }

    Card {
        objectName: "removalCard"
        padding: 22
        spacing: 12
        radius: 15
        color: BrandTheme.removalCard

        BodyText {
            text: page.t("settings.moving")
            font.bold: true
        }
        MutedText {
            text: page.t("settings.removeHelp")
            font.pixelSize: 12
        }
        Button {
            id: remove
            objectName: "deactivate"
            text: page.t("settings.deactivate")
            font.pixelSize: 14
            implicitHeight: 36
            leftPadding: 16
            rightPadding: 16
            Accessible.name: text
            enabled: !page.model.busy
            palette.buttonText: BrandTheme.destructive
            onClicked: confirmation.open()
        }
    }

    // Removing this computer asks first; only the first button sends it.
    Dialog {
        id: confirmation
        objectName: "deactivateAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 380
        title: "Quorvane"

        ColumnLayout {
            width: parent.width
            spacing: 16
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: page.t("dialog.deactivate")
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Button {
                    objectName: "confirmDeactivate"
                    text: page.t("settings.deactivate")
                    Accessible.name: text
                    palette.buttonText: BrandTheme.destructive
                    onClicked: {
                        confirmation.close()
                        page.model.deactivate()
                    }
                }
                Button {
                    objectName: "cancelDeactivate"
                    text: page.t("button.cancel")
                    Accessible.name: text
                    onClicked: confirmation.close()
                }
            }
        }
    }
}
