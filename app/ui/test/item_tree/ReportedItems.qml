import QtQuick

// Named items for the item report: one to click, one hidden by its parent, one below the
// window and a second item under a name already taken.
Item {
    Rectangle {
        objectName: "button"
        x: 30; y: 40; width: 100; height: 50
        property string phase: "stopped"
        Text { objectName: "label"; x: 10; y: 5; text: "Not connected" }
    }
    Item {
        visible: false
        Rectangle { objectName: "hidden"; width: 10; height: 10 }
    }
    Rectangle { objectName: "below"; y: parent.height + 10; width: 10; height: 10 }
    Rectangle { objectName: "button"; x: 300; y: 300; width: 5; height: 5 }
}
