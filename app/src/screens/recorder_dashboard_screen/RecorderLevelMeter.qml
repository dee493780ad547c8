import QtQuick
// For the module's C++ types, which the implicit folder import leaves out.
import Quillmark.Recorder

// The microphone level: a rounded track with a gradient bar from the left. Loud levels end
// in the error colour.
Item {
    id: meter
    property real level: 0
    readonly property real shownLevel: ViewLogic.clampLevel(level)
    readonly property bool hot: ViewLogic.levelUsesErrorEnd(level)
    readonly property color endColor: hot ? QuillmarkTheme.error : QuillmarkTheme.gold
    implicitWidth: 300
    implicitHeight: 6
    Accessible.role: Accessible.ProgressBar
    Accessible.name: "Input level"

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: QuillmarkTheme.alpha("#FFFFFF", 0.06)
    }
    Rectangle {
        objectName: "levelBar"
        width: meter.width * meter.shownLevel
        height: parent.height
        radius: height / 2
        visible: width > 0
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: QuillmarkTheme.accentGold }
            GradientStop { position: 1; color: meter.endColor }
        }
    }
}
