import QtQuick
import Lunvo

// A settings page's frame: inside a side page or any other page frame, the page hands its
// `pageActions` (the reset button) to that frame and shows only its content; standing alone,
// it draws its own frame titled `title`.
Item {
    id: page
    property string title: ""
    property list<Item> pageActions
    default property alias content: holder.data
    property Item outerFrame: null
    property bool placed: false

    // A stack or a loader sizes the page; the binding serves any other parent.
    width: parent ? parent.width : 390
    height: parent ? parent.height : 844
    Component.onCompleted: {
        for (var p = page.parent; p; p = p.parent) {
            if (p.objectName === "pageFrame") { outerFrame = p; break }
        }
        if (outerFrame) {
            holder.parent = page
            outerFrame.pageActions = page.pageActions
        }
        placed = true
    }

    PageFrame {
        id: own
        anchors.fill: parent
        visible: page.placed && page.outerFrame === null
        title: page.title
        pageActions: page.placed && page.outerFrame === null ? page.pageActions : []
        Item { id: holder; anchors.fill: parent }
    }
}
