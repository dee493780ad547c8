import QtQuick

// A fully rounded label in a tone's colours.
Rectangle {
    id: pill
    property int tone: 0
    property alias text: label.text
    readonly property var colors: QuillmarkTheme.toneColors(tone)
    implicitWidth: label.implicitWidth + 20
    implicitHeight: label.implicitHeight + 8
    radius: height / 2
    color: colors.background
    border.color: colors.border
    border.width: 1
    Text {
        id: label
        anchors.centerIn: parent
        font.family: QuillmarkTheme.fontFamily
        font.pixelSize: QuillmarkTheme.labelSmall.size
        font.weight: QuillmarkTheme.labelSmall.weight
        color: pill.colors.foreground
    }
}
