import QtQuick

// One Material icon glyph.
Text {
    property string glyph: ""
    property real size: 20
    text: glyph
    font.family: QuillmarkTheme.iconFamily
    font.pixelSize: size
    color: QuillmarkTheme.icon
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
