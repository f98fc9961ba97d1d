import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The notice under the page: what went wrong or what to do, the details to
// copy when there are any, and a dismiss button.
Rectangle {
    id: banner

    required property QtObject model

    function t(key) {
        return model.textRevision >= 0 ? model.t(key) : key
    }

    radius: 12
    color: BrandTheme.noticeBanner
    implicitHeight: row.implicitHeight + 28
    Accessible.role: Accessible.AlertMessage
    Accessible.name: model.notice

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 14

        Symbol {
            Layout.alignment: Qt.AlignTop
            name: "info.circle"
            size: 16
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            spacing: 6

            BodyText {
                objectName: "noticeText"
                text: banner.model.notice
                font.pixelSize: 12
            }
            LinkButton {
                objectName: "copyDetails"
                visible: banner.model.hasErrorDetails
                text: banner.t("error.copy")
                pixelSize: 11
                onClicked: banner.model.copyDetails()
            }
        }

        AbstractButton {
            id: dismiss
            objectName: "dismiss"
            Layout.alignment: Qt.AlignTop
            focusPolicy: Qt.StrongFocus
            padding: 4
            implicitWidth: 22
            implicitHeight: 22
            Accessible.role: Accessible.Button
            Accessible.name: banner.t("action.dismiss")
            contentItem: Symbol {
                name: "xmark"
                size: 14
                color: BrandTheme.mutedText
            }
            background: Rectangle {
                radius: 6
                color: dismiss.hovered ? BrandTheme.alpha(BrandTheme.primaryText, 0.08) : "transparent"
                border.width: dismiss.visualFocus ? 2 : 0
                border.color: BrandTheme.accent
            }
            onClicked: banner.model.dismissNotice()
        }
    }
}
