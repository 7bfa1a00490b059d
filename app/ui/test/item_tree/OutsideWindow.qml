import QtQuick

// A label placed below the window's bottom, with nothing to scroll it into view.
Item {
    Text { x: 20; y: parent.height + 10; text: "About" }
}
