import QtQuick

// A label that elides on purpose, and a clipped folding section that hides its text whole.
Item {
    Text { x: 20; y: 20; width: 80; elide: Text.ElideRight; text: "Automatically check for updates" }
    Item {
        x: 20; y: 60; width: 200; height: 0
        clip: true
        Text { text: "Folded away" }
    }
}
