import QtQuick

// One of the project's icons, tinted.
Image {
    property string name
    property color color: BrandTheme.primaryText
    property int size: 18

    source: name === "" ? "" : BrandTheme.symbol(name, color)
    sourceSize.width: size * Screen.devicePixelRatio
    sourceSize.height: size * Screen.devicePixelRatio
    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    smooth: true
    Accessible.ignored: true
}
