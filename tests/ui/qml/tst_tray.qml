import QtQuick
import QtTest
import Quillmark.Recorder

Item {
    id: window
    width: 960
    height: 720

    Component { id: screenComponent; RecorderDashboardScreen {} }
    Component { id: controllerStub; StandInController {} }

    UiTestCase {
        name: "BottomTray"
        when: windowShown

        property var c
        property var screen
        property var tray

        function init() {
            c = createTemporaryObject(controllerStub, window)
            screen = createTemporaryObject(screenComponent, window, { controller: c, width: 960, height: 720 })
            tray = findChild(screen, "bottomTray")
        }
        function rec(id, status, extra) {
            const r = { id: id, status: status, startedAt: null, chapterId: null, totalBytes: 1000 }
            for (const k in extra || {}) r[k] = extra[k]
            return r
        }
        function row(id) {
            const ids = c.recentRecordings.map(r => r.id)
            tray.list.positionViewAtIndex(ids.indexOf(id), ListView.Contain)
            tray.list.forceLayout()
            settle(screen)
            const found = findChild(tray.list, "trayRow_" + id)
            verify(found, "no row " + id)
            return found
        }
        function part(id, name) { return findChild(row(id), name) }

        function test_rows_show_label_tone_and_the_buttons_of_each_status() {
            const cases = [
                { status: "FAILED_RECOVERABLE", label: "Needs Retry", fg: "#E8D86E", retry: true, open: false },
                { status: "FAILED_FATAL", label: "Failed", fg: "#F4D5D9", retry: false, open: false },
                { status: "UPLOAD_QUEUED", label: "Queued For Upload", fg: "#D1C7B6", retry: true, open: false },
                { status: "WAITING_FOR_NETWORK", label: "Waiting For Network", fg: "#E8D86E", retry: true, open: false },
                { status: "UPLOADING", label: "Uploading", fg: "#F5F0E6", retry: false, open: false },
                { status: "COMPLETE", label: "Complete", fg: "#D8F3EC", retry: false, open: true, chapterId: "ch-9" },
                { status: "PROCESSING", label: "Processing", fg: "#F5F0E6", retry: false, open: true, chapterId: "ch-8" }
            ]
            c.recentRecordings = cases.map((k, i) => rec("r" + i, k.status, { chapterId: k.chapterId || null }))
            c.changed()
            verify(tray.visible)
            for (let i = 0; i < cases.length; ++i) {
                const k = cases[i]
                compare(part("r" + i, "statusLabel").text, k.label)
                verify(Qt.colorEqual(part("r" + i, "statusLabel").color, k.fg), k.label)
                verify(Qt.colorEqual(part("r" + i, "statusDot").color, k.fg), k.label)
                compare(part("r" + i, "retryButton").visible, k.retry, k.label)
                compare(part("r" + i, "openButton").visible, k.open, k.label)
                verify(part("r" + i, "removeButton").visible)
                compare(part("r" + i, "removeButton").Accessible.name, "Remove Local Backup")
            }
            // Busy does not disable row buttons.
            c.isBusy = true
            c.changed()
            mouseClick(part("r0", "retryButton"))
            mouseClick(part("r5", "openButton"))
            compare(c.calls.map(x => x.name + ":" + x.arg), ["retryUpload:r0", "openChapter:r5"])
        }

        function test_headline_is_the_session_time_or_the_id() {
            c.recentRecordings = [rec("no-start", "STOPPED"), rec("started", "STOPPED", { startedAt: "2026-03-07T21:05:00.000Z" })]
            c.changed()
            compare(part("no-start", "headline").text, "no-start")
            verify(part("started", "headline").text.startsWith("Session "))
            compare(part("started", "headline").text, "Session " + ViewLogic.formatDateTime("2026-03-07T21:05:00.000Z"))
        }

        function test_each_row_names_its_campaign_and_length() {
            c.signIn()
            c.recentRecordings = [rec("known", "COMPLETE", { campaignId: "c2", totalDurationMs: 3723000 }),
                                  rec("unknown", "STOPPED", { campaignId: "gone", totalDurationMs: 59000 })]
            c.changed()
            compare(part("known", "detail").text, "Salt Roads · 01:02:03")
            compare(part("unknown", "detail").text, "00:00:59", "the length alone for a campaign not listed")
            // Names come when the list of campaigns does.
            c.campaigns = c.campaigns.concat([{ id: "gone", name: "Back Again" }])
            c.changed()
            compare(part("unknown", "detail").text, "Back Again · 00:00:59")
        }

        function test_the_active_recording_is_never_listed() {
            c.recentRecordings = [rec("active-1", "RECORDING")]
            c.signIn()
            c.activate("RECORDING")
            compare(tray.model.count, 0)
            verify(!tray.visible)
            c.recentRecordings = [rec("active-1", "RECORDING"), rec("old", "COMPLETE")]
            c.changed()
            compare(tray.model.count, 1)
            verify(tray.visible)
            verify(tray.height <= 180)
        }

        function test_remove_asks_with_the_delete_copy_and_only_yes_deletes() {
            c.recentRecordings = [rec("uploaded", "COMPLETE", { chapterId: "ch-1" })]
            c.changed()
            mouseClick(part("uploaded", "removeButton"))
            const dialog = findChild(screen, "deleteDialog")
            tryVerify(() => dialog.opened)
            compare(dialog.title, "Remove Local Backup?")
            compare(dialog.body, "Uploaded copy stays on Quillmark.")
            compare(findChild(dialog.contentItem, "dialogConfirm").text, "Remove Local Backup")
            mouseClick(findChild(dialog.contentItem, "dialogCancel"))
            tryVerify(() => !dialog.visible)
            compare(c.calls.length, 0)
            mouseClick(part("uploaded", "removeButton"))
            tryVerify(() => dialog.opened)
            mouseClick(findChild(dialog.contentItem, "dialogConfirm"))
            compare(c.calls.map(x => x.name + ":" + x.arg), ["deleteRecording:uploaded"])
        }

        function test_the_running_upload_shows_its_progress() {
            c.recentRecordings = [rec("up", "UPLOADING", { totalBytes: 4000 }), rec("other", "UPLOAD_QUEUED")]
            c.uploadProgress = { "up": 1000 }
            c.changed()
            const bar = part("up", "uploadProgress")
            verify(bar.visible)
            fuzzyCompare(bar.fraction, 0.25, 0.001)
            verify(!part("other", "uploadProgress").visible)
            c.uploadProgress = { "up": 3000 }
            c.changed()
            fuzzyCompare(bar.fraction, 0.75, 0.001)
        }

        function test_ten_thousand_recordings_create_only_the_visible_rows() {
            const list = []
            for (let i = 0; i < 10000; ++i) list.push(rec("r" + i, "COMPLETE", { chapterId: "ch" }))
            c.recentRecordings = list
            c.changed()
            compare(tray.model.count, 10000)
            compare(tray.height, 180)
            tray.list.forceLayout()
            let rows = 0
            const kids = tray.list.contentItem.children
            for (let i = 0; i < kids.length; ++i) if (kids[i].objectName.startsWith("trayRow_")) ++rows
            verify(rows > 0 && rows < 20, "rows created: " + rows)
        }
    }
}
