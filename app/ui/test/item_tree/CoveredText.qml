import QtQuick

// A card drawn over a label: the label is hidden, not overlapped.
Item {
    Text { x: 20; y: 20; text: "Check for updates" }
    Rectangle {
        x: 10; y: 10; width: 200; height: 40; color: "#fff8f6"
        Text { x: 30; y: 14; text: "Project" }
    }
}
