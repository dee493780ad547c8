import QtQuick

// The window's content: a progress indicator while start-up runs, the failure card when it
// failed, otherwise the dashboard. Nothing can be pressed before start-up has finished.
Rectangle {
    id: root
    // The composition root: `controller` once start-up succeeded, `bootstrapError` once it failed.
    required property QtObject appState
    // Holds back a close of the window during a take (app/src/app/quit_guard.h); none in tests.
    property QtObject quitGuard: null

    readonly property QtObject controller: appState && appState.controller ? appState.controller : null
    readonly property string bootstrapError: appState && appState.bootstrapError !== undefined
                                             && appState.bootstrapError !== null
                                             ? String(appState.bootstrapError) : ""
    // "waiting", "failed" or "ready"
    readonly property string phase: controller ? "ready" : (bootstrapError !== "" ? "failed" : "waiting")

    anchors.fill: parent
    implicitWidth: 960
    implicitHeight: 680
    color: QuillmarkTheme.pageBackground

    // Loads the fonts before anything draws text.
    readonly property var theme: QuillmarkTheme

    Spinner {
        objectName: "startupProgress"
        anchors.centerIn: parent
        size: 40
        visible: root.phase === "waiting"
    }

    Loader {
        objectName: "failurePage"
        anchors.fill: parent
        active: root.phase === "failed"
        sourceComponent: StartupFailureCard {
            message: root.bootstrapError
            onRetry: root.appState.retryStart()
        }
    }

    Loader {
        id: dashboardLoader
        objectName: "dashboardLoader"
        anchors.fill: parent
        active: root.phase === "ready"
        sourceComponent: RecorderDashboardScreen { controller: root.controller; quitGuard: root.quitGuard }
    }
}
