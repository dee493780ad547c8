import QtQuick

// Exposes the controller's property names and request… commands; records each call.
// Tests set properties and then emit `changed()`, as the controller does after each change.
QtObject {
    id: c
    property string platform: "linux"
    property string appVersion: "0.1.5"
    property string preferredCaptureMode: "micOnly"
    property bool signedIn: false
    property string sessionEmail: ""
    property string signOutReason: ""
    property bool campaignsUnavailable: false
    property var campaigns: []
    property var appAudioSources: []
    property var inputDevices: []
    property string selectedMicrophone: ""
    property var selectedCampaign: ({})
    property var selectedAppAudioSource: ({})
    property var recentRecordings: []
    property var activeRecording: ({})
    property bool isBusy: false
    property real inputLevel: 0
    property var freeBytes: null
    property var storageWarning: null
    property var statusMessage: null
    property var errorMessage: null
    property bool canInstallUpdateNow: true
    property var uploadProgress: ({})
    property var updateState: ({
        currentChannel: "stable", supportsAutomaticChecks: false, supportsManualCheck: false,
        supportsInAppChannelSwitch: false, supportsGuidedTrackSwitch: false, checking: false,
        availableVersion: null, deferredUpdateVersion: null, lastSuccessfulCheckAt: null,
        message: "Desktop updates are not configured for this platform yet.", errorMessage: null
    })
    property var calls: []
    property bool levelCheckAsked: false
    signal changed()

    function record(name, arg) { calls = calls.concat([{ name: name, arg: arg }]) }
    function callNames() { return calls.map(x => x.name) }
    function signIn(campaignList, selected) {
        signedIn = true
        sessionEmail = "gm@example.com"
        campaigns = campaignList || [{ id: "c1", name: "Curse of the Hollow Crown" }, { id: "c2", name: "Salt Roads" }]
        selectedCampaign = selected === undefined ? campaigns[0] : selected
        changed()
    }
    function activate(status, extra) {
        const r = { id: "active-1", status: status, totalDurationMs: 3723000, startedAt: "2026-03-07T20:00:00.000Z" }
        for (const k in extra || {}) r[k] = extra[k]
        activeRecording = r
        changed()
    }

    function requestStartRecording(withAppAudio) { record("startRecording", withAppAudio) }
    function requestRememberCaptureMode(mode) { preferredCaptureMode = mode }
    function requestPauseRecording() { record("pauseRecording") }
    function requestResumeRecording() { record("resumeRecording") }
    function requestStopRecording() { record("stopRecording") }
    function requestRefreshAppAudioSources() { record("refreshAppAudioSources") }
    function requestSelectAppAudioSource(id) { record("selectAppAudioSource", id) }
    function requestSelectCampaign(id) { record("selectCampaign", id) }
    function requestSelectMicrophone(id) { record("selectMicrophone", id) }
    function requestRefreshInputDevices() { record("refreshInputDevices") }
    // Not among `calls`: the screen asks for it on its own whenever it is shown or a take ends.
    function requestLevelCheck(on) { levelCheckAsked = on }
    function requestBrowserSignIn() { record("beginBrowserSignIn") }
    function requestSignOut() { record("signOut") }
    function requestRestartApp() { record("restartApp") }
    function requestOpenScreenRecordingSettings() { record("openScreenRecordingSettings") }
    function requestCheckForUpdates() { record("checkForUpdates") }
    function requestInstallDeferredUpdate() { record("installDeferredUpdate") }
    function requestSetUpdateChannel(wire) { record("setUpdateChannel", wire) }
    function requestOpenUpdateTrack(wire) { record("openWindowsUpdateTrack", wire) }
    function requestUploadStoppedRecording() { record("uploadStoppedRecording") }
    function requestDiscardStoppedRecording() { record("discardStoppedRecording") }
    function requestRetryUpload(id) { record("retryUpload", id) }
    function requestDeleteRecording(id) { record("deleteRecording", id) }
    function requestOpenChapter(id) { record("openChapter", id) }
    function requestOpenDiagnosticsFolder() { record("openDiagnosticsFolder") }
    function durationMsForRecording(id) { return activeRecording.id === id ? activeRecording.totalDurationMs : 0 }
    function hasUploadedQuillmarkBackup(id) { return id === "uploaded" }
    function recordingDeleteCopy(id) {
        return {
            actionLabel: "Remove Local Backup",
            title: "Remove Local Backup?",
            body: hasUploadedQuillmarkBackup(id) ? "Uploaded copy stays on Quillmark." : "This recording was never uploaded.",
            confirmLabel: "Remove Local Backup"
        }
    }
}
