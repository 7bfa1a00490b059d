import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lunvo

// The title of a section of rows, in the primary colour, with optional trailing actions.
Item {
    id: header
    property string title: ""
    default property alias actions: actionsRow.data
    implicitWidth: 390
    implicitHeight: 40
    Label {
        objectName: "headerTitle"
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        text: header.title
        font.pixelSize: 14
        font.weight: Font.Medium
        color: Theme.primary
    }
    Row {
        id: actionsRow
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
    }
}
