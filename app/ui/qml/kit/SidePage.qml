import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// A titled sub-page. On the narrow window (`viewWidth` up to 600) a full-window page with a
// back button; when opened from a row (`origin` set), it grows out of the row's rectangle in
// 300 ms, invisible for the first 20 % of the time and fading in over the next 20 %. Wider,
// a side sheet `pageWidth` wide (300 when 0) over a 38 % barrier, with a close button unless
// `isScaffold`. `page` is the content's component; `show()` opens, `finish()` closes,
// `done()` follows the close. It leaves the window's own header (`headerHeight` of the
// window, when it has one) uncovered and usable: pin, minimise and close stay at hand.
Popup {
    id: side
    property string title: ""
    property Component page: null
    property int pageWidth: 0
    property bool isBlur: true
    property bool isScaffold: false
    property rect origin: Qt.rect(0, 0, 0, 0)
    property real viewWidth: parent ? parent.width : 390
    readonly property bool fullWindow: Kit.viewMode(viewWidth) === "mobile"
    readonly property bool grows: fullWindow && origin.width > 0
    property bool destroyOnDone: false
    property real progress: 0
    readonly property alias frame: frame
    signal done()

    function show() { open() }
    function finish() { close() }

    // The height of the window's header, left uncovered above the page.
    property real headerInset: ApplicationWindow.window && ApplicationWindow.window.headerHeight !== undefined
                            ? ApplicationWindow.window.headerHeight : 0

    objectName: "sidePage"
    parent: Overlay.overlay
    x: 0
    y: headerInset
    width: parent ? parent.width : 390
    height: parent ? parent.height - headerInset : 844
    padding: 0
    // It covers all of the window below the header, so nothing beneath takes a press anyway;
    // not modal, so the header above it does.
    modal: false
    focus: true
    dim: false
    closePolicy: Popup.CloseOnEscape
    background: null
    enter: Transition { NumberAnimation { property: "progress"; from: 0; to: 1; duration: 300; easing.type: Easing.InOutCubic } }
    exit: Transition { NumberAnimation { property: "progress"; from: 1; to: 0; duration: side.fullWindow ? 300 : 200; easing.type: Easing.InOutCubic } }
    onClosed: { side.done(); if (destroyOnDone) side.destroy() }

    contentItem: Item {
        id: area
        Rectangle {
            anchors.fill: parent
            visible: !side.fullWindow
            color: "#000000"
            opacity: 0.38 * side.progress
            MouseArea { anchors.fill: parent; onClicked: side.finish() }
        }
        Rectangle {
            id: surface
            readonly property real w: side.fullWindow ? area.width : Math.min(side.pageWidth > 0 ? side.pageWidth : 300, area.width)
            color: Theme.surface
            clip: true
            x: side.grows ? side.origin.x * (1 - side.progress)
               : side.fullWindow ? area.width * (1 - side.progress) : area.width - w * side.progress
            y: side.grows ? side.origin.y * (1 - side.progress) : 0
            width: side.grows ? side.origin.width + (area.width - side.origin.width) * side.progress : w
            height: side.grows ? side.origin.height + (area.height - side.origin.height) * side.progress : area.height
            MouseArea { anchors.fill: parent }
            PageFrame {
                id: frame
                width: surface.w
                height: area.height
                title: side.title
                opacity: side.grows ? Math.max(0, Math.min(1, (side.progress - 0.2) / 0.2)) : 1
                canGoBack: side.fullWindow || side.isScaffold
                onBackRequested: side.finish()
                actions: side.fullWindow || side.isScaffold ? [] : [closeButton]
                Loader {
                    anchors.fill: parent
                    sourceComponent: side.page
                }
            }
            IconButton {
                id: closeButton
                objectName: "sidePageClose"
                // Only in the side sheet's bar; elsewhere it would lie over the page.
                visible: !(side.fullWindow || side.isScaffold)
                size: 56
                iconName: "close"
                onClicked: side.finish()
            }
        }
    }
}
