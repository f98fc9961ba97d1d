import QtQuick
import QtQuick.Layouts
import Quorvane.App

RowLayout {
    id: header

    required property AppModel model


    Text {
        textFormat: Text.PlainText
        objectName: "title"
        Layout.fillWidth: true
        text: !header.model.hasDevice ? Texts.t("head.activate")
              : header.model.page === "settings" ? Texts.t("head.settings") : Texts.t("head.connection")
        font.pixelSize: 25
        font.bold: true
        color: BrandTheme.primaryText
        elide: Text.ElideRight
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    BrandComboBox {
        id: picker
        objectName: "languagePicker"
        Layout.preferredWidth: 150
        implicitHeight: 34
        pixelSize: 13
        model: header.model.languageOptions
        textRole: "name"
        valueRole: "code"
        currentIndex: options.findIndex(option => option.code === header.model.language)
        // As a JavaScript array, for its search.
        readonly property var options: header.model.languageOptions
        Accessible.name: Texts.t("settings.language")
        onActivated: {
            header.model.language = currentValue
            header.model.setLanguage(true)
        }
    }
}
