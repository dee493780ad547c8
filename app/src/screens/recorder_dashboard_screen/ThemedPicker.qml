import QtQuick
import QtQuick.Controls.Basic as T

// A drop-down picker in the input style: dark fill, rounded outline (gold while focused), a
// muted hint while nothing is chosen. `entries` is a list of maps; `textRole` names the
// shown member; `currentId` (the "id" member) is the entry shown as chosen. Without entries it
// shows `emptyText`, also in its list, rather than opening empty.
T.ComboBox {
    id: control
    property var entries: []
    property string currentId: ""
    property string hint: ""
    property int entryTextSize: 14
    property string emptyText: ""
    readonly property bool empty: !entries || entries.length === 0
    // Whether the list is showing. Read this rather than `popup.visible`: reading `popup` builds
    // the list's popup, which the toolkit otherwise leaves until the list first opens.
    property bool listOpen: false
    signal picked(string id)

    function indexOfId(id) {
        if (!entries) return -1
        for (let i = 0; i < entries.length; ++i)
            if (entries[i].id === id) return i
        return -1
    }

    model: entries
    currentIndex: indexOfId(currentId)
    focusPolicy: Qt.StrongFocus
    Accessible.name: hint
    implicitHeight: 40
    onActivated: index => {
        picked(entries[index].id)
        // Keep showing the controller's choice, not the pressed entry.
        currentIndex = Qt.binding(() => indexOfId(currentId))
    }

    displayText: empty && emptyText !== "" ? emptyText : currentIndex < 0 ? hint : currentText
    contentItem: Text {
        leftPadding: 16
        rightPadding: 32
        text: control.displayText
        font.family: QuillmarkTheme.fontFamily
        font.pixelSize: control.entryTextSize
        color: control.currentIndex < 0 ? QuillmarkTheme.mutedText : QuillmarkTheme.mainText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: Icon {
        x: control.width - width - 10
        anchors.verticalCenter: parent.verticalCenter
        glyph: "\ue5c5"
        size: 20
        color: QuillmarkTheme.mutedText
    }
    background: Rectangle {
        radius: QuillmarkTheme.inputRadius
        color: QuillmarkTheme.inputFill
        border.width: control.visualFocus ? 2 : QuillmarkTheme.inputLineWidth
        border.color: control.activeFocus || control.listOpen ? QuillmarkTheme.inputFocused
                                                              : QuillmarkTheme.inputOutline
    }
    delegate: T.ItemDelegate {
        required property var modelData
        required property int index
        width: control.width
        highlighted: control.highlightedIndex === index
        contentItem: Text {
            text: modelData[control.textRole]
            font.family: QuillmarkTheme.fontFamily
            font.pixelSize: control.entryTextSize
            color: QuillmarkTheme.mainText
            elide: Text.ElideRight
            maximumLineCount: 1
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle { color: parent.highlighted ? QuillmarkTheme.splash : "transparent" }
    }
    popup: T.Popup {
        y: control.height + 4
        width: control.width
        implicitHeight: Math.min(contentItem.implicitHeight + 12, 320)
        padding: 6
        onVisibleChanged: control.listOpen = visible
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
            T.ScrollIndicator.vertical: T.ScrollIndicator {}
            footer: control.empty ? emptyLine : null
        }
        background: Rectangle {
            radius: 16
            color: QuillmarkTheme.panel
            border.color: QuillmarkTheme.divider
        }
    }
    Component {
        id: emptyLine
        Text {
            objectName: "pickerEmptyText"
            width: control.width - 12
            height: 36
            leftPadding: 10
            text: control.emptyText !== "" ? control.emptyText : control.hint
            font.family: QuillmarkTheme.fontFamily
            font.pixelSize: control.entryTextSize
            color: QuillmarkTheme.mutedText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
    }
}
