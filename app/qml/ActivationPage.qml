import QtQuick
import QtQuick.Layouts

// Shown while the helper answers but this computer is not signed in.
ColumnLayout {
    id: page

    required property QtObject model

    function t(key) {
        return model.textRevision >= 0 ? model.t(key) : key
    }

    readonly property bool canSubmit: !model.busy && model.deviceName.trim() !== ""
                                      && model.activationCode !== ""

    function submit() {
        if (canSubmit)
            model.activate()
    }

    objectName: "activationPage"
    spacing: 12

    // The code is what a new user came to type: the field takes the focus
    // as soon as the page is shown.
    Component.onCompleted: code.forceActiveFocus()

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
        padding: 22
        spacing: 9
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
            revealable: true
            revealLabel: page.t("activation.show")
            text: page.model.activationCode
            onTextEdited: page.model.activationCode = text
            onAccepted: page.submit()
            // Codes are Latin letters and digits: always left to right,
            // the show button included.
            LayoutMirroring.enabled: false
            LayoutMirroring.childrenInherit: true
            horizontalAlignment: TextInput.AlignLeft
        }
        MutedText {
            text: page.t("activation.help")
            font.pixelSize: 12
        }
        BodyText {
            text: page.t("activation.name")
            font.weight: Font.DemiBold
            Layout.topMargin: 10
        }
        BrandInput {
            objectName: "deviceName"
            Layout.fillWidth: true
            label: page.t("activation.name")
            placeholderText: page.t("device.placeholder")
            text: page.model.deviceName
            onTextEdited: page.model.deviceName = text
            onAccepted: page.submit()
        }
        MutedText {
            text: page.t("activation.namehint")
            font.pixelSize: 11
        }
        PrimaryButton {
            objectName: "activate"
            Layout.topMargin: 12
            text: page.t("activation.submit")
            enabled: page.canSubmit
            onClicked: page.submit()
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
