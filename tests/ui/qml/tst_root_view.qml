import QtQuick
import QtTest
import Quillmark.Recorder

Item {
    id: window
    width: 960
    height: 680

    Component { id: rootView; RootView {} }
    Component { id: appStateStub; QtObject { property var controller: null; property var bootstrapError: null } }
    Component { id: controllerStub; StandInController {} }

    UiTestCase {
        name: "RootView"
        when: windowShown

        function makeRoot(state) { return createTemporaryObject(rootView, window, { appState: state }) }

        function test_waiting_shows_only_the_progress_indicator() {
            const state = createTemporaryObject(appStateStub, window)
            const root = makeRoot(state)
            compare(root.phase, "waiting")
            verify(findChild(root, "startupProgress").visible)
            compare(findChild(root, "dashboardLoader").item, null)
            compare(findChild(root, "failurePage").item, null)
        }

        function test_failure_shows_the_card_with_the_error_text_never_the_dashboard() {
            const state = createTemporaryObject(appStateStub, window)
            const root = makeRoot(state)
            state.bootstrapError = "DatabaseException(database disk image is malformed)"
            compare(root.phase, "failed")
            const page = findChild(root, "failurePage").item
            verify(page)
            compare(findChild(page, "failureHeading").text, "Recorder failed to start")
            compare(findChild(page, "failureMessage").text, "DatabaseException(database disk image is malformed)")
            verify(findChild(page, "failureCard").width <= 440)
            verify(!findChild(root, "startupProgress").visible)
            compare(findChild(root, "dashboardLoader").item, null)
        }

        function test_controller_shows_the_dashboard() {
            const state = createTemporaryObject(appStateStub, window)
            const root = makeRoot(state)
            const controller = createTemporaryObject(controllerStub, window)
            state.controller = controller
            compare(root.phase, "ready")
            const dashboard = findChild(root, "dashboardLoader").item
            verify(dashboard)
            compare(dashboard.controller, controller)
            verify(!findChild(root, "startupProgress").visible)
        }
    }
}
