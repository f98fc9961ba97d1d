import QtQuick
import QtQuick.Layouts
import Quorvane.App

// Shown while the helper does not answer: how to enable the VPN service.
Card {
    id: page

    required property AppModel model


    objectName: "setupPage"
    padding: 26
    spacing: 18
    radius: 20

    ShieldLogo {
        Layout.preferredWidth: 64
        Layout.preferredHeight: 64
    }
    BodyText {
        text: Texts.t("service.title")
        font.pixelSize: 30
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    MutedText {
        text: Texts.t("error.service")
    }
    MutedText {
        text: Texts.t("service.body")
        font.pixelSize: 13
    }
    PrimaryButton {
        objectName: "enableService"
        text: Texts.t("service.enable")
        onClicked: page.model.setup.enableHelper()
    }
    LinkButton {
        objectName: "openServiceSettings"
        text: Texts.t("service.openSettings")
        onClicked: page.model.setup.openServiceSettings()
    }
    MutedText {
        text: Texts.t("service.installHint")
        font.pixelSize: 11
    }
}
