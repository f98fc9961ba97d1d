import QtQuick
import QtQuick.Layouts
import Quorvane.App

RowLayout {
    id: header

    required property AppModel model
    // The page on screen (ContentView.pageName).
    property string shownPage


    Text {
        textFormat: Text.PlainText
        objectName: "title"
        Layout.fillWidth: true
        // The activation page's own title heads it; the header repeating
        // "Activate" above "Activate this computer" says nothing more.
        text: header.shownPage === "settings" ? Texts.t("head.settings")
              : header.shownPage === "connection" ? Texts.t("head.connection")
              : header.shownPage === "split" ? Texts.t("nav.split") : ""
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
        model: header.model.interfaceLanguage.options
        textRole: "name"
        valueRole: "code"
        currentIndex: options.findIndex(option => option.code === header.model.interfaceLanguage.code)
        // As a JavaScript array, for its search.
        readonly property var options: header.model.interfaceLanguage.options
        Accessible.name: Texts.t("settings.language")
        onActivated: {
            const language = header.model.interfaceLanguage
            language.code = currentValue
            language.load()
            language.store()
        }
    }
}
