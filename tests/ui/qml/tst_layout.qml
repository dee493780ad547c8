import QtQuick
import QtTest
import Quillmark.Recorder

// The dashboard's geometry in every state a user meets, at the window's minimum size and at its
// default size (host/window_placement.h): no two visible controls overlap, none reaches past the
// window or is cut off by the area it scrolls in, no text is cut short, and the controls sit
// where they sit in the first state.
Item {
    id: window
    width: 1280
    height: 720

    Component { id: rootComponent; RootView {} }
    Component { id: controllerStub; StandInController {} }
    Component { id: appStateStub; QtObject { property var controller: null; property var bootstrapError: null } }
    Component { id: frameComponent; Item {} }
    DashboardStates { id: states }

    UiTestCase {
        id: tc
        name: "Layout"
        when: windowShown

        // What a user looks at and presses; containers and list rows are not among them.
        readonly property var controls: [
            "logo", "signOutReason", "signInButton", "campaignPicker", "sessionEmail", "gearMenu",
            "campaignLine", "timer", "recordButton", "pauseButton", "resumeButton", "doneButton",
            "uploadButton", "discardButton", "recordReason", "pausedLabel", "mode_micOnly",
            "mode_micPlusAppAudio", "permissionPrompt", "appAudioPicker", "microphonePicker", "levelMeter",
            "toast", "bottomTray", "failureCard"
        ]
        // Whose place must not change between the states before a take.
        readonly property var anchored: ["logo", "timer", "recordButton", "mode_micOnly", "mode_micPlusAppAudio"]

        function test_every_state_shows_every_control_whole_and_in_its_place_data() {
            return [{ tag: "minimum 960x700", width: 960, height: 700 },
                    { tag: "default 1280x720", width: 1280, height: 720 }]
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
        function isAncestor(a, b) {
            for (let p = b.parent; p; p = p.parent) if (p === a) return true
            return false
        }
        function rectIn(item, frame) {
            const p = item.mapToItem(frame, 0, 0)
            return { x: p.x, y: p.y, w: item.width, h: item.height }
        }
        function describe(r) { return Math.round(r.x) + "," + Math.round(r.y) + " " + Math.round(r.w) + "x" + Math.round(r.h) }
        readonly property real slack: 0.5

        // Sets up `name` in a frame of the given size and returns what is visible of `controls`.
        function show(name, width, height) {
            const frame = createTemporaryObject(frameComponent, window, { width: width, height: height })
            const c = createTemporaryObject(controllerStub, frame)
            const state = createTemporaryObject(appStateStub, frame)
            const root = createTemporaryObject(rootComponent, frame, { appState: state })
            states.apply(name, c, state, () => find(root, "dashboardLoader").item)
            if (name.indexOf("toast") === 0) tryVerify(() => find(root, "toast").visible, 2000, "no message shown")
            settle(root)
            const shown = {}
            for (const n of controls) {
                const item = find(root, n)
                if (item && item.visible && item.width > 0 && item.height > 0) shown[n] = item
            }
            return { frame: frame, shown: shown }
        }

        function checkGeometry(name, s) {
            const names = Object.keys(s.shown)
            for (const n of names) {
                const item = s.shown[n]
                const r = rectIn(item, s.frame)
                verify(r.x >= -slack && r.y >= -slack && r.x + r.w <= s.frame.width + slack
                       && r.y + r.h <= s.frame.height + slack, name + ": " + n + " reaches past the window: " + describe(r))
                // Cut off by an area that clips (the scrolling centre, the message's band).
                for (let p = item.parent; p && p !== s.frame; p = p.parent) {
                    if (!p.clip) continue
                    const a = rectIn(p, s.frame)
                    verify(r.x >= a.x - slack && r.y >= a.y - slack && r.x + r.w <= a.x + a.w + slack
                           && r.y + r.h <= a.y + a.h + slack,
                           name + ": " + n + " " + describe(r) + " is cut off by " + describe(a))
                }
                if (item.truncated !== undefined) verify(!item.truncated, name + ": the text of " + n + " is cut short")
            }
            for (let i = 0; i < names.length; ++i) {
                for (let j = i + 1; j < names.length; ++j) {
                    const a = s.shown[names[i]], b = s.shown[names[j]]
                    if (isAncestor(a, b) || isAncestor(b, a)) continue
                    const ra = rectIn(a, s.frame), rb = rectIn(b, s.frame)
                    const apart = ra.x + ra.w <= rb.x + slack || rb.x + rb.w <= ra.x + slack
                                  || ra.y + ra.h <= rb.y + slack || rb.y + rb.h <= ra.y + slack
                    verify(apart, name + ": " + names[i] + " " + describe(ra) + " overlaps " + names[j] + " " + describe(rb))
                }
            }
        }

        function test_every_state_shows_every_control_whole_and_in_its_place(data) {
            let reference = null
            let referenceName = ""
            for (const name of states.names) {
                const s = show(name, data.width, data.height)
                checkGeometry(name, s)
                if (!states.idle(name)) continue
                const places = {}
                for (const n of anchored) if (s.shown[n]) places[n] = rectIn(s.shown[n], s.frame)
                if (!reference) {
                    reference = places
                    referenceName = name
                    continue
                }
                for (const n in places) {
                    if (!reference[n]) continue
                    compare(describe(places[n]), describe(reference[n]), name + ": " + n + " moved from where it is when " + referenceName)
                }
            }
        }

        // The gear's tip would lie over the menu it opened.
        function test_the_gear_tip_gives_way_to_its_menu() {
            const s = show("mic_only_0", 1280, 720)
            const gear = s.shown["gearMenu"]
            mouseMove(gear, gear.width / 2, gear.height / 2)
            // The tip is built on the first hover.
            tryVerify(() => findChild(gear, "tip") && findChild(gear, "tip").visible, 3000, "the tip never showed")
            const tip = findChild(gear, "tip")
            mouseClick(gear)
            tryVerify(() => gear.menu.opened)
            verify(!tip.visible, "the tip still shows over the open menu")
            gear.menu.close()
        }
    }
}
