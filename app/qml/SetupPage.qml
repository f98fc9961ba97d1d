import QtQuick
import QtQuick.Layouts

// Shown while the helper does not answer: how to enable the VPN service.
Card {
    id: page

    required property QtObject model

    function t(key) {
        return model.textRevision >= 0 ? model.t(key) : key
    }

    objectName: "setupPage"
    padding: 26
    spacing: 18
    radius: 20

    ShieldLogo {
        Layout.preferredWidth: 64
        Layout.preferredHeight: 64
    }
    BodyText {
        text: page.t("service.title")
        font.pixelSize: 30
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    MutedText {
        text: page.t("error.service")
    }
    MutedText {
        text: page.t("service.body")
        font.pixelSize: 13
    }
    PrimaryButton {
        objectName: "enableService"
        text: page.t("service.enable")
        onClicked: page.model.enableHelper()
    }
    LinkButton {
        objectName: "openServiceSettings"
        text: page.t("service.openSettings")
        onClicked: page.model.openServiceSettings()
    }
    MutedText {
        text: page.t("service.installHint")
        font.pixelSize: 11
    }
}
