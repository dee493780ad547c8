import QtQuick

// Indeterminate progress: an accent-gold arc turning on a faint track.
Item {
    id: spinner
    property real size: 36
    property color color: QuillmarkTheme.accentGold
    property real lineWidth: Math.max(2, size / 10)
    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.ProgressBar
    Accessible.name: "Loading"

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.color: QuillmarkTheme.progressTrack
        border.width: spinner.lineWidth
    }
    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.strokeStyle = spinner.color
            ctx.lineWidth = spinner.lineWidth
            ctx.lineCap = "round"
            ctx.beginPath()
            const r = (width - spinner.lineWidth) / 2
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 0.6)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            from: 0; to: 360; duration: 1000
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
}
