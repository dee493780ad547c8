import QtQuick
// For the module's C++ types, which the implicit folder import leaves out.
import Quillmark.Recorder
import QtQuick.Controls.Basic as T

// The settings gear of the top bar and its menu: updates, diagnostics, sign-out, then the
// free disk space and the version with its release channel.
IconButton {
    id: gear
    property QtObject controller
    property Item dialogParent
    readonly property alias menu: menu
    // Built the first time it opens (null before).
    readonly property var updatesDialog: updates.item
    readonly property var updateState: controller && controller.updateState ? controller.updateState : ({})
    readonly property bool deferred: hasText(updateState.deferredUpdateVersion)
    readonly property bool available: hasText(updateState.availableVersion)

    function openUpdates() {
        updates.active = true
        updates.item.open()
    }
    function hasText(v) { return v !== undefined && v !== null && String(v).trim() !== "" }
    function updatesLabel() { return deferred ? "Updates Ready" : available ? "Updates Available" : "Updates" }
    function diskText() {
        return controller ? ViewLogic.diskLine(controller.freeBytes, controller.isBusy) : ""
    }
    function versionText() {
        return "v" + (controller ? controller.appVersion : "") + " \u00b7 "
               + (updateState.currentChannel === "beta" ? "Beta" : "Stable")
    }

    glyph: QuillmarkTheme.iconSettings
    iconColor: QuillmarkTheme.mutedText
    tip: "Settings"
    tipAllowed: !menu.visible && !(updates.item && updates.item.visible)
    onClicked: menu.open()

    T.Menu {
        id: menu
        objectName: "gearMenuPopup"
        y: gear.height + 4
        x: gear.width - width
        width: 240
        padding: 6
        background: Rectangle { radius: 16; color: QuillmarkTheme.panel; border.color: QuillmarkTheme.divider }

        Entry { objectName: "updatesEntry"; text: gear.updatesLabel(); onTriggered: gear.openUpdates() }
        Entry {
            objectName: "diagnosticsEntry"
            text: "Diagnostics"
            onTriggered: gear.controller.requestOpenDiagnosticsFolder()
        }
        Entry { objectName: "signOutEntry"; text: "Sign Out"; onTriggered: gear.controller.requestSignOut() }
        T.MenuSeparator {
            contentItem: Rectangle { implicitHeight: 1; color: QuillmarkTheme.divider }
        }
        Column {
            padding: 10
            spacing: 4
            ThemedText {
                objectName: "diskLine"
                role: QuillmarkTheme.bodySmall
                text: gear.diskText()
            }
            ThemedText {
                objectName: "storageWarningLine"
                visible: !!(gear.controller && gear.controller.storageWarning)
                width: 210
                role: QuillmarkTheme.bodySmall
                color: QuillmarkTheme.toneColors(QuillmarkTheme.toneWarning).foreground
                text: gear.controller && gear.controller.storageWarning ? gear.controller.storageWarning : ""
            }
            ThemedText {
                objectName: "versionLine"
                role: QuillmarkTheme.bodySmall
                text: gear.versionText()
            }
        }
    }

    component Entry: T.MenuItem {
        id: entry
        focusPolicy: Qt.StrongFocus
        Accessible.name: text
        implicitHeight: 40
        contentItem: Text {
            leftPadding: 10
            text: entry.text
            font.family: QuillmarkTheme.fontFamily
            font.pixelSize: 14
            color: QuillmarkTheme.mainText
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 10
            color: entry.highlighted ? QuillmarkTheme.splash : "transparent"
        }
    }

    Loader {
        id: updates
        active: false
        sourceComponent: UpdatesDialog {
            objectName: "updatesDialog"
            parent: gear.dialogParent ? gear.dialogParent : gear
            controller: gear.controller
        }
    }
}
