import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The common dialog every value dialog is shown as: centred over the window, a black barrier
// at 38 % that dismisses it, 150 ms in and 75 ms out. `done(result)` fires once, after it has
// closed: with what `finish` gave, or null when it was dismissed.
Dialog {
    id: dialog
    property var answer: null
    property bool finished: false
    // Dialogs made on demand remove themselves once they have answered.
    property bool destroyOnDone: false
    signal done(var result)

    function finish(value) {
        answer = value
        finished = true
        close()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    topPadding: 16
    Material.background: Theme.surfaceContainerHigh
    // The style draws the dialog's shadow as a layer effect, which the software renderer
    // leaves out together with the surface under it: only the title's own strip would show.
    Material.elevation: 0
    Material.foreground: Theme.onSurface
    Material.accent: Theme.primary

    Overlay.modal: Rectangle { color: "#61000000" }

    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 75 } }

    onOpened: { answer = null; finished = false }
    onClosed: {
        dialog.done(finished ? answer : null)
        if (destroyOnDone) dialog.destroy()
    }
}
