import QtQuick

// The quit guard's names as the dashboard uses them; counts the answers "stop and quit".
QtObject {
    property bool quitting: false
    property int stopAndQuitCalls: 0
    signal confirmationRequested()
    function stopAndQuit() { stopAndQuitCalls += 1 }
}
