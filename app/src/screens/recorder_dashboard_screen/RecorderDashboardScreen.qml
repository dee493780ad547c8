import QtQuick
// For the module's C++ types, which the implicit folder import leaves out.
import Quillmark.Recorder
import QtQuick.Controls.Basic as T
import QtQuick.Layouts

// The only screen: top bar, the recording controls in the centre, the recent recordings at
// the bottom. A pure view of the controller: it keeps only the chosen capture mode and what
// the toasts need; every control calls one controller command.
Item {
    id: screen
    // The centre's height at its tallest (the app choice and the microphone), and the list's
    // when full: the controls' place is worked out from these and the window's height alone
    // rather than from what shows at the moment.
    readonly property int stageTallest: 480
    readonly property int stageTop: Math.max(16, Math.round((height - topBar.height - 2 - stageTallest
                                                                - bottomTray.fullHeight) / 2))
    readonly property int stageGap: 12
    // The keys of the transport (also shown in the buttons' tooltips).
    readonly property string recordKeys: "Ctrl+R"
    readonly property string pauseKeys: "Ctrl+P"
    readonly property string doneKeys: "Ctrl+D"
    // A dialog, the gear menu or a picker's list is open: the transport keys are theirs then.
    readonly property bool overlayOpen: shows(discardDialog.item) || shows(quitDialog.item) || bottomTray.dialogOpen
                                        || gearMenu.menu.visible || shows(gearMenu.updatesDialog)
                                        || campaignPicker.listOpen || appAudioPicker.listOpen
                                        || microphonePicker.listOpen
    property QtObject controller
    // Asks before a close of the window ends a take (app/src/app/quit_guard.h); may be absent.
    property QtObject quitGuard: null
    // "micOnly" or "micPlusAppAudio"; starts as chosen last time (the controller remembers it).
    property string captureMode: "micOnly"
    function takePreferredMode() {
        if (controller && controller.preferredCaptureMode && controller.preferredCaptureMode !== captureMode)
            chooseMode(controller.preferredCaptureMode)
    }
    onControllerChanged: {
        takePreferredMode()
        askForLevelCheck()
    }

    readonly property var active: controller && controller.activeRecording ? controller.activeRecording : ({})
    readonly property bool hasActive: active.id !== undefined && active.id !== ""
    readonly property string status: hasActive ? active.status : "READY"
    readonly property bool recording: status === "RECORDING"
    readonly property bool held: status === "PAUSED" || status === "INTERRUPTED"
    readonly property bool stopped: status === "STOPPED"
    readonly property bool busy: controller ? controller.isBusy : false
    readonly property bool signedIn: controller ? !!controller.signedIn : false
    readonly property bool campaignsUnavailable: controller ? !!controller.campaignsUnavailable : false
    readonly property var selectedCampaign: controller && controller.selectedCampaign ? controller.selectedCampaign : ({})
    readonly property bool hasCampaign: selectedCampaign.id !== undefined && selectedCampaign.id !== ""
    readonly property var selectedSource: controller && controller.selectedAppAudioSource
                                          ? controller.selectedAppAudioSource : ({})
    readonly property var sources: controller && controller.appAudioSources ? controller.appAudioSources : []
    // "System default" first, then the microphones the system lists.
    readonly property var microphones: [{ id: "", label: "System default" }]
                                       .concat(controller && controller.inputDevices ? controller.inputDevices : [])
    // The chosen microphone's level shows between takes while the window can be seen; a hidden
    // or minimised window leaves the device alone. A stopped take awaiting its upload keeps the
    // microphone open too: the next take right after Upload then starts on a running stream
    // instead of one that takes a second to deliver.
    readonly property bool levelCheckOn: (!hasActive || status === "STOPPED") && Window.window !== null
                                         && Window.window.visible
                                         && Window.window.visibility !== Window.Minimized
    onLevelCheckOnChanged: askForLevelCheck()
    function askForLevelCheck() {
        if (controller && controller.requestLevelCheck) controller.requestLevelCheck(levelCheckOn)
    }
    readonly property var rules: ViewLogic.controlRules({
        busy: busy, signedIn: signedIn, hasCampaign: hasCampaign, micOnly: captureMode === "micOnly",
        hasSource: selectedSource.id !== undefined && selectedSource.id !== "" && sourceListed(selectedSource.id),
        status: status, hasCampaigns: controller && controller.campaigns ? controller.campaigns.length > 0 : false,
        campaignsUnavailable: campaignsUnavailable, hasSources: sources.length > 0
    })
    readonly property alias toasts: toastHost
    readonly property alias tray: bottomTray

    function shows(popup) { return !!popup && popup.visible }
    // The dialogs are built the first time they open: most sessions never show them, and the
    // dashboard's first frame comes sooner without them.
    function openDialog(loader) {
        loader.active = true
        loader.item.open()
    }
    function sourceListed(id) {
        for (let i = 0; i < sources.length; ++i)
            if (sources[i].id === id) return true
        return false
    }
    function chooseMode(mode) {
        captureMode = mode
        if (controller && controller.requestRememberCaptureMode) controller.requestRememberCaptureMode(mode)
        if (mode === "micPlusAppAudio") controller.requestRefreshAppAudioSources()
    }
    function durationText() {
        if (!hasActive) return "00:00:00"
        const live = controller.durationMsForRecording ? controller.durationMsForRecording(active.id)
                                                       : active.totalDurationMs
        return ViewLogic.formatDuration(live)
    }
    function offerToasts() {
        if (controller) toastFeed.offer(controller.statusMessage, controller.errorMessage)
    }

    ToastFeed {
        id: toastFeed
        onToast: (text, tone, durationMs) => toastHost.show(text, tone, durationMs)
    }
    Connections {
        target: screen.controller
        ignoreUnknownSignals: true
        function onChanged() { screen.offerToasts() }
    }
    // A message set during start-up, before this screen existed, is shown too.
    Component.onCompleted: {
        takePreferredMode()
        offerToasts()
    }

    Connections {
        target: screen.quitGuard
        ignoreUnknownSignals: true
        function onConfirmationRequested() { screen.openDialog(quitDialog) }
        // Decided (here, or by the session ending): nothing left to ask.
        function onQuittingChanged() { if (screen.quitGuard.quitting && quitDialog.item) quitDialog.item.close() }
    }

    // Coming back to the foreground may have made a new app (or the permission) available.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive && screen.captureMode === "micPlusAppAudio"
                    && screen.controller)
                screen.controller.requestRefreshAppAudioSources()
        }
    }

    AtmosphereBackground { anchors.fill: parent }

    // Window-wide keys for the transport, whichever control has the focus; never while a
    // dialog, the menu or a picker's list is open (the key belongs to it then).
    Shortcut {
        objectName: "recordShortcut"
        sequence: screen.recordKeys
        enabled: !screen.overlayOpen && recordButton.visible && recordButton.enabled
        onActivated: recordButton.clicked()
    }
    Shortcut {
        objectName: "pauseShortcut"
        sequence: screen.pauseKeys
        enabled: !screen.overlayOpen && ((pauseButton.visible && pauseButton.enabled)
                                         || (resumeButton.visible && resumeButton.enabled))
        onActivated: pauseButton.visible ? pauseButton.clicked() : resumeButton.clicked()
    }
    Shortcut {
        objectName: "doneShortcut"
        sequence: screen.doneKeys
        enabled: !screen.overlayOpen && doneButton.visible && doneButton.enabled
        onActivated: doneButton.clicked()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- top bar ----
        RowLayout {
            id: topBar
            objectName: "topBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            Layout.leftMargin: 20
            Layout.rightMargin: 16
            spacing: 12
            Image {
                objectName: "logo"
                source: QuillmarkTheme.logo
                sourceSize.height: 34
                Layout.preferredHeight: 34
                fillMode: Image.PreserveAspectFit
                Accessible.role: Accessible.Graphic
                Accessible.name: "Quillmark"
            }
            Item { Layout.fillWidth: true }
            // Signed out by the service, not by the user: why, until they sign in again.
            ThemedText {
                objectName: "signOutReason"
                visible: !screen.signedIn && text !== ""
                role: QuillmarkTheme.bodySmall
                lineHeight: 1
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.maximumWidth: Math.min(420, implicitWidth)
                color: QuillmarkTheme.accentGold
                text: screen.controller && screen.controller.signOutReason ? screen.controller.signOutReason : ""
            }
            ThemedButton {
                objectName: "signInButton"
                visible: !screen.signedIn
                text: screen.controller && screen.controller.signOutReason ? "Sign in again" : "Sign In"
                glyph: QuillmarkTheme.iconBrowser
                enabled: screen.rules.signIn
                onClicked: screen.controller.requestBrowserSignIn()
            }
            ThemedPicker {
                id: campaignPicker
                objectName: "campaignPicker"
                visible: screen.signedIn
                Layout.preferredWidth: 200
                hint: "Campaign"
                emptyText: ViewLogic.noCampaignsText(screen.campaignsUnavailable)
                textRole: "name"
                entries: screen.controller && screen.controller.campaigns ? screen.controller.campaigns : []
                currentId: screen.hasCampaign ? screen.selectedCampaign.id : ""
                onPicked: id => screen.controller.requestSelectCampaign(id)
            }
            ThemedText {
                objectName: "sessionEmail"
                visible: screen.signedIn
                role: QuillmarkTheme.bodySmall
                // One line: the role's extra line height would push it above the row's centre.
                lineHeight: 1
                wrapMode: Text.NoWrap
                elide: Text.ElideMiddle
                Layout.maximumWidth: 220
                text: screen.controller && screen.controller.sessionEmail ? screen.controller.sessionEmail : ""
            }
            GearMenu {
                id: gearMenu
                objectName: "gearMenu"
                visible: screen.signedIn
                controller: screen.controller
                dialogParent: screen
            }
        }

        // ---- busy line ----
        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 2
            ProgressLine {
                objectName: "busyLine"
                anchors.fill: parent
                visible: screen.busy
            }
        }

        // ---- centre ----
        Flickable {
            id: centre
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: Math.max(height, stage.y + stage.implicitHeight + screen.stageGap)
            boundsBehavior: Flickable.StopAtBounds
            T.ScrollBar.vertical: T.ScrollBar { policy: T.ScrollBar.AsNeeded }

            ColumnLayout {
                id: stage
                objectName: "centerStage"
                // A place that depends on the window alone: the controls stay put while
                // recordings come and go, messages show and the user signs in.
                anchors.horizontalCenter: parent.horizontalCenter
                y: screen.stageTop
                width: Math.min(centre.width - 40, 680)
                spacing: 12

                // Every slot down to the mode choice keeps its height whether or not it shows
                // anything, so that what follows never moves.
                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: campaignLine.implicitHeight
                    ThemedText {
                        id: campaignLine
                        objectName: "campaignLine"
                        visible: screen.hasCampaign
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        role: QuillmarkTheme.labelMedium
                        font.letterSpacing: 1.2
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                        text: screen.stopped ? "Session complete"
                              : (screen.recording || screen.held) ? "Recording to " + screen.selectedCampaign.name
                              : (screen.selectedCampaign.name || "")
                        color: screen.stopped ? QuillmarkTheme.stopped
                               : (screen.recording || screen.held) ? QuillmarkTheme.accentGold : QuillmarkTheme.mutedText
                    }
                }

                Item {
                    Layout.fillWidth: true
                    // As tall as the larger timer of a take.
                    Layout.preferredHeight: timerMetrics.height
                    FontMetrics {
                        id: timerMetrics
                        font.family: QuillmarkTheme.fontFamily
                        font.weight: Font.Bold
                        font.pixelSize: 56
                    }
                    Text {
                        objectName: "timer"
                        anchors.centerIn: parent
                        text: screen.controller ? screen.durationText() : "00:00:00"
                        font.family: QuillmarkTheme.fontFamily
                        font.weight: Font.Bold
                        font.letterSpacing: 3
                        font.pixelSize: screen.hasActive ? 56 : 44
                        color: screen.stopped ? QuillmarkTheme.stopped
                               : screen.recording ? QuillmarkTheme.mainText
                               : screen.held ? QuillmarkTheme.accentGold : QuillmarkTheme.mutedText
                        Accessible.role: Accessible.StaticText
                        Accessible.name: "Elapsed time " + text
                    }
                }

                // Transport controls, or the upload decision once stopped, in one slot as tall
                // as the Record button.
                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: recordButton.implicitHeight
                    Row {
                        objectName: "transportControls"
                        visible: !screen.stopped
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 20
                        RecordButton {
                            id: recordButton
                            objectName: "recordButton"
                            visible: !screen.hasActive
                            label: "Record"
                            tip: "Record (" + screen.recordKeys + ")"
                            glyph: QuillmarkTheme.iconRecord
                            size: 88
                            fillColor: QuillmarkTheme.recordRed
                            iconColor: "white"
                            enabled: screen.rules.record
                            onClicked: screen.controller.requestStartRecording(screen.captureMode === "micPlusAppAudio")
                        }
                        RecordButton {
                            id: pauseButton
                            objectName: "pauseButton"
                            visible: screen.hasActive && screen.recording
                            label: "Pause"
                            tip: "Pause (" + screen.pauseKeys + ")"
                            glyph: QuillmarkTheme.iconPause
                            fillColor: QuillmarkTheme.darkButton
                            borderColor: QuillmarkTheme.outline
                            iconColor: QuillmarkTheme.mainText
                            enabled: screen.rules.pause
                            onClicked: screen.controller.requestPauseRecording()
                        }
                        RecordButton {
                            id: resumeButton
                            objectName: "resumeButton"
                            visible: screen.hasActive && !screen.recording
                            label: "Resume"
                            tip: "Resume (" + screen.pauseKeys + ")"
                            glyph: QuillmarkTheme.iconPlay
                            fillColor: QuillmarkTheme.gold
                            iconColor: QuillmarkTheme.textOnGold
                            enabled: screen.rules.resume
                            onClicked: screen.controller.requestResumeRecording()
                        }
                        RecordButton {
                            id: doneButton
                            objectName: "doneButton"
                            visible: screen.hasActive
                            label: "Done"
                            tip: "Done (" + screen.doneKeys + ")"
                            glyph: QuillmarkTheme.iconStop
                            fillColor: QuillmarkTheme.darkButton
                            borderColor: QuillmarkTheme.outline
                            iconColor: QuillmarkTheme.mainText
                            enabled: screen.rules.done
                            onClicked: screen.controller.requestStopRecording()
                        }
                    }

                    ColumnLayout {
                        objectName: "uploadConfirmation"
                        visible: screen.stopped
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 6
                        ThemedButton {
                            objectName: "uploadButton"
                            Layout.alignment: Qt.AlignHCenter
                            Layout.preferredWidth: 240
                            text: "Upload Chapter"
                            glyph: QuillmarkTheme.iconCloudUpload
                            enabled: screen.rules.upload
                            onClicked: screen.controller.requestUploadStoppedRecording()
                        }
                        ThemedButton {
                            objectName: "discardButton"
                            Layout.alignment: Qt.AlignHCenter
                            kind: "text"
                            textColor: QuillmarkTheme.mutedText
                            text: "Discard"
                            enabled: screen.rules.discard
                            onClicked: screen.openDialog(discardDialog)
                        }
                    }
                }

                // One line under the transport: why Record cannot be pressed, or "Paused".
                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(recordReason.implicitHeight, pausedLabel.implicitHeight)
                    ThemedText {
                        id: recordReason
                        objectName: "recordReason"
                        visible: !screen.hasActive && text !== ""
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        role: QuillmarkTheme.bodySmall
                        lineHeight: 1
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                        color: QuillmarkTheme.secondaryText
                        text: screen.rules.recordReason || ""
                    }
                    ThemedText {
                        id: pausedLabel
                        objectName: "pausedLabel"
                        visible: screen.held
                        anchors.horizontalCenter: parent.horizontalCenter
                        role: QuillmarkTheme.labelLarge
                        color: QuillmarkTheme.accentGold
                        text: "Paused"
                    }
                }

                ModeSelector {
                    objectName: "modeSelector"
                    visible: !screen.hasActive
                    Layout.alignment: Qt.AlignHCenter
                    mode: screen.captureMode
                    onChosen: mode => screen.chooseMode(mode)
                }

                // The app to record beside the microphone and its level, so that the choice for
                // a take fits under the controls in one row.
                RowLayout {
                    objectName: "sourceRow"
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 20

                    PermissionPrompt {
                        objectName: "permissionPrompt"
                        visible: !screen.hasActive && screen.captureMode === "micPlusAppAudio" && screen.sources.length === 0
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: 340
                        controller: screen.controller
                    }

                    ThemedPicker {
                        id: appAudioPicker
                        objectName: "appAudioPicker"
                        visible: !screen.hasActive && screen.captureMode === "micPlusAppAudio" && screen.sources.length > 0
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: 280
                        hint: "Choose an app"
                        textRole: "displayName"
                        entryTextSize: 13
                        entries: screen.sources
                        currentId: screen.selectedSource.id !== undefined ? screen.selectedSource.id : ""
                        onPicked: id => screen.controller.requestSelectAppAudioSource(id)
                    }

                    ColumnLayout {
                        Layout.alignment: Qt.AlignTop
                        spacing: 14
                        ThemedPicker {
                            id: microphonePicker
                            objectName: "microphonePicker"
                            // Only when there is a choice to make.
                            visible: !screen.hasActive && screen.microphones.length > 1
                            Layout.preferredWidth: 300
                            hint: "Microphone"
                            textRole: "label"
                            entryTextSize: 13
                            entries: screen.microphones
                            currentId: screen.controller && screen.controller.selectedMicrophone
                                       ? screen.controller.selectedMicrophone : ""
                            onPicked: id => screen.controller.requestSelectMicrophone(id)
                            // A headset plugged in since start-up shows the next time the list opens.
                            onPressedChanged: if (pressed && screen.controller.requestRefreshInputDevices)
                                                  screen.controller.requestRefreshInputDevices()
                        }

                        RecorderLevelMeter {
                            objectName: "levelMeter"
                            // Between takes it shows that the microphone picks up sound.
                            visible: screen.recording || screen.held || (screen.levelCheckOn && !screen.hasActive)
                            Layout.preferredWidth: 300
                            Layout.preferredHeight: 6
                            level: screen.controller ? screen.controller.inputLevel : 0
                        }
                    }
                }
            }
        }

        // ---- messages ----
        // Between the controls and the list: a message pushes the list down rather than
        // covering anything.
        ToastHost {
            id: toastHost
            objectName: "toastHost"
            Layout.fillWidth: true
            Layout.preferredHeight: showing ? implicitHeight : 0
        }

        BottomTray {
            id: bottomTray
            objectName: "bottomTray"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            // What the controls and a message leave, in whole rows (none cut in half); at least
            // one row, so the list never vanishes.
            maxHeight: {
                const free = screen.height - topBar.height - 2 - stage.y - stage.implicitHeight
                             - screen.stageGap - toastHost.Layout.preferredHeight
                if (free >= fullHeight) return fullHeight
                return Math.max(1, Math.floor((free - 1) / rowHeight)) * rowHeight + 1
            }
            controller: screen.controller
            dialogParent: screen
        }
    }

    Loader {
        id: discardDialog
        active: false
        sourceComponent: ConfirmDialog {
            objectName: "discardDialog"
            parent: screen
            title: "Discard recording?"
            body: "This will permanently delete the recording from this device."
            confirmLabel: "Discard"
            onAccepted: screen.controller.requestDiscardStoppedRecording()
        }
    }

    Loader {
        id: quitDialog
        active: false
        sourceComponent: ConfirmDialog {
            objectName: "quitDialog"
            parent: screen
            title: "Stop recording and quit?"
            body: "Quillmark Recorder is still recording. Stopping saves the recording on this device; "
                  + "it is uploaded the next time you open Quillmark Recorder."
            cancelLabel: "Keep Recording"
            confirmLabel: "Stop and Quit"
            onAccepted: screen.quitGuard.stopAndQuit()
        }
    }
}
