import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvane.App

// The notice under the page: what went wrong, what to do or what was done,
// the details or the address to copy when there are any, and a dismiss
// button. A success wears the brand's green, everything else the orange.
Rectangle {
    id: banner

    required property AppModel model
    readonly property bool success: model.noticeTone === "success"


    radius: 12
    color: success ? BrandTheme.successBanner : BrandTheme.noticeBanner
    implicitHeight: row.implicitHeight + 20
    Accessible.role: Accessible.AlertMessage
    Accessible.name: model.notice

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10

        Symbol {
            objectName: "noticeSymbol"
            Layout.alignment: Qt.AlignTop
            name: banner.success ? "checkmark.circle" : "info.circle"
            color: banner.success ? BrandTheme.successSymbol : BrandTheme.primaryText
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
                textFormat: Text.PlainText
            }
            TextEdit {
                objectName: "noticeAddress"
                Layout.fillWidth: true
                visible: banner.model.noticeAddress !== ""
                text: banner.model.noticeAddress
                readOnly: true
                selectByMouse: true
                font.pixelSize: 12
                font.family: "Noto Sans Mono CJK SC"
                color: BrandTheme.primaryText
                selectionColor: BrandTheme.alpha(BrandTheme.accent, 0.35)
                selectedTextColor: BrandTheme.primaryText
                wrapMode: TextEdit.WrapAnywhere
                // An address reads left to right in every language.
                LayoutMirroring.enabled: false
                horizontalAlignment: TextEdit.AlignLeft
                activeFocusOnTab: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            RowLayout {
                spacing: 16
                LinkButton {
                    objectName: "copyAddress"
                    visible: banner.model.noticeAddress !== ""
                    text: Texts.t("notice.copyAddress")
                    pixelSize: 11
                    onClicked: banner.model.copyAddress()
                }
                LinkButton {
                    objectName: "copyDetails"
                    visible: banner.model.hasErrorDetails
                    text: Texts.t("error.copy")
                    pixelSize: 11
                    onClicked: banner.model.copyDetails()
                }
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
            Accessible.name: Texts.t("action.dismiss")
            contentItem: Symbol {
                name: "xmark"
                size: 14
                color: BrandTheme.mutedText
            }
            background: Rectangle {
                radius: 6
                color: dismiss.hovered ? BrandTheme.alpha(BrandTheme.primaryText, 0.08) : "transparent"
                FocusRing {
                    control: dismiss
                    controlRadius: 6
                }
            }
            onClicked: banner.model.dismissNotice()
        }
    }
}
