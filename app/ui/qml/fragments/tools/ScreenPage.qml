import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// A view opened from a tools row, by its path under the views' folder. On the narrow window it
// covers the window and slides in; wider, it is a side sheet `pageWidth` wide (300 when 0)
// over a 38 % barrier. The view's own frame gets the back button, which closes the page. It
// leaves the window's header (`headerHeight` of the window) uncovered and usable.
Popup {
    id: page
    property string screen: ""
    property string title: ""
    property int pageWidth: 0
    property real viewWidth: parent ? parent.width : 390
    readonly property bool fullWindow: Kit.viewMode(viewWidth) === "mobile"
    readonly property alias loader: loader
    property real progress: 0

    property real headerInset: ApplicationWindow.window && ApplicationWindow.window.headerHeight !== undefined
                            ? ApplicationWindow.window.headerHeight : 0

    objectName: "screenPage:" + screen
    parent: Overlay.overlay
    x: 0
    y: headerInset
    width: parent ? parent.width : 390
    height: parent ? parent.height - headerInset : 844
    padding: 0
    // It covers the window below the header; not modal, so the header takes its presses, and
    // it holds the keys (Escape closes it).
    modal: false
    focus: true
    dim: false
    closePolicy: Popup.CloseOnEscape
    background: null
    enter: Transition { NumberAnimation { property: "progress"; from: 0; to: 1; duration: 300; easing.type: Easing.InOutCubic } }
    exit: Transition { NumberAnimation { property: "progress"; from: 1; to: 0; duration: 200; easing.type: Easing.InOutCubic } }
    onClosed: page.destroy()

    // The frame of a view is the item named "pageFrame" nearest to its root.
    function findFrame(item) {
        if (!item) return null
        if (item.objectName === "pageFrame") return item
        for (var i = 0; i < item.children.length; ++i) {
            var found = findFrame(item.children[i])
            if (found) return found
        }
        return null
    }

    contentItem: Item {
        id: area
        Rectangle {
            anchors.fill: parent
            visible: !page.fullWindow
            color: "#000000"
            opacity: 0.38 * page.progress
            MouseArea { anchors.fill: parent; onClicked: page.close() }
        }
        Rectangle {
            id: surface
            readonly property real w: page.fullWindow ? area.width : Math.min(page.pageWidth > 0 ? page.pageWidth : 300, area.width)
            x: area.width - w * page.progress
            width: w
            height: area.height
            color: Theme.surface
            clip: true
            MouseArea { anchors.fill: parent }
            Loader {
                id: loader
                anchors.fill: parent
                source: page.screen !== "" ? Qt.resolvedUrl("../../" + page.screen + ".qml") : ""
                onLoaded: {
                    var frame = page.findFrame(item)
                    if (!frame) return
                    frame.canGoBack = true
                    frame.backRequested.connect(page.close)
                }
            }
            // A view this build does not have: its title and a way back all the same.
            PageFrame {
                anchors.fill: parent
                visible: loader.status === Loader.Error
                title: page.title
                canGoBack: true
                onBackRequested: page.close()
            }
        }
    }
}
