import QtQuick
import QtQuick.Controls.Basic as T

// A round transport button with its caption below. Disabled: faded fill, no glow, faded
// icon and caption.
T.AbstractButton {
    id: control
    property string glyph: ""
    property color fillColor: QuillmarkTheme.gold
    property real size: 68
    property color borderColor: "transparent"
    property color iconColor: "white"
    property string label: text
    // Shown on hover, with the key that presses it from anywhere in the window.
    property string tip: ""

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.name: label
    Accessible.role: Accessible.Button
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    implicitWidth: Math.max(size, caption.implicitWidth)
    implicitHeight: size + 8 + caption.implicitHeight

    // Built on the first hover: most buttons are never hovered, and every tip is a popup with
    // text of its own to lay out, which the first frame would otherwise wait for.
    onHoveredChanged: if (hovered && tip !== "") tipLoader.active = true
    Loader {
        id: tipLoader
        active: false
        sourceComponent: T.ToolTip {
            objectName: "tip"
            parent: control
            visible: control.hovered && control.tip !== ""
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

    contentItem: Item {}
    background: Item {
        GlowCircle {
            objectName: "glow"
            width: control.size + 44
            height: width
            x: (control.width - width) / 2
            y: (control.size - height) / 2
            color: control.fillColor
            strength: 0.3
            opacity: control.enabled ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
        }
        Rectangle {
            id: disc
            objectName: "disc"
            width: control.size
            height: control.size
            x: (control.width - width) / 2
            radius: width / 2
            color: control.enabled ? control.fillColor
                                   : Qt.rgba(control.fillColor.r, control.fillColor.g, control.fillColor.b,
                                             control.fillColor.a * 0.3)
            border.color: control.borderColor
            border.width: control.borderColor.a > 0 ? 1 : 0
            scale: control.down ? 0.96 : 1
            Behavior on color { ColorAnimation { duration: 200 } }
            Behavior on scale { NumberAnimation { duration: 120 } }
            Icon {
                anchors.centerIn: parent
                glyph: control.glyph
                size: control.size * 0.4
                color: control.iconColor
                opacity: control.enabled ? 1 : 0.4
                Behavior on opacity { NumberAnimation { duration: 200 } }
            }
            Rectangle {
                anchors.fill: parent
                anchors.margins: -4
                radius: width / 2
                color: "transparent"
                border.color: QuillmarkTheme.focusRing
                border.width: 2
                visible: control.visualFocus
            }
        }
        Text {
            id: caption
            anchors.horizontalCenter: parent.horizontalCenter
            y: control.size + 8
            text: control.label
            font.family: QuillmarkTheme.fontFamily
            font.pixelSize: QuillmarkTheme.labelSmall.size
            font.weight: QuillmarkTheme.labelSmall.weight
            color: QuillmarkTheme.mutedText
            opacity: control.enabled ? 1 : 0.5
        }
    }
}
