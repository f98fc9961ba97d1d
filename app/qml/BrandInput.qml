pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls

// The brand's text field: no bezel of its own, a rounded background and a
// border that thickens and takes the accent colour while focused. `label`
// is the accessible name and is not drawn.
TextField {
    id: input

    property string label
    property bool secure: false
    // A masked field with a button that shows what was typed.
    property bool revealable: false
    property bool revealed: false
    // The reveal button's accessible name and tooltip.
    property string revealLabel

    // Mirrored with the layout, so right-to-left pages align it right.
    horizontalAlignment: TextInput.AlignLeft
    echoMode: secure && !revealed ? TextInput.Password : TextInput.Normal
    font.pixelSize: 16
    color: BrandTheme.primaryText
    placeholderTextColor: BrandTheme.mutedText
    selectionColor: BrandTheme.alpha(BrandTheme.accent, 0.35)
    selectedTextColor: BrandTheme.primaryText
    readonly property bool mirroredLayout: LayoutMirroring.enabled
    leftPadding: revealable && mirroredLayout ? 50 : 16
    rightPadding: revealable && !mirroredLayout ? 50 : 16
    topPadding: 16
    bottomPadding: 16
    implicitHeight: Math.max(54, contentHeight + topPadding + bottomPadding)
    Accessible.name: label

    cursorDelegate: Rectangle {
        width: 2
        color: BrandTheme.accent
        visible: input.activeFocus && input.cursorVisible
    }

    background: Rectangle {
        radius: 12
        color: BrandTheme.inputBackground
        border.color: input.activeFocus ? BrandTheme.inputBorderFocused : BrandTheme.inputBorder
        border.width: input.activeFocus ? 2 : 1
    }

    AbstractButton {
        id: reveal
        objectName: input.objectName + "Reveal"
        visible: input.revealable
        anchors.verticalCenter: parent.verticalCenter
        anchors.right: parent.right
        anchors.rightMargin: 8
        implicitWidth: 36
        implicitHeight: 36
        focusPolicy: Qt.StrongFocus
        checkable: true
        checked: input.revealed
        onToggled: input.revealed = checked
        Accessible.role: Accessible.CheckBox
        Accessible.name: input.revealLabel
        Accessible.checked: checked
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: input.revealLabel
        contentItem: Item {
            Symbol {
                anchors.centerIn: parent
                name: input.revealed ? "eye.slash" : "eye"
                size: 18
                color: reveal.hovered || reveal.checked ? BrandTheme.accent : BrandTheme.mutedText
            }
        }
        background: Rectangle {
            radius: 9
            color: reveal.hovered ? BrandTheme.alpha(BrandTheme.primaryText, 0.06) : "transparent"
            FocusRing {
                control: reveal
                controlRadius: 9
            }
        }
    }
}
