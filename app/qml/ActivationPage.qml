import QtQuick
import QtQuick.Layouts
import Quorvane.App

// Shown while the helper answers but this computer is not signed in.
ColumnLayout {
    id: page

    required property AppModel model


    readonly property bool canSubmit: !model.session.busy && model.deviceName.trim() !== ""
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
        text: Texts.t("activation.title")
        font.pixelSize: 31
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    MutedText {
        text: Texts.t("activation.subtitle")
        Layout.bottomMargin: 5
    }

    Card {
        padding: 22
        spacing: 9
        radius: 18

        BodyText {
            text: Texts.t("activation.code")
            font.weight: Font.DemiBold
        }
        BrandInput {
            id: code
            objectName: "activationCode"
            Layout.fillWidth: true
            label: Texts.t("activation.code")
            placeholderText: Texts.t("activation.placeholder")
            secure: true
            revealable: true
            revealLabel: Texts.t("activation.show")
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
            text: Texts.t("activation.help")
            font.pixelSize: 12
        }
        BodyText {
            text: Texts.t("activation.name")
            font.weight: Font.DemiBold
            Layout.topMargin: 10
        }
        BrandInput {
            objectName: "deviceName"
            Layout.fillWidth: true
            label: Texts.t("activation.name")
            placeholderText: Texts.t("device.placeholder")
            text: page.model.deviceName
            onTextEdited: page.model.deviceName = text
            onAccepted: page.submit()
        }
        MutedText {
            text: Texts.t("activation.namehint")
            font.pixelSize: 11
        }
        PrimaryButton {
            objectName: "activate"
            Layout.topMargin: 12
            text: Texts.t("activation.submit")
            enabled: page.canSubmit
            onClicked: page.submit()
        }
    }

    LinkButton {
        objectName: "signup"
        Layout.fillWidth: true
        Layout.topMargin: 5
        text: Texts.t("activation.signup")
        onClicked: page.model.open("/signup")
    }
}
