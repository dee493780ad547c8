import QtQuick
import QtTest

// TestCase with the helpers the screen tests share.
TestCase {
    // True while `item` or anything inside it still waits to be laid out.
    function polishPending(item) {
        if (!item) return false
        if (isPolishScheduled(item)) return true
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i)
            if (polishPending(kids[i])) return true
        return false
    }
    // Waits until positioners and layouts under `item` have placed what the last change showed.
    function settle(item) {
        tryVerify(() => !polishPending(item), 5000, "layout never settled")
    }
}
