import QtQuick
import QtQuick.Controls
import Lunvo

// A titled group of rows: the header only when a title is given and some row is visible,
// then the rows with a thin divider between each two neighbours (none before the first or
// after the last).
Column {
    id: section
    property string title: ""
    default property alias rows: rowsColumn.data
    readonly property bool hasRows: rowsColumn.visibleChildren.length > 0
    width: parent ? parent.width : 390

    ListHeader {
        objectName: "sectionHeader"
        width: section.width
        title: section.title
        visible: section.title !== "" && section.hasRows
    }
    Column {
        id: rowsColumn
        // Tells the rows they sit in a section, so they draw the divider above them.
        property bool kitSectionRows: true
        width: section.width
        onChildrenChanged: {
            for (var i = 0; i < children.length; ++i)
                children[i].width = Qt.binding(function () { return rowsColumn.width })
        }
    }
}
