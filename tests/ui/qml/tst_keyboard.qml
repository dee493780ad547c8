import QtQuick
import QtTest
import Quillmark.Recorder

// Keyboard use of the dashboard: in each state Tab reaches every control that can be used, and
// Space, Return and Enter press each button; pickers, the gear menu and the dialogs work
// without a mouse.
Item {
    id: window
    width: 960
    height: 720

    Component { id: screenComponent; RecorderDashboardScreen {} }
    Component { id: controllerStub; StandInController {} }
    Component { id: quitGuardStub; StandInQuitGuard {} }

    UiTestCase {
        id: tc
        name: "Keyboard"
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
        function focused() { return window.Window.activeFocusItem }

        // The states, each with the controls a user must be able to reach in it.
        function states() {
            return {
                signedOut: { setUp: () => {}, controls: ["signInButton", "mode_micOnly", "mode_micPlusAppAudio"] },
                idleWithHistory: {
                    setUp: () => {
                        c.signIn()
                        c.recentRecordings = [{ id: "r1", status: "FAILED_RECOVERABLE", startedAt: null,
                                                chapterId: "ch-1", totalBytes: 10 }]
                        c.changed()
                    },
                    controls: ["campaignPicker", "gearMenu", "recordButton", "mode_micOnly", "mode_micPlusAppAudio",
                               "retryButton", "openButton", "removeButton"]
                },
                appAudioWithoutSources: {
                    setUp: () => { c.signIn(); screen.captureMode = "micPlusAppAudio" },
                    controls: ["campaignPicker", "gearMenu", "mode_micOnly", "mode_micPlusAppAudio", "refreshSourcesButton"]
                },
                appAudioWithoutPermission: {
                    setUp: () => { c.platform = "windows"; c.signIn(); screen.captureMode = "micPlusAppAudio" },
                    controls: ["systemSettingsButton", "restartAppButton"]
                },
                appAudioWithSources: {
                    setUp: () => {
                        c.signIn()
                        c.appAudioSources = [{ id: "p1", displayName: "Tabletop Audio" }, { id: "p2", displayName: "Discord" }]
                        c.selectedAppAudioSource = c.appAudioSources[0]
                        screen.captureMode = "micPlusAppAudio"
                        c.changed()
                    },
                    controls: ["appAudioPicker", "recordButton"]
                },
                recording: { setUp: () => { c.signIn(); c.activate("RECORDING") }, controls: ["pauseButton", "doneButton", "gearMenu"] },
                paused: { setUp: () => { c.signIn(); c.activate("PAUSED") }, controls: ["resumeButton", "doneButton"] },
                stopped: { setUp: () => { c.signIn(); c.activate("STOPPED") }, controls: ["uploadButton", "discardButton"] }
            }
        }
        function stateRows() {
            const all = states()
            return Object.keys(all).map(k => ({ tag: k, state: k }))
        }

        // Every item Tab gives focus to, starting from `start`, until focus comes back to it.
        function tabChain(start) {
            start.forceActiveFocus(Qt.TabFocusReason)
            verify(start.activeFocus, start.objectName + " takes no focus")
            const seen = [start]
            for (let i = 0; i < 80; ++i) {
                keyClick(Qt.Key_Tab)
                const now = focused()
                if (now === start) return seen
                if (now && seen.indexOf(now) < 0) seen.push(now)
            }
            fail("Tab never came back to " + start.objectName)
        }
        // Every visible, enabled control under `node` that takes focus from Tab.
        function usableControls(node, out) {
            if (!node.visible) return out
            if (node.activeFocusOnTab && node.enabled) out.push(node)
            for (let i = 0; i < node.children.length; ++i) usableControls(node.children[i], out)
            return out
        }

        function test_tab_reaches_every_usable_control_data() { return stateRows() }
        function test_tab_reaches_every_usable_control(row) {
            const state = states()[row.state]
            state.setUp()
            settle(screen)
            const chain = tabChain(item(state.controls[0]))
            const names = chain.map(x => x.objectName)
            for (const name of state.controls) verify(names.indexOf(name) >= 0, name + " not reached; reached: " + names)
            for (const control of usableControls(screen, []))
                verify(chain.indexOf(control) >= 0, (control.objectName || control) + " is not reached by Tab")
            // Shift+Tab walks the same controls back.
            keyClick(Qt.Key_Backtab)
            compare(focused(), chain[chain.length - 1])
        }

        // Each button, the state it is used in, and what pressing it does.
        function test_space_return_and_enter_press_each_button_data() {
            const call = name => ({ call: name })
            return [
                { tag: "sign in", state: "signedOut", button: "signInButton", effect: call("beginBrowserSignIn") },
                { tag: "record", state: "idleWithHistory", button: "recordButton", effect: call("startRecording") },
                { tag: "mode", state: "idleWithHistory", button: "mode_micPlusAppAudio", effect: call("refreshAppAudioSources") },
                { tag: "retry", state: "idleWithHistory", button: "retryButton", effect: call("retryUpload") },
                { tag: "open", state: "idleWithHistory", button: "openButton", effect: call("openChapter") },
                { tag: "remove", state: "idleWithHistory", button: "removeButton", effect: { popup: () => item("deleteDialog") } },
                { tag: "gear", state: "idleWithHistory", button: "gearMenu", effect: { popup: () => item("gearMenu").menu } },
                { tag: "refresh sources", state: "appAudioWithoutSources", button: "refreshSourcesButton", effect: call("refreshAppAudioSources") },
                { tag: "system settings", state: "appAudioWithoutPermission", button: "systemSettingsButton", effect: call("openScreenRecordingSettings") },
                { tag: "restart", state: "appAudioWithoutPermission", button: "restartAppButton", effect: call("restartApp") },
                { tag: "pause", state: "recording", button: "pauseButton", effect: call("pauseRecording") },
                { tag: "resume", state: "paused", button: "resumeButton", effect: call("resumeRecording") },
                { tag: "done", state: "recording", button: "doneButton", effect: call("stopRecording") },
                { tag: "upload", state: "stopped", button: "uploadButton", effect: call("uploadStoppedRecording") },
                { tag: "discard", state: "stopped", button: "discardButton", effect: { popup: () => item("discardDialog") } }
            ]
        }
        function test_space_return_and_enter_press_each_button(row) {
            states()[row.state].setUp()
            const button = item(row.button)
            const keys = [Qt.Key_Space, Qt.Key_Return, Qt.Key_Enter]
            for (let i = 0; i < keys.length; ++i) {
                button.forceActiveFocus(Qt.TabFocusReason)
                keyClick(keys[i])
                if (row.effect.call) {
                    compare(c.callNames().filter(n => n === row.effect.call).length, i + 1, "key " + keys[i])
                } else {
                    const popup = row.effect.popup()
                    tryVerify(() => popup.opened, 5000, "key " + keys[i] + " opened nothing")
                    keyClick(Qt.Key_Escape)
                    tryVerify(() => !popup.visible)
                }
            }
        }

        // Ctrl+R, Ctrl+P and Ctrl+D work whichever control has the focus, and do nothing while
        // a picker's list, the gear menu or a dialog is open.
        function test_transport_keys_work_from_any_focus_but_never_over_an_open_list_or_dialog() {
            const press = (key) => {
                const before = c.calls.length
                keyClick(key, Qt.ControlModifier)
                return c.calls.slice(before).map(x => x.name)
            }
            states().idleWithHistory.setUp()
            compare(item("recordButton").tip, "Record (Ctrl+R)")
            for (const focus of ["campaignPicker", "mode_micOnly", "removeButton"]) {
                item(focus).forceActiveFocus(Qt.TabFocusReason)
                compare(press(Qt.Key_R), ["startRecording"], "focus on " + focus)
            }
            const picker = item("campaignPicker")
            picker.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            tryVerify(() => picker.popup.opened)
            compare(press(Qt.Key_R), [], "the campaign list is open")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !picker.popup.visible)

            states().recording.setUp()
            compare(item("pauseButton").tip, "Pause (Ctrl+P)")
            compare(item("doneButton").tip, "Done (Ctrl+D)")
            compare(press(Qt.Key_R), [], "no Record during a take")
            item("gearMenu").forceActiveFocus(Qt.TabFocusReason)
            compare(press(Qt.Key_P), ["pauseRecording"])
            compare(press(Qt.Key_D), ["stopRecording"])
            const gear = item("gearMenu")
            gear.clicked()
            tryVerify(() => gear.menu.opened)
            compare(press(Qt.Key_P).concat(press(Qt.Key_D)), [], "the menu is open")
            gear.menu.close()
            tryVerify(() => !gear.menu.visible)

            states().paused.setUp()
            compare(item("resumeButton").tip, "Resume (Ctrl+P)")
            compare(press(Qt.Key_P), ["resumeRecording"])
            const guard = createTemporaryObject(quitGuardStub, window)
            screen.quitGuard = guard
            guard.confirmationRequested()
            tryVerify(() => item("quitDialog").opened)
            compare(press(Qt.Key_P).concat(press(Qt.Key_D)), [], "a dialog is open")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !item("quitDialog").visible)
            // While busy the keys are as disabled as the buttons.
            c.isBusy = true
            c.changed()
            compare(press(Qt.Key_P).concat(press(Qt.Key_D)), [], "busy")
        }

        function test_pickers_open_and_choose_with_the_keyboard() {
            states().appAudioWithSources.setUp()
            const cases = [["campaignPicker", "selectCampaign", "c2"], ["appAudioPicker", "selectAppAudioSource", "p2"]]
            for (const k of cases) {
                const picker = item(k[0])
                picker.forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Space)
                tryVerify(() => picker.popup.opened, 5000, k[0] + " did not open")
                keyClick(Qt.Key_Down)
                keyClick(Qt.Key_Return)
                tryVerify(() => !picker.popup.visible)
                const last = c.calls[c.calls.length - 1]
                compare(last.name, k[1])
                compare(last.arg, k[2])
            }
        }

        function test_gear_menu_entries_are_chosen_with_arrows_and_return() {
            states().idleWithHistory.setUp()
            const gear = item("gearMenu")
            const cases = [[2, "signOut"], [1, "openDiagnosticsFolder"]]
            for (const k of cases) {
                gear.forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Return)
                tryVerify(() => gear.menu.opened)
                for (let i = 0; i <= k[0]; ++i) keyClick(Qt.Key_Down)
                compare(gear.menu.currentIndex, k[0])
                keyClick(Qt.Key_Return)
                tryVerify(() => !gear.menu.visible)
                compare(c.calls[c.calls.length - 1].name, k[1])
            }
            // The first entry opens the updates dialog, whose controls Tab reaches and Return presses.
            const s = Object.assign({}, c.updateState)
            s.supportsManualCheck = true
            s.supportsInAppChannelSwitch = true
            c.updateState = s
            c.changed()
            gear.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            tryVerify(() => gear.menu.opened)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            const dialog = findChild(gear, "updatesDialog")
            tryVerify(() => dialog.opened)
            settle(dialog.contentItem)
            const close = findChild(dialog.contentItem, "closeButton")
            const chain = tabChain(close)
            const names = chain.map(x => x.objectName)
            for (const name of ["mode_stable", "mode_beta", "checkButton"]) verify(names.indexOf(name) >= 0, name + " not reached: " + names)
            for (const control of usableControls(dialog.contentItem, []))
                verify(chain.indexOf(control) >= 0, (control.objectName || control) + " is not reached by Tab")
            findChild(dialog.contentItem, "checkButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(c.calls[c.calls.length - 1].name, "checkForUpdates")
            close.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            tryVerify(() => !dialog.visible)
        }

        function test_confirmation_dialog_answers_from_the_keyboard() {
            states().idleWithHistory.setUp()
            const remove = item("removeButton")
            // Cancel first, then Remove; Tab moves between the two.
            remove.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            const dialog = item("deleteDialog")
            tryVerify(() => dialog.opened)
            const cancel = findChild(dialog.contentItem, "dialogCancel")
            const confirm = findChild(dialog.contentItem, "dialogConfirm")
            const names = tabChain(cancel).map(x => x.objectName)
            compare(names.sort(), ["dialogCancel", "dialogConfirm"])
            cancel.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            tryVerify(() => !dialog.visible)
            compare(c.callNames().indexOf("deleteRecording"), -1)
            remove.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            tryVerify(() => dialog.opened)
            confirm.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            tryVerify(() => !dialog.visible)
            compare(c.calls[c.calls.length - 1].name, "deleteRecording")
            compare(c.calls[c.calls.length - 1].arg, "r1")
        }
    
        function test_closing_the_window_during_a_take_asks_and_answers_from_the_keyboard() {
            const guard = createTemporaryObject(quitGuardStub, window)
            screen.quitGuard = guard
            states().recording.setUp()
            // Nothing is asked (nor built) before the window is closed.
            verify(!findChild(screen, "quitDialog"))
            guard.confirmationRequested()
            const dialog = item("quitDialog")
            tryVerify(() => dialog.opened)
            compare(findChild(dialog.contentItem, "dialogTitle").text, "Stop recording and quit?")
            const keep = findChild(dialog.contentItem, "dialogCancel")
            const quit = findChild(dialog.contentItem, "dialogConfirm")
            compare(keep.Accessible.name, "Keep Recording")
            compare(quit.Accessible.name, "Stop and Quit")
            compare(dialog.contentItem.Accessible.name, "Stop recording and quit?")
            compare(tabChain(keep).map(x => x.objectName).sort(), ["dialogCancel", "dialogConfirm"])
            // Keep recording: Return on the first answer, then Escape.
            keep.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            tryVerify(() => !dialog.visible)
            guard.confirmationRequested()
            tryVerify(() => dialog.opened)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !dialog.visible)
            compare(guard.stopAndQuitCalls, 0)
            compare(c.callNames(), [])
            // Stop and quit.
            guard.confirmationRequested()
            tryVerify(() => dialog.opened)
            quit.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            tryVerify(() => !dialog.visible)
            compare(guard.stopAndQuitCalls, 1)
            // The session ending while the question is open answers it.
            guard.confirmationRequested()
            tryVerify(() => dialog.opened)
            guard.quitting = true
            tryVerify(() => !dialog.visible)
        }
    }
}
