import QtQuick

// A wrapped label limited to one line, without an elide: its second line silently goes.
Item {
    Text { x: 20; y: 20; width: 80; wrapMode: Text.Wrap; maximumLineCount: 1; text: "Automatically check for updates" }
}
