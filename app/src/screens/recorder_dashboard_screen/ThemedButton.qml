import QtQuick
import QtQuick.Controls.Basic as T

// Filled (gold), outlined or text button of the theme, with an optional icon. Space, Enter
// and Return press it; a visible ring shows keyboard focus.
T.Button {
    id: control
    // "filled", "outlined" or "text"
    property string kind: "filled"
    property string glyph: ""
    property color fillColor: QuillmarkTheme.gold
    property color textColor: kind === "filled" ? QuillmarkTheme.textOnGold
                            : kind === "outlined" ? QuillmarkTheme.mainText : QuillmarkTheme.accentGold
    property bool busyIndicator: false

    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    implicitHeight: 44
    implicitWidth: Math.max(88, contentRow.implicitWidth + 36)
    hoverEnabled: true

    readonly property color shownText: enabled ? textColor : QuillmarkTheme.disabledText

    contentItem: Item {
        implicitWidth: contentRow.implicitWidth
        implicitHeight: contentRow.implicitHeight
        Row {
            id: contentRow
            anchors.centerIn: parent
            spacing: 8
            Spinner {
                visible: control.busyIndicator
                size: 16
                color: control.shownText
                anchors.verticalCenter: parent.verticalCenter
            }
            Icon {
                visible: control.glyph !== "" && !control.busyIndicator
                glyph: control.glyph
                size: 18
                color: control.shownText
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: control.text
                font.family: QuillmarkTheme.fontFamily
                font.pixelSize: control.kind === "text" ? 14 : QuillmarkTheme.buttonTextSize
                font.weight: Font.Bold
                color: control.shownText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    background: Rectangle {
        radius: control.kind === "text" ? QuillmarkTheme.textButtonRadius : QuillmarkTheme.buttonRadius
        color: control.kind === "filled"
               ? (control.enabled ? control.fillColor : QuillmarkTheme.disabledFill)
               : (control.down ? QuillmarkTheme.splash : control.hovered ? QuillmarkTheme.highlight : "transparent")
        border.width: control.kind === "outlined" ? 1 : 0
        border.color: QuillmarkTheme.outline
        opacity: control.kind === "filled" && control.down ? 0.85 : 1
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.color: QuillmarkTheme.focusRing
            border.width: 2
            visible: control.visualFocus
        }
    }
}
