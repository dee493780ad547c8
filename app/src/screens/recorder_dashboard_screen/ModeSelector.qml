import QtQuick
import QtQuick.Controls.Basic as T

// A rounded bar of segments, by default "Mic Only" and "Mic + App Audio". Always usable;
// pressing a segment (also the selected one) reports its mode.
Rectangle {
    id: selector
    // "micOnly" or "micPlusAppAudio"
    property string mode: "micOnly"
    property var segments: [{ mode: "micOnly", label: "Mic Only" }, { mode: "micPlusAppAudio", label: "Mic + App Audio" }]
    signal chosen(string mode)

    implicitWidth: segmentRow.implicitWidth + 8
    implicitHeight: 44
    radius: height / 2
    color: QuillmarkTheme.alpha("#FFFFFF", 0.04)
    border.color: QuillmarkTheme.alpha("#FFFFFF", 0.10)
    border.width: 1

    Row {
        id: segmentRow
        anchors.centerIn: parent
        spacing: 4
        Repeater {
            model: selector.segments
            delegate: T.AbstractButton {
                id: segment
                required property var modelData
                readonly property bool selected: selector.mode === modelData.mode
                objectName: "mode_" + modelData.mode
                text: modelData.label
                focusPolicy: Qt.StrongFocus
                Accessible.name: text
                Accessible.role: Accessible.Button
                Accessible.checked: selected
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                // As wide as its bold (chosen) text, so that choosing does not shift the bar.
                implicitWidth: Math.ceil(boldWidth.advanceWidth) + 36
                implicitHeight: 36
                TextMetrics {
                    id: boldWidth
                    text: segment.text
                    font.family: QuillmarkTheme.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.Bold
                }
                onClicked: selector.chosen(modelData.mode)
                background: Rectangle {
                    radius: height / 2
                    color: segment.selected ? QuillmarkTheme.alpha("#D0B06A", 0.16) : "transparent"
                    border.color: QuillmarkTheme.focusRing
                    border.width: segment.visualFocus ? 2 : 0
                    Behavior on color { ColorAnimation { duration: 160 } }
                }
                contentItem: Text {
                    id: label
                    text: segment.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.family: QuillmarkTheme.fontFamily
                    font.pixelSize: 14
                    font.weight: segment.selected ? Font.Bold : Font.Medium
                    color: segment.selected ? QuillmarkTheme.mainText : QuillmarkTheme.mutedText
                    Behavior on color { ColorAnimation { duration: 160 } }
                }
            }
        }
    }
}
