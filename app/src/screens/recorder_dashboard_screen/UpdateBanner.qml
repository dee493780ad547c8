import QtQuick

// A full-width message box in a tone's colours.
Rectangle {
    id: banner
    property int tone: 0
    property alias text: label.text
    readonly property var colors: QuillmarkTheme.toneColors(tone)
    implicitHeight: label.implicitHeight + 24
    radius: 16
    color: colors.background
    border.color: colors.border
    border.width: 1
    ThemedText {
        id: label
        anchors.fill: parent
        anchors.margins: 12
        role: QuillmarkTheme.bodySmall
        color: banner.colors.foreground
        verticalAlignment: Text.AlignVCenter
    }
}
