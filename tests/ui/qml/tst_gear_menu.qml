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
        name: "GearMenu"
        when: windowShown

        property var c
        property var screen
        property var gear

        function init() {
            c = createTemporaryObject(controllerStub, window)
            screen = createTemporaryObject(screenComponent, window, { controller: c, width: 960, height: 720 })
            c.signIn()
            gear = findChild(screen, "gearMenu")
        }
        function openMenu() {
            settle(screen)
            mouseClick(gear)
            tryVerify(() => gear.menu.opened)
            settle(gear.menu.contentItem)
        }
        function choose(index) {
            openMenu()
            mouseClick(gear.menu.itemAt(index))
            tryVerify(() => !gear.menu.visible)
        }
        function entryTexts() {
            const texts = []
            for (let i = 0; i < 3; ++i) texts.push(gear.menu.itemAt(i).text)
            return texts
        }
        function updateState(changes) {
            const s = Object.assign({}, c.updateState)
            for (const k in changes) s[k] = changes[k]
            c.updateState = s
            c.changed()
        }

        function test_entries_and_information_lines() {
            openMenu()
            compare(entryTexts(), ["Updates", "Diagnostics", "Sign Out"])
            compare(findChild(gear.menu.contentItem, "versionLine").text, "v0.1.5 \u00b7 Stable")
            updateState({ currentChannel: "beta" })
            compare(findChild(gear.menu.contentItem, "versionLine").text, "v0.1.5 \u00b7 Beta")
        }

        function test_updates_entry_label_follows_the_update_state() {
            const cases = [
                [{ availableVersion: "1.5.0" }, "Updates Available"],
                [{ availableVersion: "1.5.0", deferredUpdateVersion: "1.5.0" }, "Updates Ready"],
                [{ availableVersion: "  ", deferredUpdateVersion: null }, "Updates"]
            ]
            for (const k of cases) {
                updateState(k[0])
                openMenu()
                compare(gear.menu.itemAt(0).text, k[1])
                gear.menu.close()
                tryVerify(() => !gear.menu.visible)
            }
        }

        function test_disk_line_shows_free_space_and_never_checks_forever() {
            const cases = [[53687091200, false, "Disk: 50.0 GB free"], [null, true, "Disk: Checking..."],
                           [null, false, "Disk: Unknown"]]
            openMenu()
            for (const k of cases) {
                c.freeBytes = k[0]
                c.isBusy = k[1]
                c.changed()
                compare(findChild(gear.menu.contentItem, "diskLine").text, k[2])
            }
            verify(!findChild(gear.menu.contentItem, "storageWarningLine").visible)
            c.storageWarning = "Less than 2 GB free on this disk."
            c.changed()
            verify(findChild(gear.menu.contentItem, "storageWarningLine").visible)
        }

        function test_entries_run_their_commands() {
            choose(1)
            choose(2)
            compare(c.callNames(), ["openDiagnosticsFolder", "signOut"])
            choose(0)
            tryVerify(() => gear.updatesDialog.opened)
        }
    }
}
