import QtQuick

// Text in one of the theme's roles.
Text {
    property var role: QuillmarkTheme.bodyMedium
    font.family: QuillmarkTheme.fontFamily
    font.pixelSize: role.size
    font.weight: role.weight
    color: role.color
    lineHeight: role.lineHeight
    wrapMode: Text.Wrap
}
