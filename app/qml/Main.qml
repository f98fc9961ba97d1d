import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window

    required property QtObject model
    property bool trayAvailable: true

    function t(key) {
        return model.textRevision >= 0 ? model.t(key) : key
    }

    title: "Quorvane"
    width: 860
    height: 690
    minimumWidth: 760
    minimumHeight: 600
    visible: false

    LayoutMirroring.enabled: model.rightToLeft
    LayoutMirroring.childrenInherit: true

    // Closing hides the window: the app lives on in the tray. Without a tray
    // the window is the app's only home, so closing it quits.
    onClosing: (close) => {
        close.accepted = false
        if (trayAvailable)
            window.hide()
        else
            model.quit()
    }

    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.model.quit()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 30
        spacing: 18

        Label {
            text: window.t("state." + window.model.connectionState)
            font.pixelSize: 25
            font.bold: true
        }
        Label {
            text: window.model.connectionDescription
        }
        Button {
            text: window.t("button." + window.model.buttonAction)
            Accessible.name: text
            enabled: window.model.ready && window.model.hasDevice
                     && window.model.buttonAction !== "wait" && !window.model.cancelling
            onClicked: window.model.toggle()
        }
        Label {
            visible: window.model.notice !== ""
            text: window.model.notice
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
    }
}
