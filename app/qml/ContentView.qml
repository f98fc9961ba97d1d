import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvane.App

// The main window's content: the sidebar, a divider, and the main column
// with the header, the page and the notice banner under it. It keeps no
// state of its own; everything lives in the model.
//
// The items are declared page first, then the banner, the header and the
// sidebar: the keyboard's focus chain follows that order, so Tab starts in
// the page. Anchors place them; they mirror with the layout.
Rectangle {
    id: root

    required property AppModel model

    // The page shown, in this order: setup while the helper does not
    // answer, activation while there is no device, then the chosen page.
    readonly property string pageName: !model.ready ? "setup"
                                       : !model.hasDevice ? "activation"
                                       : model.page === "settings" ? "settings"
                                       : model.page === "split" ? "split" : "connection"

    readonly property int sidebarWidth: 208
    readonly property int margin: 30


    // Every text of the window comes from this model's language.
    Binding {
        target: Texts
        property: "language"
        value: root.model.interfaceLanguage
    }

    Binding {
        target: BrandTheme
        property: "lineFactor"
        value: root.model.interfaceLanguage.code === "hi" ? 1.4 : 1.25
    }

    implicitWidth: 860
    implicitHeight: 690
    color: BrandTheme.windowBackground
    LayoutMirroring.enabled: model.interfaceLanguage.rightToLeft
    LayoutMirroring.childrenInherit: true

    // The page and the banner: the page scrolls only when it must, and the
    // banner sits right under it, or pinned to the bottom of the column
    // when the page is taller than the room, so a notice is always in view.
    ColumnLayout {
        id: body
        objectName: "mainColumn"
        anchors.top: header.bottom
        anchors.topMargin: 14
        anchors.bottom: parent.bottom
        anchors.bottomMargin: root.margin - 6
        anchors.left: divider.right
        anchors.leftMargin: root.margin
        anchors.right: parent.right
        anchors.rightMargin: root.margin
        spacing: 0

        ScrollView {
            id: scroll
            objectName: "pageScroll"
            Layout.fillWidth: true
            // As tall as the page, and shorter only when the column has no
            // room: a layout item that does not fill is fixed at its
            // preferred size and would push the banner out of view.
            Layout.fillHeight: true
            Layout.preferredHeight: pageColumn.implicitHeight
            Layout.maximumHeight: pageColumn.implicitHeight
            Layout.minimumHeight: Math.min(pageColumn.implicitHeight, 120)
            contentWidth: availableWidth
            contentHeight: pageColumn.implicitHeight
            clip: true
            // Shown whenever there is more to see, not only while scrolling.
            ScrollBar.vertical.policy: contentHeight > height + 0.5 ? ScrollBar.AlwaysOn
                                                                     : ScrollBar.AlwaysOff
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            // The bar sits over the content; keep the page clear of it.
            ColumnLayout {
                id: pageColumn
                width: scroll.availableWidth
                       - (scroll.ScrollBar.vertical.policy === ScrollBar.AlwaysOn
                          ? scroll.ScrollBar.vertical.width + 6 : 0)
                spacing: 0

                Loader {
                    id: page
                    objectName: "page"
                    Layout.fillWidth: true
                    // Each page takes the model as its required property,
                    // given when the page is made.
                    readonly property url file: ({
                        "setup": "SetupPage.qml",
                        "activation": "ActivationPage.qml",
                        "settings": "SettingsPage.qml",
                        "connection": "ConnectionPage.qml",
                        "split": "SplitTunnelPage.qml"
                    })[root.pageName]
                    function show() {
                        setSource(file, { "model": root.model })
                    }
                    onFileChanged: show()
                    Component.onCompleted: show()
                }
                // A page that fills the window (its list scrolls, the page
                // does not) learns the room it has: the column's, less the
                // banner's while one shows.
                Binding {
                    target: page.item
                    property: "room"
                    value: body.height - (banner.visible ? banner.implicitHeight + 12 : 0) - 1
                    when: root.pageName === "split" && page.status === Loader.Ready
                }
            }

            // A control reached with Tab scrolls into view.
            Connections {
                target: root.Window.window
                enabled: scroll.ScrollBar.vertical.policy === ScrollBar.AlwaysOn
                function onActiveFocusItemChanged() {
                    const item = root.Window.activeFocusItem
                    let up = item
                    while (up && up !== pageColumn)
                        up = up.parent
                    if (!up)
                        return
                    const flick = scroll.contentItem as Flickable
                    const top = item.mapToItem(pageColumn, 0, 0).y
                    const bottom = top + item.height
                    if (top < flick.contentY)
                        flick.contentY = Math.max(0, top - 8)
                    else if (bottom > flick.contentY + flick.height)
                        flick.contentY = Math.min(flick.contentHeight - flick.height,
                                                  bottom - flick.height + 8)
                }
            }
        }

        NoticeBanner {
            id: banner
            objectName: "banner"
            model: root.model
            visible: root.model.notice !== ""
            Layout.fillWidth: true
            Layout.topMargin: 12
            Layout.minimumHeight: implicitHeight
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }

    Header {
        id: header
        model: root.model
        shownPage: root.pageName
        anchors.top: parent.top
        anchors.topMargin: root.margin - 8
        anchors.left: divider.right
        anchors.leftMargin: root.margin
        anchors.right: parent.right
        anchors.rightMargin: root.margin
    }

    Rectangle {
        id: divider
        objectName: "divider"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: sidebar.right
        width: 1
        color: BrandTheme.sidebarDivider
    }

    Sidebar {
        id: sidebar
        objectName: "sidebar"
        model: root.model
        shownPage: root.pageName
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        width: root.sidebarWidth
    }

}
