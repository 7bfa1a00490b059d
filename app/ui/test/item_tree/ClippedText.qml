import QtQuick

// A row too narrow for its label, clipping it.
Item {
    Item {
        objectName: "narrowRow"
        x: 20; y: 20; width: 60; height: 30
        clip: true
        Text { text: "Automatically check for updates" }
    }
}
