import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The dashboard's power control. Its state and tap live in the model; this draws them: the
// rings, the gradient button with its pulse while running, the label and the run time.
Item {
    id: control
    property var model
    readonly property bool shown: model !== null && model !== undefined && model.shown
    readonly property string phase: shown ? model.phase : "hidden"
    // The theme hands out colour names; as colours their channels can be read.
    readonly property color primaryColor: Theme.primary
    readonly property color onSurfaceColor: Theme.onSurface
    readonly property bool greenLook: phase === "running" || phase === "starting"
    readonly property color buttonColor: phase === "disabled" ? Qt.rgba(onSurfaceColor.r, onSurfaceColor.g, onSurfaceColor.b, 0.25)
                                       : greenLook ? "#4CAF50" : Theme.primary
    readonly property color secondColor: phase === "disabled" ? Qt.rgba(onSurfaceColor.r, onSurfaceColor.g, onSurfaceColor.b, 0.20)
                                       : greenLook ? "#388E3C" : Qt.rgba(primaryColor.r, primaryColor.g, primaryColor.b, 0.85)
    readonly property color labelColor: phase === "disabled" ? Qt.rgba(onSurfaceColor.r, onSurfaceColor.g, onSurfaceColor.b, 0.38)
                                      : greenLook ? "#43A047" : Theme.onSurfaceVariant
    objectName: "startButton"
    implicitWidth: shown ? 180 : 0
    implicitHeight: shown ? column.implicitHeight : 0
    visible: shown

    Column {
        id: column
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 0
        Item {
            id: tapArea
            width: 180
            height: 180
            property real pulse: 0
            NumberAnimation on pulse { from: 0; to: 1; duration: 2000; loops: Animation.Infinite; running: control.shown }
            Rectangle {
                visible: control.phase === "running"
                anchors.centerIn: parent
                width: 120 + 60 * tapArea.pulse; height: width; radius: width / 2
                color: control.buttonColor
                opacity: 0.18 * (1 - tapArea.pulse)
            }
            Rectangle { anchors.centerIn: parent; width: 156; height: 156; radius: 78; color: control.buttonColor; opacity: 0.10 }
            Rectangle { anchors.centerIn: parent; width: 134; height: 134; radius: 67; color: control.buttonColor; opacity: 0.18 }
            Rectangle {
                objectName: "startButtonFace"
                anchors.centerIn: parent
                width: 112; height: 112; radius: 56
                gradient: Gradient {
                    orientation: Gradient.Vertical
                    GradientStop { position: 0; color: control.buttonColor }
                    GradientStop { position: 1; color: control.secondColor }
                }
                // The power icon: an open ring with a bar through its gap.
                Canvas {
                    anchors.centerIn: parent
                    width: 52; height: 52
                    onPaint: {
                        var ctx = getContext("2d")
                        ctx.reset()
                        ctx.strokeStyle = "white"
                        ctx.lineWidth = 5
                        ctx.lineCap = "round"
                        ctx.beginPath()
                        ctx.arc(26, 28, 18, -Math.PI / 2 + 0.7, 3 * Math.PI / 2 - 0.7)
                        ctx.stroke()
                        ctx.beginPath()
                        ctx.moveTo(26, 5)
                        ctx.lineTo(26, 26)
                        ctx.stroke()
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: control.shown && control.model.enabled
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: control.model.tap()
                }
            }
        }
        Item { width: 1; height: 12 }
        Label {
            objectName: "startButtonLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: control.shown ? (Tr.revision, Tr.text(control.model.labelKey)) : ""
            color: control.labelColor
            font.pixelSize: 16
            font.weight: Font.Bold
        }
        Item { width: 1; height: 2 }
        Label {
            objectName: "startButtonTime"
            anchors.horizontalCenter: parent.horizontalCenter
            text: control.shown ? control.model.runTimeText : ""
            color: Theme.onSurfaceVariant
            font.pixelSize: 12
            font.letterSpacing: 1.0
        }
    }
}
