import QtQuick
import QtQuick.Layouts

// Shown while the helper answers but this computer is not signed in.
ColumnLayout {
    id: page

    required property QtObject model

    function t(key) {
        return model.textRevision >= 0 ? model.t(key) : key
    }

    objectName: "activationPage"
    spacing: 15

    BodyText {
        text: page.t("activation.title")
        font.pixelSize: 31
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    MutedText {
        text: page.t("activation.subtitle")
        Layout.bottomMargin: 5
    }

    Card {
        padding: 25
        spacing: 11
        radius: 18

        BodyText {
            text: page.t("activation.code")
            font.weight: Font.DemiBold
        }
        BrandInput {
            id: code
            objectName: "activationCode"
            Layout.fillWidth: true
            label: page.t("activation.code")
            placeholderText: page.t("activation.placeholder")
            secure: true
            text: page.model.activationCode
            onTextEdited: page.model.activationCode = text
            // Codes are Latin letters and digits: always left to right.
            LayoutMirroring.enabled: false
            horizontalAlignment: TextInput.AlignLeft
        }
        MutedText {
            text: page.t("activation.help")
            font.pixelSize: 12
        }
        BodyText {
            text: page.t("activation.name")
            font.weight: Font.DemiBold
            Layout.topMargin: 15
        }
        BrandInput {
            objectName: "deviceName"
            Layout.fillWidth: true
            label: page.t("activation.name")
            placeholderText: page.t("device.placeholder")
            text: page.model.deviceName
            onTextEdited: page.model.deviceName = text
        }
        MutedText {
            text: page.t("activation.namehint")
            font.pixelSize: 11
        }
        PrimaryButton {
            objectName: "activate"
            Layout.topMargin: 16
            text: page.t("activation.submit")
            enabled: !page.model.busy && page.model.deviceName.trim() !== ""
                     && page.model.activationCode !== ""
            onClicked: page.model.activate()
        }
    }

    LinkButton {
        objectName: "signup"
        Layout.fillWidth: true
        Layout.topMargin: 5
        text: page.t("activation.signup")
        onClicked: page.model.open("/signup")
    }
}
