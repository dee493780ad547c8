import QtQuick

// An 8 x 8 dot in a tone's foreground.
Rectangle {
    property int tone: 0
    width: 8
    height: 8
    radius: 4
    color: QuillmarkTheme.toneColors(tone).foreground
}
