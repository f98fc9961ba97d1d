import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvane.App

Rectangle {
    id: sidebar

    required property AppModel model
    // The page on screen (ContentView.pageName): an item is highlighted only
    // while its page is the one shown, never on the setup or activation page.
    property string shownPage
    readonly property bool hasPlan: sidebar.model.planLines.length > 0

    color: BrandTheme.sidebarBackground

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 0

        RowLayout {
            spacing: 10
            Layout.bottomMargin: 45

            ShieldLogo {
                Layout.preferredWidth: 42
                Layout.preferredHeight: 42
            }
            Text {
                textFormat: Text.PlainText
                text: "quorvane."
                font.pixelSize: 18
                font.weight: Font.Black
                color: BrandTheme.primaryText
                lineHeight: 16
                lineHeightMode: Text.FixedHeight
                Accessible.ignored: true
            }
        }

        NavItem {
            objectName: "navConnection"
            Layout.fillWidth: true
            Layout.bottomMargin: 5
            text: Texts.t("nav.connection")
            symbol: "shield.lefthalf.filled"
            selected: sidebar.shownPage === "connection"
            onClicked: sidebar.model.page = "connection"
        }
        NavItem {
            objectName: "navDevice"
            Layout.fillWidth: true
            Layout.bottomMargin: 5
            text: Texts.t("nav.device")
            symbol: "laptopcomputer"
            selected: sidebar.shownPage === "settings"
            onClicked: sidebar.model.showDeviceSettings()
        }
        NavItem {
            objectName: "navSplit"
            Layout.fillWidth: true
            Layout.bottomMargin: 5
            text: Texts.t("nav.split")
            symbol: "square.grid.2x2"
            selected: sidebar.shownPage === "split"
            onClicked: sidebar.model.page = "split"
        }
        NavItem {
            objectName: "navAccount"
            Layout.fillWidth: true
            Layout.bottomMargin: 5
            text: Texts.t("nav.account")
            symbol: "person.crop.circle"
            onClicked: sidebar.model.open("/account")
        }
        NavItem {
            objectName: "navHelp"
            Layout.fillWidth: true
            Layout.bottomMargin: 5
            text: Texts.t("nav.help")
            symbol: "questionmark.circle"
            onClicked: sidebar.model.open("/account/support")
        }
        // What support asks for, from any page and any state.
        NavItem {
            objectName: "navDiagnostics"
            Layout.fillWidth: true
            Layout.bottomMargin: 5
            text: Texts.t("nav.diagnostics")
            symbol: "info.circle"
            // The item says what it is; its action is what the tooltip adds.
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: Texts.t("help.copyDiagnostics")
            onClicked: sidebar.model.copyDiagnostics()
        }

        Item {
            Layout.fillHeight: true
        }

        // The account's own plan once the helper told it; before that (not
        // activated yet) what the service offers.
        BodyText {
            visible: !sidebar.hasPlan
            text: Texts.t("brand.tagline")
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
        BodyText {
            visible: !sidebar.hasPlan
            text: Texts.t("brand.price")
            font.pixelSize: 23
            font.bold: true
            Layout.topMargin: 8
        }
        MutedText {
            visible: !sidebar.hasPlan
            text: Texts.t("brand.plan")
            font.pixelSize: 11
            Layout.topMargin: 7
        }
        ColumnLayout {
            objectName: "plan"
            visible: sidebar.hasPlan
            Layout.fillWidth: true
            spacing: 4

            BodyText {
                Layout.fillWidth: true
                text: Texts.t("plan.title")
                font.pixelSize: 13
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Repeater {
                model: sidebar.model.planLines
                MutedText {
                    required property string modelData
                    objectName: "planLine"
                    Layout.fillWidth: true
                    text: modelData
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                }
            }
        }
        // Without a tray the window is the app's only home.
        MutedText {
            objectName: "noTray"
            visible: !sidebar.model.trayAvailable
            text: Texts.t("tray.missing")
            font.pixelSize: 10
            Layout.topMargin: 14
        }
        MutedText {
            objectName: "versionLine"
            text: "Linux \u00b7 " + Texts.digits(sidebar.model.appVersion)
            font.pixelSize: 10
            Layout.topMargin: 27
        }
    }
}
