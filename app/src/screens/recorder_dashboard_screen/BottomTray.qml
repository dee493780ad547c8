import QtQuick
// For the module's C++ types, which the implicit folder import leaves out.
import Quillmark.Recorder
import QtQuick.Controls.Basic as T
import QtQuick.Layouts

// The recent recordings other than the active one, newest take first, each with its status
// and the actions retry, open and remove. Rows are created only for what is visible.
Rectangle {
    id: tray
    property QtObject controller
    property Item dialogParent
    readonly property alias model: recordings
    readonly property alias list: listView
    readonly property var progress: controller && controller.uploadProgress ? controller.uploadProgress : ({})

    visible: recordings.count > 0
    // The most the list takes; the screen keeps this much in mind for its controls' place.
    readonly property int fullHeight: 180
    readonly property int rowHeight: 56
    // What the screen leaves it; beyond that the list scrolls.
    property real maxHeight: fullHeight
    readonly property bool dialogOpen: !!deleteDialog.item && deleteDialog.item.visible
    implicitHeight: visible ? Math.min(fullHeight, maxHeight, listView.contentHeight + 1) : 0
    color: QuillmarkTheme.alpha("#0F101C", 0.92)

    function deleteCopy(id) {
        if (controller && controller.recordingDeleteCopy) return controller.recordingDeleteCopy(id)
        return { actionLabel: "Remove Local Backup", title: "Remove Local Backup?",
                 body: "This removes the recording and its audio from this device.",
                 confirmLabel: "Remove Local Backup" }
    }
    function confirmDelete(id) {
        const copy = deleteCopy(id)
        // Built the first time it opens.
        deleteDialog.active = true
        const dialog = deleteDialog.item
        dialog.recordingId = id
        dialog.title = copy.title
        dialog.body = copy.body
        dialog.confirmLabel = copy.confirmLabel
        dialog.open()
    }

    RecordingListModel {
        id: recordings
        controller: tray.controller
    }

    Rectangle {
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: QuillmarkTheme.alpha("#FFFFFF", 0.06)
    }

    ListView {
        id: listView
        objectName: "trayList"
        anchors.fill: parent
        anchors.topMargin: 1
        clip: true
        model: recordings
        reuseItems: true
        boundsBehavior: Flickable.StopAtBounds
        keyNavigationEnabled: false
        T.ScrollBar.vertical: T.ScrollBar { policy: T.ScrollBar.AsNeeded }

        delegate: Item {
            id: row
            required property int index
            required property string recordingId
            required property string status
            required property string statusLabel
            required property int tone
            required property string headline
            required property string chapterId
            required property bool offersRetry
            required property var uploadSize
            required property string detail
            readonly property var colors: QuillmarkTheme.toneColors(tone)
            readonly property var sent: tray.progress[recordingId]
            readonly property bool uploadRunning: sent !== undefined && sent !== null && status === "UPLOADING"
            objectName: "trayRow_" + recordingId
            width: listView.width
            height: tray.rowHeight

            Rectangle {
                visible: row.index > 0
                width: parent.width
                height: 1
                color: QuillmarkTheme.alpha("#FFFFFF", 0.06)
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 12
                spacing: 12
                StatusDot {
                    objectName: "statusDot"
                    tone: row.tone
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: "headline"
                        Layout.fillWidth: true
                        text: row.headline
                        font.family: QuillmarkTheme.fontFamily
                        font.pixelSize: QuillmarkTheme.bodySmall.size
                        color: QuillmarkTheme.mainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    RowLayout {
                        spacing: 10
                        Text {
                            objectName: "statusLabel"
                            text: row.statusLabel
                            font.family: QuillmarkTheme.fontFamily
                            font.pixelSize: QuillmarkTheme.labelSmall.size
                            font.weight: QuillmarkTheme.labelSmall.weight
                            color: row.colors.foreground
                        }
                        Text {
                            objectName: "detail"
                            Layout.fillWidth: true
                            text: row.detail
                            font.family: QuillmarkTheme.fontFamily
                            font.pixelSize: QuillmarkTheme.labelSmall.size
                            color: QuillmarkTheme.mutedText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        // Bytes sent of the upload running for this row.
                        Rectangle {
                            objectName: "uploadProgress"
                            visible: row.uploadRunning
                            Layout.preferredWidth: 120
                            Layout.preferredHeight: 4
                            radius: 2
                            color: QuillmarkTheme.progressTrack
                            readonly property real fraction: row.uploadRunning && row.uploadSize > 0
                                                             ? Math.min(1, Number(row.sent) / Number(row.uploadSize)) : 0
                            Accessible.role: Accessible.ProgressBar
                            Accessible.name: "Upload " + Math.round(fraction * 100) + " %"
                            Rectangle {
                                width: parent.width * parent.fraction
                                height: parent.height
                                radius: 2
                                color: QuillmarkTheme.accentGold
                            }
                        }
                    }
                }
                IconButton {
                    objectName: "retryButton"
                    visible: row.offersRetry
                    glyph: row.status === "STOPPED" ? QuillmarkTheme.iconUpload : QuillmarkTheme.iconRefresh
                    tip: row.status === "STOPPED" ? "Upload" : "Retry"
                    onClicked: tray.controller.requestRetryUpload(row.recordingId)
                }
                IconButton {
                    objectName: "openButton"
                    visible: row.chapterId !== ""
                    glyph: QuillmarkTheme.iconOpenInNew
                    tip: "Open"
                    onClicked: tray.controller.requestOpenChapter(row.recordingId)
                }
                IconButton {
                    objectName: "removeButton"
                    glyph: QuillmarkTheme.iconClose
                    iconColor: QuillmarkTheme.mutedText
                    tip: tray.deleteCopy(row.recordingId).actionLabel
                    onClicked: tray.confirmDelete(row.recordingId)
                }
            }
        }
    }

    Loader {
        id: deleteDialog
        active: false
        sourceComponent: ConfirmDialog {
            objectName: "deleteDialog"
            property string recordingId: ""
            parent: tray.dialogParent ? tray.dialogParent : tray
            onAccepted: tray.controller.requestDeleteRecording(recordingId)
        }
    }
}
