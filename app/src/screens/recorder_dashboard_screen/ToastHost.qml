import QtQuick

// One toast at a time; a new one replaces the one showing. It takes the height it needs while
// it shows (`implicitHeight`), so the screen makes room for it instead of covering anything.
Item {
    id: host
    property string text: ""
    property int tone: 0
    readonly property bool showing: toast.visible
    readonly property alias timer: hideTimer
    readonly property var colors: QuillmarkTheme.toneColors(tone)
    implicitHeight: toast.height + 4 + 12
    clip: true

    function show(message, newTone, durationMs) {
        // After the frame that carried the change, as the toast follows the rebuilt screen.
        Qt.callLater(function () {
            hideTimer.stop()
            host.text = message
            host.tone = newTone
            hideTimer.interval = durationMs
            toast.visible = true
            hideTimer.start()
        })
    }

    Rectangle {
        id: toast
        objectName: "toast"
        visible: false
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 4
        height: label.implicitHeight + 24
        radius: 14
        color: host.colors.background
        border.color: host.colors.border
        border.width: 1
        Accessible.role: Accessible.AlertMessage
        Accessible.name: host.text
        // Tone colours are translucent: a solid base keeps the text readable over the page.
        Rectangle {
            anchors.fill: parent
            z: -1
            radius: parent.radius
            color: QuillmarkTheme.panel
        }
        Text {
            id: label
            objectName: "toastText"
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            text: host.text
            font.family: QuillmarkTheme.fontFamily
            font.pixelSize: 14
            color: host.colors.foreground
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
        }
    }
    Timer {
        id: hideTimer
        onTriggered: toast.visible = false
    }
}
