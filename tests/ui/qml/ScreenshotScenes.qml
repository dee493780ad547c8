import QtQuick
import Quillmark.Recorder

// The states scripts/screenshots renders, each through the real root view. The dashboard's
// states of DashboardStates are rendered at the window's minimum and default sizes
// ("layout_<state>_min", "layout_<state>_default").
Item {
    id: scenes
    width: 1000
    height: 720

    DashboardStates { id: dashboardStates }
    readonly property var layoutSizes: ({ min: [960, 700], default: [1280, 720] })
    readonly property var sceneNames: ["startup_waiting", "startup_failure", "signed_out", "mic_app_prompt",
        "recording", "paused", "stopped", "tray", "tray_scrolled", "gear_menu", "updates_dialog", "discard_dialog", "toast",
        "campaign_picker_empty"]
        .concat(dashboardStates.names.map(n => "layout_" + n + "_min"))
        .concat(dashboardStates.names.map(n => "layout_" + n + "_default"))
    property var current: null
    property var controller: null

    Component { id: controllerComponent; StandInController {} }
    Component { id: stateComponent; QtObject { property var controller: null; property var bootstrapError: null } }
    Component { id: rootComponent; RootView {} }

    function rec(id, status, extra) {
        const r = { id: id, status: status, startedAt: "2026-03-07T21:05:00.000Z", chapterId: null, totalBytes: 4000000 }
        for (const k in extra || {}) r[k] = extra[k]
        return r
    }
    function find(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) {
            const f = find(kids[i], name)
            if (f) return f
        }
        return item.contentItem ? find(item.contentItem, name) : null
    }
    function dashboard() { return find(current, "dashboardLoader").item }

    function setup(name) {
        if (current) current.destroy()
        controller = controllerComponent.createObject(scenes)
        const state = stateComponent.createObject(scenes)
        const c = controller
        const layout = name.match(/^layout_(.*)_(min|default)$/)
        width = layout ? layoutSizes[layout[2]][0] : 1000
        height = layout ? layoutSizes[layout[2]][1] : 720
        if (layout) {
            current = rootComponent.createObject(scenes, { appState: state })
            dashboardStates.apply(layout[1], c, state, dashboard)
            return
        }
        c.platform = "linux"
        c.freeBytes = 53687091200
        if (name === "startup_failure") state.bootstrapError = "DatabaseException(unable to open database file)"
        else if (name !== "startup_waiting") state.controller = c
        if (name !== "signed_out" && name.indexOf("startup") !== 0) c.signIn()
        current = rootComponent.createObject(scenes, { appState: state })
        if (name === "mic_app_prompt") {
            dashboard().captureMode = "micPlusAppAudio"
        } else if (name === "recording") {
            c.inputLevel = 0.62
            c.activate("RECORDING", { totalDurationMs: 1834000 })
        } else if (name === "paused") {
            c.inputLevel = 0.2
            c.activate("PAUSED", { totalDurationMs: 2712000 })
        } else if (name === "stopped" || name === "discard_dialog") {
            c.activate("STOPPED", { totalDurationMs: 5421000 })
            c.recentRecordings = [rec("a", "COMPLETE", { chapterId: "ch-1" })]
            c.changed()
            if (name === "discard_dialog") find(dashboard(), "discardButton").clicked()
        } else if (name === "tray" || name === "tray_scrolled") {
            c.recentRecordings = [
                rec("r-up", "UPLOADING"), rec("r-queued", "UPLOAD_QUEUED"), rec("r-net", "WAITING_FOR_NETWORK"),
                rec("r-retry", "FAILED_RECOVERABLE"), rec("r-fatal", "FAILED_FATAL"),
                rec("r-proc", "PROCESSING", { chapterId: "ch-2" }), rec("r-done", "COMPLETE", { chapterId: "ch-3" }),
                rec("4c1e9f0a-legacy-without-start", "STOPPED", { startedAt: null })]
            c.uploadProgress = { "r-up": 2600000 }
            c.changed()
            if (name === "tray_scrolled") {
                const list = find(dashboard(), "bottomTray").list
                Qt.callLater(() => list.positionViewAtEnd())
            }
        } else if (name === "gear_menu") {
            c.recentRecordings = [rec("a", "COMPLETE", { chapterId: "ch-1" })]
            c.changed()
            find(dashboard(), "gearMenu").clicked()
        } else if (name === "updates_dialog") {
            const s = Object.assign({}, c.updateState)
            s.deferredUpdateVersion = "0.2.0"
            s.lastSuccessfulCheckAt = "2026-03-07T21:05:00.000Z"
            c.updateState = s
            c.canInstallUpdateNow = false
            c.changed()
            find(dashboard(), "gearMenu").openUpdates()
        } else if (name === "campaign_picker_empty") {
            c.campaignsUnavailable = true
            c.signIn([], ({}))
            find(dashboard(), "campaignPicker").popup.open()
        } else if (name === "toast") {
            c.errorMessage = "Pick the desktop app whose audio should be captured before you start."
            c.changed()
        }
    }
}
