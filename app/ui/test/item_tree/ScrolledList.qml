import QtQuick

// A list longer than its viewport, scrolled so that rows are cut at both edges.
Item {
    ListView {
        objectName: "rows"
        anchors.fill: parent
        clip: true
        model: 200
        contentY: 37
        delegate: Text { width: ListView.view.width; height: 30; text: "Row " + index }
    }
}
