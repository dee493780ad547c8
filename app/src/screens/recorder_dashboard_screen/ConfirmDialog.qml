import QtQuick
import QtQuick.Controls.Basic as T
import QtQuick.Templates as TT
import QtQuick.Layouts

// A modal yes/no question. Only the confirm button answers yes; Cancel, Escape or a press
// outside answer nothing.
T.Popup {
    id: dialog
    property string title: ""
    property string body: ""
    property string confirmLabel: ""
    property string cancelLabel: "Cancel"
    signal accepted()

    modal: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    anchors.centerIn: TT.Overlay.overlay
    width: Math.min(420, (parent ? parent.width : 420) - 40)
    padding: 24
    TT.Overlay.modal: Rectangle { color: QuillmarkTheme.alpha("#000000", 0.55) }
    background: Rectangle { radius: 20; color: QuillmarkTheme.panel; border.color: QuillmarkTheme.divider }

    contentItem: ColumnLayout {
        spacing: 14
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.title
        Accessible.description: dialog.body
        ThemedText {
            objectName: "dialogTitle"
            Layout.fillWidth: true
            role: QuillmarkTheme.titleLarge
            text: dialog.title
        }
        ThemedText {
            objectName: "dialogBody"
            Layout.fillWidth: true
            role: QuillmarkTheme.bodyMedium
            text: dialog.body
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            ThemedButton {
                objectName: "dialogCancel"
                kind: "text"
                text: dialog.cancelLabel
                onClicked: dialog.close()
            }
            ThemedButton {
                objectName: "dialogConfirm"
                fillColor: QuillmarkTheme.error
                textColor: QuillmarkTheme.textOnError
                text: dialog.confirmLabel
                onClicked: {
                    dialog.close()
                    dialog.accepted()
                }
            }
        }
    }
}
