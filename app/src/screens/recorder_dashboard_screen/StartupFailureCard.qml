import QtQuick

// Start-up failed: the reason, and "Try again" (after freeing disk space, say), which runs the
// start-up again without a restart.
Item {
    id: page
    property string message: ""
    signal retry()

    Rectangle {
        objectName: "failureCard"
        anchors.centerIn: parent
        width: Math.min(440, page.width - 40)
        height: column.implicitHeight + 56
        radius: QuillmarkTheme.cardRadius
        color: "transparent"
        border.color: QuillmarkTheme.divider
        border.width: 1

        Column {
            id: column
            anchors.centerIn: parent
            width: parent.width - 56
            spacing: 12
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                glyph: QuillmarkTheme.iconError
                size: 36
                color: "#F4D5D9"
            }
            Text {
                objectName: "failureHeading"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Recorder failed to start"
                font.family: QuillmarkTheme.fontFamily
                font.pixelSize: 20
                font.weight: Font.Bold
                color: QuillmarkTheme.mainText
                wrapMode: Text.Wrap
            }
            ThemedText {
                objectName: "failureMessage"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: page.message
                role: QuillmarkTheme.bodyMedium
            }
            ThemedButton {
                objectName: "retryStartButton"
                anchors.horizontalCenter: parent.horizontalCenter
                kind: "outlined"
                glyph: QuillmarkTheme.iconRefresh
                text: "Try again"
                onClicked: page.retry()
            }
        }
    }
}
