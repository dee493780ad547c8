import QtQuick
import QtQuick.Controls.Basic as T

// A round icon-only button with a tooltip; its accessible name is the tooltip.
T.ToolButton {
    id: control
    property string glyph: ""
    property color iconColor: QuillmarkTheme.icon
    property string tip: ""
    // Off while what the button opened is showing: the tip would lie over it.
    property bool tipAllowed: true
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.name: tip
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()
    implicitWidth: 36
    implicitHeight: 36
    // The theme's own tip: the toolkit's default is a white box on this dark screen.
    // Built on the first hover: most buttons are never hovered, and every tip is a popup with
    // text of its own to lay out, which the first frame would otherwise wait for.
    onHoveredChanged: if (hovered && tip !== "") tipLoader.active = true
    Loader {
        id: tipLoader
        active: false
        sourceComponent: T.ToolTip {
            objectName: "tip"
            parent: control
            visible: control.hovered && control.tip !== "" && control.tipAllowed
            delay: 500
            text: control.tip
            contentItem: Text {
                text: control.tip
                font.family: QuillmarkTheme.fontFamily
                font.pixelSize: 12
                color: QuillmarkTheme.mainText
            }
            background: Rectangle {
                color: QuillmarkTheme.panel
                radius: 8
                border.color: QuillmarkTheme.outline
                border.width: 1
            }
        }
    }
    contentItem: Icon { glyph: control.glyph; size: 20; color: control.iconColor }
    background: Rectangle {
        radius: width / 2
        color: control.down ? QuillmarkTheme.splash : control.hovered ? QuillmarkTheme.highlight : "transparent"
        border.color: QuillmarkTheme.focusRing
        border.width: control.visualFocus ? 2 : 0
    }
}
