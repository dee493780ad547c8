import QtQuick

// A thin indeterminate progress line in gold at half strength.
Item {
    id: line
    clip: true
    Accessible.role: Accessible.ProgressBar
    Accessible.name: "Working"
    Rectangle {
        id: runner
        width: line.width * 0.3
        height: line.height
        color: QuillmarkTheme.alpha("#D0B06A", 0.5)
        NumberAnimation on x {
            from: -runner.width; to: line.width
            duration: 1200
            loops: Animation.Infinite
            running: line.visible
        }
    }
}
