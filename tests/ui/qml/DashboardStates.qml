import QtQuick

// The dashboard's states a user meets, each set up on a stand-in controller: the layout test
// checks their geometry and scripts/screenshots renders them.
QtObject {
    // Signed in or out, both capture modes (with apps to pick or none), 0, 1, 3 and 40
    // recordings, a message showing, a take in each phase, the start-up failure card.
    readonly property var names: [
        "signed_out", "signed_out_by_service", "no_campaigns", "service_not_answering",
        "mic_only_0", "mic_only_1", "mic_only_3", "mic_only_40",
        "mic_app_0", "mic_app_1", "mic_app_3", "mic_app_40",
        "mic_app_prompt_3", "mic_app_prompt_40",
        "toast_mic_app_40", "toast_prompt_3", "toast_signed_out",
        "recording_3", "paused_3", "stopped_40", "startup_failure"
    ]
    // States before anything is recorded: the controls must sit exactly where they sit in the
    // first of them.
    function idle(name) {
        return !/^(recording|paused|stopped|startup)/.test(name)
    }

    function rec(i, status) {
        const minute = String(59 - (i % 60)).padStart(2, "0")
        return { id: "r" + i, status: status, startedAt: "2026-03-07T20:" + minute + ":00.000Z",
                 chapterId: status === "COMPLETE" ? "ch-" + i : null, totalBytes: 4000000, totalDurationMs: 3600000 }
    }
    function rows(n) {
        const statuses = ["UPLOADING", "COMPLETE", "FAILED_RECOVERABLE", "WAITING_FOR_NETWORK", "PROCESSING"]
        return Array.from({ length: n }, (_, i) => rec(i, statuses[i % statuses.length]))
    }

    // `state` is the root view's app state; `dashboard` a function giving the dashboard once
    // the root view shows it.
    function apply(name, c, state, dashboard) {
        c.platform = "linux"
        c.freeBytes = 53687091200
        if (name === "startup_failure") {
            state.bootstrapError = "DatabaseException(unable to open database file): the disk is full or the "
                                   + "folder cannot be written"
            return
        }
        state.controller = c
        const count = Number((name.match(/_(\d+)$/) || [0, 0])[1])
        c.inputDevices = [{ id: "usb", label: "USB microphone" }, { id: "headset", label: "Headset microphone" }]
        if (name.indexOf("signed_out") < 0) c.signIn()
        if (name === "signed_out_by_service")
            c.signOutReason = "Your Quillmark session expired. Sign in again in the browser."
        if (name === "no_campaigns") c.signIn([], ({}))
        if (name === "service_not_answering") {
            c.campaignsUnavailable = true
            c.signIn([], ({}))
        }
        if (/mic_app|toast_mic_app|toast_prompt/.test(name)) {
            if (name.indexOf("prompt") < 0) {
                c.appAudioSources = [{ id: "p1", displayName: "Tabletop Audio" }, { id: "p2", displayName: "Discord" }]
                c.selectedAppAudioSource = c.appAudioSources[0]
            }
            dashboard().captureMode = "micPlusAppAudio"
        }
        c.recentRecordings = rows(count)
        if (name.indexOf("recording") === 0) {
            c.inputLevel = 0.62
            c.activate("RECORDING", { totalDurationMs: 1834000 })
        } else if (name.indexOf("paused") === 0) {
            c.activate("PAUSED", { totalDurationMs: 2712000 })
        } else if (name.indexOf("stopped") === 0) {
            c.activate("STOPPED", { totalDurationMs: 5421000 })
        }
        if (name.indexOf("toast") === 0)
            c.errorMessage = "Quillmark is not answering yet. Your recordings are kept on this computer; it is "
                             + "tried again in the background."
        c.changed()
    }
}
