import QtQuick

// A list taller than the window: its last rows can never be scrolled into view.
Item {
    ListView {
        objectName: "tallList"
        width: parent.width
        height: parent.height + 200
        model: 200
        delegate: Text { height: 30; text: "Row " + index }
    }
}
