import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The main window's content: the sidebar, a divider, and the main column
// with the header, the page and the notice banner under it. It keeps no
// state of its own; everything lives in the model.
Rectangle {
    id: root

    required property QtObject model

    // The page shown, in this order: setup while the helper does not
    // answer, activation while there is no device, then the chosen page.
    readonly property string pageName: !model.ready ? "setup"
                                       : !model.hasDevice ? "activation"
                                       : model.page === "settings" ? "settings" : "connection"

    function t(key) {
        return model.textRevision >= 0 ? model.t(key) : key
    }

    implicitWidth: 860
    implicitHeight: 690
    color: BrandTheme.windowBackground
    LayoutMirroring.enabled: model.rightToLeft
    LayoutMirroring.childrenInherit: true

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Sidebar {
            objectName: "sidebar"
            model: root.model
            Layout.preferredWidth: 208
            Layout.fillHeight: true
        }

        Rectangle {
            objectName: "divider"
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: BrandTheme.sidebarDivider
        }

        ColumnLayout {
            objectName: "mainColumn"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 30
            spacing: 0

            Header {
                model: root.model
                Layout.fillWidth: true
                Layout.bottomMargin: 22
            }

            ScrollView {
                id: scroll
                objectName: "pageScroll"
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentWidth: availableWidth
                clip: true
                // Shown whenever there is more to see, not only while scrolling.
                ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn
                                                                           : ScrollBar.AlwaysOff

                // The page, the banner under it, and 15 of padding below.
                Item {
                    // The bar sits over the content; keep the page clear of it.
                    width: scroll.availableWidth
                           - (scroll.ScrollBar.vertical.policy === ScrollBar.AlwaysOn
                              ? scroll.ScrollBar.vertical.width + 6 : 0)
                    implicitHeight: pageColumn.implicitHeight + 15

                    ColumnLayout {
                        id: pageColumn
                        width: parent.width
                        spacing: 20

                        Loader {
                            id: page
                            objectName: "page"
                            Layout.fillWidth: true
                            sourceComponent: ({
                                "setup": setupPage,
                                "activation": activationPage,
                                "settings": settingsPage,
                                "connection": connectionPage
                            })[root.pageName]
                        }

                        NoticeBanner {
                            objectName: "banner"
                            model: root.model
                            visible: root.model.notice !== ""
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
    }

    Component {
        id: setupPage
        SetupPage { model: root.model }
    }
    Component {
        id: activationPage
        ActivationPage { model: root.model }
    }
    Component {
        id: connectionPage
        ConnectionPage { model: root.model }
    }
    Component {
        id: settingsPage
        SettingsPage { model: root.model }
    }
}
