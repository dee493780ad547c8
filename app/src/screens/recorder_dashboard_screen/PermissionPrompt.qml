import QtQuick
import QtQuick.Layouts

// Shown in place of the app picker when no desktop app is offered for capture. On macOS the
// list stays empty until Screen Recording access is granted; Linux has no such permission:
// there an app appears once it plays audio, so the prompt says so and offers a refresh.
Rectangle {
    id: prompt
    property QtObject controller
    readonly property bool needsPermission: controller && controller.platform !== "linux"

    implicitWidth: 340
    implicitHeight: column.implicitHeight + 32
    radius: 20
    color: QuillmarkTheme.alpha("#161925", 0.80)

    // Compact, with the icon beside the heading: it shares the space under the controls with
    // the microphone and the list.
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Icon {
                glyph: prompt.needsPermission ? QuillmarkTheme.iconScreenShare : QuillmarkTheme.iconApps
                size: 22
                color: QuillmarkTheme.accentGold
            }
            ThemedText {
                objectName: "permissionHeading"
                role: QuillmarkTheme.titleSmall
                wrapMode: Text.NoWrap
                text: prompt.needsPermission ? "Screen Recording access needed" : "No app is playing audio yet"
            }
        }
        Repeater {
            model: prompt.needsPermission
                   ? ["Open System Settings and enable Quillmark Recorder",
                      "Restart the app for the permission to take effect"]
                   : ["Start playing audio in the app you want to record",
                      "Refresh the list to choose it"]
            delegate: RowLayout {
                required property int index
                required property string modelData
                Layout.fillWidth: true
                spacing: 10
                Rectangle {
                    width: 22; height: 22; radius: 11
                    color: QuillmarkTheme.gold
                    Text {
                        anchors.centerIn: parent
                        text: String(index + 1)
                        font.family: QuillmarkTheme.fontFamily
                        font.pixelSize: 12
                        font.weight: Font.Bold
                        color: QuillmarkTheme.textOnGold
                    }
                }
                ThemedText {
                    Layout.fillWidth: true
                    role: QuillmarkTheme.bodySmall
                    color: QuillmarkTheme.secondaryText
                    text: modelData
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            visible: prompt.needsPermission
            ThemedButton {
                objectName: "systemSettingsButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                kind: "outlined"
                glyph: QuillmarkTheme.iconSettings
                text: "System Settings"
                onClicked: prompt.controller.requestOpenScreenRecordingSettings()
            }
            ThemedButton {
                objectName: "restartAppButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                glyph: QuillmarkTheme.iconRefresh
                text: "Restart App"
                onClicked: prompt.controller.requestRestartApp()
            }
        }
        ThemedButton {
            objectName: "refreshSourcesButton"
            Layout.fillWidth: true
            visible: !prompt.needsPermission
            kind: "outlined"
            glyph: QuillmarkTheme.iconRefresh
            text: "Refresh"
            onClicked: prompt.controller.requestRefreshAppAudioSources()
        }
    }
}
