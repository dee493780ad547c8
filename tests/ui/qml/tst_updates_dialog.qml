import QtQuick
import QtTest
import Quillmark.Recorder

Item {
    id: window
    width: 960
    height: 900

    Component { id: dialogComponent; UpdatesDialog {} }
    Component { id: controllerStub; StandInController {} }

    UiTestCase {
        name: "UpdatesDialog"
        when: windowShown

        property var c
        property var dialog

        function init() {
            c = createTemporaryObject(controllerStub, window)
            dialog = createTemporaryObject(dialogComponent, window, { controller: c })
            dialog.open()
            tryVerify(() => dialog.opened)
        }
        function part(name) {
            settle(dialog.contentItem)
            const found = findChild(dialog.contentItem, name)
            verify(found, "no item " + name)
            return found
        }
        function updateState(changes) {
            const s = Object.assign({}, c.updateState)
            for (const k in changes) s[k] = changes[k]
            c.updateState = s
            c.changed()
        }
        function stat(caption) { return part("stat_" + caption).value }

        function test_default_configuration_shows_facts_message_and_close_only() {
            compare(part("updatePill").text, "Stable")
            compare(part("updatePill").tone, 0)
            compare(stat("Version"), "0.1.5")
            compare(stat("Channel"), "Stable")
            compare(stat("Last check"), "Not yet")
            verify(part("messageBanner").visible)
            compare(part("messageBanner").text, "Desktop updates are not configured for this platform yet.")
            verify(!part("errorBanner").visible)
            verify(!part("channelSection").visible)
            verify(!part("trackSection").visible)
            verify(!part("waitingUpdateBox").visible)
            verify(!part("checkButton").visible)
            verify(part("closeButton").visible)
            mouseClick(part("closeButton"))
            tryVerify(() => !dialog.visible)
        }

        function test_last_check_time_is_shown() {
            updateState({ lastSuccessfulCheckAt: "2026-03-07T21:05:00.000Z" })
            compare(stat("Last check"), ViewLogic.formatUpdateTimestamp("2026-03-07T21:05:00.000Z"))
            verify(stat("Last check") !== "Not yet")
        }

        function test_deferred_version_offers_install_when_safe() {
            updateState({ deferredUpdateVersion: "1.5.0", availableVersion: "1.5.0" })
            compare(part("updatePill").text, "Ready To Install")
            compare(part("updatePill").tone, 3)
            verify(part("waitingUpdateBox").visible)
            compare(part("waitingHeading").text, "A downloaded update is waiting for a safe install window.")
            compare(part("deferredVersionLine").text, "Deferred install: 1.5.0")
            compare(part("availableVersionLine").text, "Available version: 1.5.0")
            const install = part("installButton")
            compare(install.text, "Install Downloaded Update")
            verify(install.enabled)
            c.canInstallUpdateNow = false
            c.changed()
            compare(install.text, "Install After Current Session")
            verify(!install.enabled)
            c.canInstallUpdateNow = true
            c.changed()
            mouseClick(install)
            compare(c.callNames(), ["installDeferredUpdate"])
        }

        function test_available_update_without_deferral() {
            updateState({ availableVersion: "1.6.0" })
            compare(part("updatePill").text, "Update Found")
            compare(part("updatePill").tone, 1)
            compare(part("waitingHeading").text, "A newer recorder build is available.")
            verify(!part("installButton").visible)
        }

        function test_info_banner_stands_above_the_error_banner() {
            updateState({ errorMessage: "Updater failed." })
            verify(part("messageBanner").visible && part("errorBanner").visible)
            verify(part("messageBanner").y < part("errorBanner").y)
        }

        function test_check_button_cannot_be_pressed_while_checking() {
            updateState({ supportsManualCheck: true })
            const check = part("checkButton")
            compare(check.text, "Check for Updates")
            mouseClick(check)
            updateState({ checking: true })
            compare(check.text, "Checking...")
            verify(!check.enabled)
            mouseClick(check)
            compare(c.callNames(), ["checkForUpdates"])
        }

        function test_channel_and_track_sections_call_their_commands() {
            updateState({ supportsInAppChannelSwitch: true, supportsGuidedTrackSwitch: true })
            verify(part("channelSection").visible && part("trackSection").visible)
            mouseClick(part("mode_stable"))
            mouseClick(part("mode_beta"))
            mouseClick(part("openStableInstaller"))
            mouseClick(part("openBetaInstaller"))
            compare(c.calls.map(x => x.name + ":" + x.arg),
                    ["setUpdateChannel:beta", "openWindowsUpdateTrack:stable", "openWindowsUpdateTrack:beta"])
        }
    }
}
