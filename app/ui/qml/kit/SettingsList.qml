import QtQuick
import QtQuick.Controls
import Lunvo

// The scrolling list of a settings page: sections (or rows) one under the other.
Flickable {
    id: list
    default property alias content: column.data
    contentWidth: width
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: CommonScrollBar {}
    Column {
        id: column
        width: list.width
        onChildrenChanged: {
            for (var i = 0; i < children.length; ++i)
                children[i].width = Qt.binding(function () { return column.width })
        }
    }
}
