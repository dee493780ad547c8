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
        id: tc
        name: "Dashboard"
        when: windowShown

        property var c
        property var screen

        function init() {
            c = createTemporaryObject(controllerStub, window)
            screen = createTemporaryObject(screenComponent, window, { controller: c, width: 960, height: 720 })
        }
        function item(name) {
            settle(screen)
            const found = findChild(screen, name)
            verify(found, "no item " + name)
            return found
        }
        function shown(name) { return item(name).visible }

        function test_signed_out_shows_sign_in_and_a_disabled_record_button() {
            verify(shown("signInButton"))
            verify(item("signInButton").enabled)
            verify(!shown("campaignPicker"))
            verify(!shown("sessionEmail"))
            verify(!shown("gearMenu"))
            verify(shown("recordButton"))
            verify(!item("recordButton").enabled)
            mouseClick(item("signInButton"))
            compare(c.callNames(), ["beginBrowserSignIn"])
        }

        function test_signed_in_without_campaign_has_no_campaign_line_and_record_disabled() {
            c.signIn(undefined, ({}))
            verify(!shown("signInButton"))
            verify(shown("campaignPicker"))
            compare(item("campaignPicker").displayText, "Campaign")
            compare(item("sessionEmail").text, "gm@example.com")
            verify(!shown("campaignLine"))
            verify(!item("recordButton").enabled)
        }

        function test_signed_in_with_campaign_records_mic_only() {
            c.signIn()
            compare(item("campaignLine").text, "Curse of the Hollow Crown")
            compare(item("campaignPicker").displayText, "Curse of the Hollow Crown")
            verify(item("recordButton").enabled)
            mouseClick(item("recordButton"))
            compare(c.calls[0].name, "startRecording")
            compare(c.calls[0].arg, false)
        }

        function test_a_disabled_record_says_why_in_one_line_under_it_data() {
            const sources = [{ id: "p1", displayName: "Tabletop Audio" }]
            const appMode = list => () => {
                c.signIn()
                c.appAudioSources = list
                screen.captureMode = "micPlusAppAudio"
                c.changed()
            }
            return [
                { tag: "signed out", setUp: () => {}, reason: "Sign in to record" },
                { tag: "no campaign chosen", setUp: () => c.signIn(undefined, ({})), reason: "Choose a campaign" },
                { tag: "no campaigns", setUp: () => c.signIn([], ({})), reason: "No campaigns yet \u2014 create one on Quillmark" },
                { tag: "not answering", setUp: () => { c.campaignsUnavailable = true; c.signIn([], ({})) },
                  reason: "Quillmark is not answering \u2014 your last campaign is used when it is remembered" },
                { tag: "no app chosen", setUp: appMode(sources), reason: "Choose the app to record" },
                { tag: "no app playing", setUp: appMode([]), reason: "Play audio in the app to record, or choose Mic Only" },
                { tag: "busy", setUp: () => { c.signIn(); c.isBusy = true; c.changed() }, reason: "One moment\u2026" },
                { tag: "can record", setUp: () => c.signIn(), reason: "" }
            ]
        }
        function test_a_disabled_record_says_why_in_one_line_under_it(row) {
            row.setUp()
            const record = item("recordButton")
            const line = item("recordReason")
            compare(record.enabled, row.reason === "")
            compare(line.visible, row.reason !== "")
            if (row.reason === "") return
            compare(line.text, row.reason)
            compare(line.lineCount, 1)
            verify(!line.truncated, "the reason is cut short")
            const recordBottom = record.mapToItem(screen, 0, record.height).y
            verify(line.mapToItem(screen, 0, 0).y >= recordBottom, "the reason is not under Record")
        }

        function test_an_empty_campaign_picker_says_so_instead_of_opening_empty() {
            const cases = [[false, "No campaigns yet"], [true, "Not answering"]]
            for (const k of cases) {
                c.campaignsUnavailable = k[0]
                c.signIn([], ({}))
                const picker = item("campaignPicker")
                compare(picker.displayText, k[1])
                mouseClick(picker)
                tryVerify(() => picker.popup.opened)
                const line = picker.popup.contentItem.footerItem
                verify(line, "the open list is empty")
                compare(line.text, k[1])
                verify(picker.popup.height >= line.height, "the list is a sliver")
                keyClick(Qt.Key_Escape)
                tryVerify(() => !picker.popup.visible)
            }
            c.signIn()
            compare(item("campaignPicker").displayText, "Curse of the Hollow Crown")
        }

        function test_busy_disables_every_command_but_the_mode_selector() {
            c.isBusy = true
            c.changed()
            verify(shown("busyLine"))
            verify(!item("signInButton").enabled)
            c.signIn()
            verify(!item("recordButton").enabled)
            const states = ["RECORDING", "PAUSED", "INTERRUPTED"]
            for (let i = 0; i < states.length; ++i) {
                c.activate(states[i])
                verify(!item("pauseButton").enabled && !item("resumeButton").enabled && !item("doneButton").enabled, states[i])
            }
            c.activate("STOPPED")
            verify(shown("uploadConfirmation"))
            verify(!item("uploadButton").enabled)
            verify(!item("discardButton").enabled)
            c.activeRecording = ({})
            c.changed()
            mouseClick(item("mode_micPlusAppAudio"))
            compare(screen.captureMode, "micPlusAppAudio")
            compare(c.callNames(), ["refreshAppAudioSources"])
        }

        function test_mic_and_app_audio_without_sources_shows_the_prompt() {
            const cases = [
                { platform: "linux", heading: "No app is playing audio yet", refresh: true },
                { platform: "windows", heading: "Screen Recording access needed", refresh: false },
                { platform: "macos", heading: "Screen Recording access needed", refresh: false }
            ]
            c.signIn()
            mouseClick(item("mode_micPlusAppAudio"))
            for (const k of cases) {
                c.platform = k.platform
                verify(shown("permissionPrompt"))
                verify(!shown("appAudioPicker"))
                compare(item("permissionHeading").text, k.heading)
                compare(shown("refreshSourcesButton"), k.refresh)
                compare(shown("systemSettingsButton"), !k.refresh)
                compare(shown("restartAppButton"), !k.refresh)
                verify(!item("recordButton").enabled)
            }
            c.platform = "linux"
            mouseClick(item("refreshSourcesButton"))
            c.platform = "windows"
            mouseClick(item("systemSettingsButton"))
            mouseClick(item("restartAppButton"))
            compare(c.callNames(), ["refreshAppAudioSources", "refreshAppAudioSources", "openScreenRecordingSettings", "restartApp"])
        }

        function test_mic_and_app_audio_with_sources_needs_a_selected_source() {
            c.signIn()
            c.appAudioSources = [{ id: "p1", displayName: "Tabletop Audio" }, { id: "p2", displayName: "Discord" }]
            c.changed()
            mouseClick(item("mode_micPlusAppAudio"))
            verify(!shown("permissionPrompt"))
            verify(shown("appAudioPicker"))
            compare(item("appAudioPicker").displayText, "Choose an app")
            verify(!item("recordButton").enabled)
            // A selection no longer in the list counts as none.
            c.selectedAppAudioSource = { id: "gone", displayName: "Closed app" }
            c.changed()
            verify(!item("recordButton").enabled)
            c.selectedAppAudioSource = c.appAudioSources[1]
            c.changed()
            compare(item("appAudioPicker").displayText, "Discord")
            verify(item("recordButton").enabled)
            mouseClick(item("recordButton"))
            compare(c.calls[c.calls.length - 1].arg, true)
        }

        function test_interrupted_offers_resume_and_done_and_shows_paused_meter_and_gold_timer() {
            c.signIn()
            c.activate("INTERRUPTED")
            verify(shown("resumeButton") && item("resumeButton").enabled)
            verify(shown("doneButton") && item("doneButton").enabled)
            verify(!shown("pauseButton"))
            verify(shown("pausedLabel"))
            verify(shown("levelMeter"))
            verify(!shown("modeSelector"))
            compare(item("timer").text, "01:02:03")
            verify(Qt.colorEqual(item("timer").color, "#E7C46A"))
            compare(item("campaignLine").text, "Recording to Curse of the Hollow Crown")
            mouseClick(item("resumeButton"))
            compare(c.callNames(), ["resumeRecording"])
        }

        function test_recording_offers_pause_and_done() {
            c.signIn()
            c.activate("RECORDING")
            verify(shown("pauseButton") && item("pauseButton").enabled)
            verify(!shown("resumeButton"))
            verify(!shown("pausedLabel"))
            verify(Qt.colorEqual(item("timer").color, "#F5F0E6"))
            mouseClick(item("pauseButton"))
            mouseClick(item("doneButton"))
            compare(c.callNames(), ["pauseRecording", "stopRecording"])
        }

        function test_upload_queued_active_recording_disables_resume_and_done() {
            c.signIn()
            c.activate("UPLOAD_QUEUED")
            verify(shown("resumeButton") && !item("resumeButton").enabled)
            verify(shown("doneButton") && !item("doneButton").enabled)
        }

        function test_timer_size_and_text_follow_the_active_recording() {
            compare(item("timer").text, "00:00:00")
            compare(item("timer").font.pixelSize, 44)
            c.signIn()
            c.activate("RECORDING", { totalDurationMs: 61000 })
            compare(item("timer").text, "00:01:01")
            compare(item("timer").font.pixelSize, 56)
        }

        function test_stopped_offers_upload_and_a_confirmed_discard() {
            c.signIn()
            c.activate("STOPPED")
            compare(item("campaignLine").text, "Session complete")
            verify(!shown("transportControls"))
            mouseClick(item("uploadButton"))
            compare(c.callNames(), ["uploadStoppedRecording"])
            // Cancel and Escape answer no.
            mouseClick(item("discardButton"))
            const dialog = item("discardDialog")
            tryVerify(() => dialog.opened)
            compare(findChild(dialog.contentItem, "dialogTitle").text, "Discard recording?")
            mouseClick(findChild(dialog.contentItem, "dialogCancel"))
            tryVerify(() => !dialog.visible)
            mouseClick(item("discardButton"))
            tryVerify(() => dialog.opened)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dialog.visible)
            compare(c.callNames(), ["uploadStoppedRecording"])
            mouseClick(item("discardButton"))
            tryVerify(() => dialog.opened)
            mouseClick(findChild(dialog.contentItem, "dialogConfirm"))
            compare(c.callNames(), ["uploadStoppedRecording", "discardStoppedRecording"])
        }

        function test_level_meter_turns_red_above_078_and_fills_at_most_the_track() {
            c.signIn()
            c.activate("RECORDING")
            const meter = item("levelMeter")
            const bar = findChild(meter, "levelBar")
            const cases = [[0.78, false, 0.78], [0.79, true, 0.79], [1.6, true, 1.0]]
            for (const k of cases) {
                c.inputLevel = k[0]
                c.changed()
                compare(meter.hot, k[1], "level " + k[0])
                verify(Qt.colorEqual(meter.endColor, k[1] ? "#8B4A52" : "#D0B06A"))
                fuzzyCompare(bar.width, meter.width * k[2], 0.5)
            }
        }

        function test_same_error_toasts_once_for_six_seconds_and_again_after_a_clear() {
            const spy = createTemporaryObject(signalSpy, tc, { target: screen.toasts.timer, signalName: "runningChanged" })
            c.errorMessage = "Recorder preflight failed."
            for (let i = 0; i < 3; ++i) c.changed()
            tryVerify(() => screen.toasts.showing)
            compare(screen.toasts.text, "Recorder preflight failed.")
            compare(screen.toasts.timer.interval, 6000)
            verify(Qt.colorEqual(findChild(screen, "toastText").color, "#F4D5D9"))
            wait(0)
            compare(spy.count, 1)   // started once, still running
            c.errorMessage = null
            c.changed()
            c.statusMessage = "Checking for desktop updates."
            c.changed()
            tryVerify(() => screen.toasts.text === "Checking for desktop updates.")
            compare(screen.toasts.timer.interval, 4000)
            c.errorMessage = "Recorder preflight failed."
            c.changed()
            tryVerify(() => screen.toasts.text === "Recorder preflight failed.")
            compare(screen.toasts.timer.interval, 6000)
        }

        function test_a_message_present_at_creation_is_shown() {
            c.errorMessage = "Your Quillmark session expired. Sign in again in the browser."
            const other = createTemporaryObject(screenComponent, window, { controller: c })
            tryVerify(() => other.toasts.showing)
            compare(other.toasts.text, "Your Quillmark session expired. Sign in again in the browser.")
        }

        function test_keyboard_reaches_and_presses_the_controls() {
            c.signIn()
            const record = item("recordButton")
            item("campaignPicker").forceActiveFocus()
            let steps = 0
            while (!record.activeFocus && steps++ < 20) keyClick(Qt.Key_Tab)
            verify(record.activeFocus, "Tab never reached Record")
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_Return)
            compare(c.callNames(), ["startRecording", "startRecording"])
            const mode = item("mode_micPlusAppAudio")
            while (!mode.activeFocus && steps++ < 40) keyClick(Qt.Key_Tab)
            verify(mode.activeFocus, "Tab never reached the mode selector")
            keyClick(Qt.Key_Space)
            compare(screen.captureMode, "micPlusAppAudio")
        }

        function test_the_mode_chosen_last_time_is_chosen_again_and_a_new_choice_is_remembered() {
            c.preferredCaptureMode = "micPlusAppAudio"
            const again = createTemporaryObject(screenComponent, window, { controller: c, width: 960, height: 720 })
            compare(again.captureMode, "micPlusAppAudio")
            compare(c.callNames(), ["refreshAppAudioSources"])
            again.chooseMode("micOnly")
            compare(c.preferredCaptureMode, "micOnly")
        }

        function test_the_microphone_picker_offers_the_system_default_first() {
            c.signIn()
            verify(!shown("microphonePicker"), "no choice to make without devices")
            c.inputDevices = [{ id: "usb-mic", label: "USB microphone" }, { id: "headset", label: "Headset" }]
            c.changed()
            const picker = item("microphonePicker")
            verify(picker.visible)
            compare(picker.count, 3)
            compare(picker.textAt(0), "System default")
            compare(picker.textAt(1), "USB microphone")
            compare(picker.displayText, "System default")
            // Opening the list asks for it again: a headset plugged in meanwhile shows.
            mouseClick(picker)
            compare(c.callNames().filter(n => n === "refreshInputDevices").length, 1)
            keyClick(Qt.Key_Escape)
            picker.activated(2)
            compare(c.calls[c.calls.length - 1].name, "selectMicrophone")
            compare(c.calls[c.calls.length - 1].arg, "headset")
            c.selectedMicrophone = "headset"
            c.changed()
            compare(item("microphonePicker").displayText, "Headset")
            picker.activated(0)
            compare(c.calls[c.calls.length - 1].arg, "", "the default as an empty id")
        }

        function test_the_level_shows_between_takes_and_only_while_the_window_is_seen() {
            c.signIn()
            verify(c.levelCheckAsked)
            verify(shown("levelMeter"))
            c.activate("RECORDING")
            verify(!c.levelCheckAsked, "the take has the device")
            verify(shown("levelMeter"))
            c.activate("STOPPED")
            verify(!shown("levelMeter"))
            verify(c.levelCheckAsked, "warm for the next take while the stopped one waits")
            c.activate("RECORDING")
            verify(!c.levelCheckAsked)
            c.activate("STOPPED")
            c.activeRecording = ({})
            c.changed()
            verify(c.levelCheckAsked)
            screen.Window.window.showMinimized()
            tryVerify(() => !c.levelCheckAsked, 2000, "a minimised window leaves the microphone alone")
            screen.Window.window.showNormal()
            tryVerify(() => c.levelCheckAsked, 2000)
        }

        function test_the_controls_stay_put_whatever_the_list_and_messages_do() {
            c.signIn()
            const place = () => {
                settle(screen)
                return item("recordButton").mapToItem(screen, 0, 0).y
            }
            const empty = place()
            const rec = i => ({ id: "r" + i, status: "COMPLETE", startedAt: null, chapterId: "ch" + i, totalBytes: 1000 })
            for (const n of [3, 50]) {
                c.recentRecordings = Array.from({ length: n }, (_, i) => rec(i))
                c.changed()
                compare(place(), empty, n + " recordings")
            }
            c.errorMessage = "Recorder preflight failed."
            c.changed()
            tryVerify(() => screen.toasts.showing)
            compare(place(), empty, "with a message showing")
            // The message sits above the list, not over its rows.
            const toast = findChild(screen, "toast")
            const tray = item("bottomTray")
            verify(toast.mapToItem(screen, 0, toast.height).y <= tray.mapToItem(screen, 0, 0).y + 0.5,
                   "the message covers the list")
        }

        function test_every_button_has_an_accessible_name() {
            c.signIn()
            c.activate("STOPPED")
            const names = ["uploadButton", "discardButton", "gearMenu"]
            for (const n of names) verify(item(n).Accessible.name !== "", n)
            c.activeRecording = ({})
            c.changed()
            for (const n of ["recordButton", "mode_micOnly", "mode_micPlusAppAudio"]) compare(item(n).Accessible.name !== "", true, n)
            compare(item("recordButton").Accessible.name, "Record")
        }
    }

    Component { id: signalSpy; SignalSpy {} }
}
