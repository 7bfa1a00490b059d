import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Controls.impl
import Lunvo

// One row of a settings list: optional leading element, title, optional subtitle, optional
// trailing element; a tap emits `tapped`. The typed rows (switch, input, choice, radio, open)
// are this row with a behaviour; the row keeps no value of its own.
ItemDelegate {
    id: row
    property string title: ""
    property string subtitle: ""
    property string leadingIcon: ""
    property Component leading: null
    property Component trailing: null
    // Rows with nothing to do on a tap show no tap effect.
    property bool tappable: true
    signal tapped()

    implicitWidth: 390
    implicitHeight: Math.max(56, content.implicitHeight + 16)
    leftPadding: 16
    rightPadding: 16
    hoverEnabled: tappable
    down: tappable && pressed
    Material.foreground: Theme.onSurface
    onClicked: if (tappable) row.tapped()

    // The thin divider between two neighbours of a section.
    Rectangle {
        visible: row.parent !== null && row.parent.kitSectionRows === true && row.y > 0
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: 1
        color: Theme.outlineVariant
        opacity: 0.6
    }

    contentItem: RowLayout {
        id: content
        spacing: 16
        Loader {
            Layout.alignment: Qt.AlignVCenter
            active: row.leading !== null || row.leadingIcon !== ""
            visible: active
            sourceComponent: row.leading !== null ? row.leading : iconComponent
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            Label {
                objectName: "rowTitle"
                Layout.fillWidth: true
                text: row.title
                // Set, not natural: a mirrored (right-to-left) layout then flips it, so a Latin
                // title such as "DNS" lines up with the others on the right.
                horizontalAlignment: Text.AlignLeft
                font.pixelSize: 16
                color: Theme.onSurface
                elide: Text.ElideRight
            }
            Label {
                objectName: "rowSubtitle"
                Layout.fillWidth: true
                visible: row.subtitle !== ""
                text: row.subtitle
                horizontalAlignment: Text.AlignLeft
                font.pixelSize: 14
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
        }
        Loader {
            Layout.alignment: Qt.AlignVCenter
            active: row.trailing !== null
            visible: active
            sourceComponent: row.trailing
        }
    }

    Component {
        id: iconComponent
        IconImage {
            color: Theme.onSurfaceVariant
            width: 24
            height: 24
            sourceSize: Qt.size(24, 24)
            source: row.leadingIcon !== "" ? "qrc:/lunvo/icons/kit_" + row.leadingIcon + ".svg" : ""
        }
    }
}
