import QtQuick
import QtQuick.Shapes

// The product mark, drawn on a 64 x 64 grid into whatever square it gets:
// a lime tile, the ink shield and a lime check mark.
Item {
    id: logo

    readonly property real unit: width / 64

    implicitWidth: 64
    implicitHeight: 64
    Accessible.role: Accessible.Graphic
    Accessible.name: "Quorvane"

    Rectangle {
        anchors.fill: parent
        radius: 20 * logo.unit
        color: BrandTheme.lime
    }

    Shape {
        anchors.fill: parent
        antialiasing: true

        ShapePath {
            strokeWidth: -1
            fillColor: BrandTheme.ink
            startX: 32 * logo.unit
            startY: 12 * logo.unit
            PathLine { x: 49 * logo.unit; y: 19 * logo.unit }
            PathLine { x: 49 * logo.unit; y: 32 * logo.unit }
            PathCubic {
                x: 32 * logo.unit; y: 53 * logo.unit
                control1X: 49 * logo.unit; control1Y: 42 * logo.unit
                control2X: 40 * logo.unit; control2Y: 49 * logo.unit
            }
            PathCubic {
                x: 15 * logo.unit; y: 32 * logo.unit
                control1X: 24 * logo.unit; control1Y: 49 * logo.unit
                control2X: 15 * logo.unit; control2Y: 42 * logo.unit
            }
            PathLine { x: 15 * logo.unit; y: 19 * logo.unit }
            PathLine { x: 32 * logo.unit; y: 12 * logo.unit }
        }

        ShapePath {
            strokeColor: BrandTheme.lime
            strokeWidth: 5 * logo.unit
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            startX: 23 * logo.unit
            startY: 32 * logo.unit
            PathLine { x: 29 * logo.unit; y: 38 * logo.unit }
            PathLine { x: 42 * logo.unit; y: 23 * logo.unit }
        }
    }

    // For tests and for anyone checking the proportions.
    readonly property real tileRadius: 20 * unit
    readonly property real checkWidth: 5 * unit
}
