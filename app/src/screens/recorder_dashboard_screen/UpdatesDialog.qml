import QtQuick
// For the module's C++ types, which the implicit folder import leaves out.
import Quillmark.Recorder
import QtQuick.Controls.Basic as T
import QtQuick.Templates as TT
import QtQuick.Layouts

// The update state and the update commands. Sections and buttons appear only where the
// update service supports them; unconfigured, the dialog shows version, channel, last check,
// the service's message and "Close".
T.Popup {
    id: dialog
    property QtObject controller
    readonly property var updateState: controller && controller.updateState ? controller.updateState : ({})
    readonly property bool beta: updateState.currentChannel === "beta"
    readonly property string channelName: beta ? "Beta" : "Stable"
    readonly property bool deferred: hasText(updateState.deferredUpdateVersion)
    readonly property bool available: hasText(updateState.availableVersion)
    readonly property bool canInstallNow: controller ? !!controller.canInstallUpdateNow : false

    function hasText(v) { return v !== undefined && v !== null && String(v).trim() !== "" }

    modal: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    anchors.centerIn: TT.Overlay.overlay
    width: Math.min(520, (parent ? parent.width : 520) - 32)
    height: Math.min(implicitHeight, (parent ? parent.height : implicitHeight) - 32)
    padding: 24
    TT.Overlay.modal: Rectangle { color: QuillmarkTheme.alpha("#000000", 0.55) }
    background: Rectangle { radius: 24; color: QuillmarkTheme.panel; border.color: QuillmarkTheme.divider }

    contentItem: Flickable {
        clip: true
        implicitHeight: body.implicitHeight
        contentHeight: body.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        T.ScrollBar.vertical: T.ScrollBar { policy: T.ScrollBar.AsNeeded }

        ColumnLayout {
            id: body
            width: parent.width
            spacing: 16

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Icon { glyph: QuillmarkTheme.iconUpdate; size: 22; color: QuillmarkTheme.accentGold }
                ThemedText {
                    Layout.fillWidth: true
                    role: QuillmarkTheme.titleLarge
                    text: "Updates"
                }
                TonePill {
                    objectName: "updatePill"
                    text: dialog.deferred ? "Ready To Install" : dialog.available ? "Update Found" : dialog.channelName
                    tone: dialog.deferred ? QuillmarkTheme.toneWarning
                        : dialog.available ? QuillmarkTheme.toneInfo : QuillmarkTheme.toneNeutral
                }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 10
                Repeater {
                    model: [
                        { caption: "Version", value: dialog.controller ? dialog.controller.appVersion : "" },
                        { caption: "Channel", value: dialog.channelName },
                        { caption: "Last check", value: ViewLogic.formatUpdateTimestamp(dialog.updateState.lastSuccessfulCheckAt) || "Not yet" }
                    ]
                    delegate: Rectangle {
                        required property var modelData
                        objectName: "stat_" + modelData.caption
                        property string value: modelData.value
                        width: Math.max(146, (body.width - 20) / 3)
                        height: 64
                        radius: 16
                        color: QuillmarkTheme.alpha("#1C1F28", 0.72)
                        border.color: QuillmarkTheme.alpha("#FFFFFF", 0.08)
                        Column {
                            anchors.fill: parent
                            anchors.margins: 12
                            spacing: 4
                            ThemedText { role: QuillmarkTheme.labelSmall; text: modelData.caption }
                            ThemedText { role: QuillmarkTheme.titleSmall; text: modelData.value; wrapMode: Text.NoWrap }
                        }
                    }
                }
            }

            ColumnLayout {
                objectName: "channelSection"
                visible: !!dialog.updateState.supportsInAppChannelSwitch
                Layout.fillWidth: true
                spacing: 8
                ThemedText { role: QuillmarkTheme.titleSmall; text: "Release channel" }
                ModeSelector {
                    objectName: "channelSelector"
                    segments: [{ mode: "stable", label: "Stable" }, { mode: "beta", label: "Beta" }]
                    mode: dialog.beta ? "beta" : "stable"
                    onChosen: channel => {
                        if (channel !== mode) dialog.controller.requestSetUpdateChannel(channel)
                    }
                }
                ThemedText {
                    Layout.fillWidth: true
                    role: QuillmarkTheme.bodySmall
                    color: QuillmarkTheme.secondaryText
                    text: "Stable is the default release track. Beta receives recorder changes earlier."
                }
            }

            ColumnLayout {
                objectName: "trackSection"
                visible: !!dialog.updateState.supportsGuidedTrackSwitch
                Layout.fillWidth: true
                spacing: 8
                ThemedText { role: QuillmarkTheme.titleSmall; text: "Windows track" }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: trackColumn.implicitHeight + 28
                    radius: 18
                    color: QuillmarkTheme.alpha("#1C1F28", 0.72)
                    border.color: QuillmarkTheme.alpha("#FFFFFF", 0.08)
                    ColumnLayout {
                        id: trackColumn
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 10
                        ThemedText {
                            Layout.fillWidth: true
                            role: QuillmarkTheme.bodyMedium
                            text: "Windows uses separate App Installer tracks for stable and beta."
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            ThemedButton {
                                objectName: "openStableInstaller"
                                kind: "outlined"
                                glyph: QuillmarkTheme.iconDownload
                                text: "Open Stable Installer"
                                onClicked: dialog.controller.requestOpenUpdateTrack("stable")
                            }
                            ThemedButton {
                                objectName: "openBetaInstaller"
                                text: "Open Beta Installer"
                                onClicked: dialog.controller.requestOpenUpdateTrack("beta")
                            }
                        }
                    }
                }
            }

            Rectangle {
                objectName: "waitingUpdateBox"
                visible: dialog.available || dialog.deferred
                Layout.fillWidth: true
                implicitHeight: waitingColumn.implicitHeight + 28
                radius: 18
                color: QuillmarkTheme.alpha("#1C1F28", 0.72)
                border.color: QuillmarkTheme.alpha("#FFFFFF", 0.08)
                ColumnLayout {
                    id: waitingColumn
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 8
                    ThemedText {
                        objectName: "waitingHeading"
                        Layout.fillWidth: true
                        role: QuillmarkTheme.titleSmall
                        text: dialog.deferred ? "A downloaded update is waiting for a safe install window."
                                              : "A newer recorder build is available."
                    }
                    ThemedText {
                        objectName: "availableVersionLine"
                        visible: dialog.available
                        Layout.fillWidth: true
                        role: QuillmarkTheme.bodyMedium
                        text: "Available version: " + dialog.updateState.availableVersion
                    }
                    ThemedText {
                        objectName: "deferredVersionLine"
                        visible: dialog.deferred
                        Layout.fillWidth: true
                        role: QuillmarkTheme.bodyMedium
                        color: QuillmarkTheme.accentGold
                        text: "Deferred install: " + dialog.updateState.deferredUpdateVersion
                    }
                    ThemedButton {
                        objectName: "installButton"
                        visible: dialog.deferred
                        glyph: QuillmarkTheme.iconUpdate
                        text: dialog.canInstallNow ? "Install Downloaded Update" : "Install After Current Session"
                        enabled: dialog.canInstallNow
                        onClicked: dialog.controller.requestInstallDeferredUpdate()
                    }
                }
            }

            UpdateBanner {
                objectName: "messageBanner"
                visible: dialog.hasText(dialog.updateState.message)
                Layout.fillWidth: true
                tone: QuillmarkTheme.toneInfo
                text: dialog.hasText(dialog.updateState.message) ? dialog.updateState.message : ""
            }
            UpdateBanner {
                objectName: "errorBanner"
                visible: dialog.hasText(dialog.updateState.errorMessage)
                Layout.fillWidth: true
                tone: QuillmarkTheme.toneError
                text: dialog.hasText(dialog.updateState.errorMessage) ? dialog.updateState.errorMessage : ""
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 8
                ThemedButton {
                    objectName: "checkButton"
                    visible: !!dialog.updateState.supportsManualCheck
                    readonly property bool checking: !!dialog.updateState.checking
                    busyIndicator: checking
                    glyph: QuillmarkTheme.iconRefresh
                    text: checking ? "Checking..." : "Check for Updates"
                    enabled: !checking
                    onClicked: dialog.controller.requestCheckForUpdates()
                }
                ThemedButton {
                    objectName: "closeButton"
                    kind: "text"
                    text: "Close"
                    onClicked: dialog.close()
                }
            }
        }
    }
}
