import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// A short panel over the page. On the narrow window (`viewWidth` up to 600) a bottom sheet
// with a drag handle and no title; wider, a side sheet sliding in from the right, at most
// `sheetWidth` wide (320 by default), with the title and a close button. Barrier black at
// 54 %; a tap on it closes the sheet with a null result. Opens in 300 ms, closes in 200 ms.
// `show()` opens it, `finish(result)` closes it with a result; `done(result)` follows. Like a
// side page it leaves the window's header (`headerHeight` of the window) uncovered and usable.
Popup {
    id: sheet
    property string title: ""
    property int sheetWidth: 320
    property real viewWidth: parent ? parent.width : 390
    readonly property bool bottom: Kit.viewMode(viewWidth) === "mobile"
    property bool destroyOnDone: false
    default property alias content: body.data
    property var result: null
    property real progress: 0
    signal done(var result)

    function show() { result = null; open() }
    function finish(value) { result = value; close() }

    property real headerInset: ApplicationWindow.window && ApplicationWindow.window.headerHeight !== undefined
                            ? ApplicationWindow.window.headerHeight : 0

    objectName: "sheet"
    parent: Overlay.overlay
    x: 0
    y: headerInset
    width: parent ? parent.width : 390
    height: parent ? parent.height - headerInset : 844
    padding: 0
    // The barrier takes every press below the header; not modal, so the header takes its own.
    modal: false
    focus: true
    dim: false
    closePolicy: Popup.CloseOnEscape
    background: null

    enter: Transition { NumberAnimation { property: "progress"; from: 0; to: 1; duration: 300; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0, 1, 1, 1] } }
    exit: Transition { NumberAnimation { property: "progress"; from: 1; to: 0; duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0, 1, 1, 1] } }
    onClosed: { sheet.done(result); if (destroyOnDone) sheet.destroy() }

    contentItem: Item {
        Rectangle {
            objectName: "sheetBarrier"
            anchors.fill: parent
            color: "#000000"
            opacity: 0.54 * sheet.progress
            MouseArea { anchors.fill: parent; onClicked: sheet.finish(null) }
        }
        Rectangle {
            id: panel
            objectName: "sheetPanel"
            color: sheet.bottom ? Theme.surfaceContainerLow : Theme.surface
            radius: sheet.bottom ? 28 : 0
            width: sheet.bottom ? parent.width : Math.min(sheet.sheetWidth, parent.width)
            height: sheet.bottom ? Math.min(parent.height * 0.9, column.implicitHeight + 28) : parent.height
            x: sheet.bottom ? 0 : parent.width - width * sheet.progress
            y: sheet.bottom ? parent.height - height * sheet.progress + 28 * (1 - sheet.progress) : 0
            MouseArea { anchors.fill: parent }  // taps on the panel do not reach the barrier
            Column {
                id: column
                width: parent.width
                Item {
                    visible: sheet.bottom
                    width: parent.width
                    height: 22
                    Rectangle {
                        objectName: "dragHandle"
                        anchors.centerIn: parent
                        width: 32
                        height: 4
                        radius: 2
                        color: Kit.alpha(Theme.onSurfaceVariant, 0.4)
                    }
                }
                Item {
                    visible: !sheet.bottom
                    width: parent.width
                    height: 56
                    Label {
                        objectName: "sheetTitle"
                        anchors.left: parent.left
                        anchors.leftMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: sheet.title
                        font.pixelSize: 22
                        color: Theme.onSurface
                    }
                    IconButton {
                        objectName: "sheetClose"
                        anchors.right: parent.right
                        size: 56
                        iconName: "close"
                        onClicked: sheet.finish(null)
                    }
                }
                Item {
                    id: body
                    width: parent.width
                    implicitHeight: childrenRect.height
                    height: sheet.bottom ? implicitHeight : panel.height - 56
                }
            }
        }
    }
}
