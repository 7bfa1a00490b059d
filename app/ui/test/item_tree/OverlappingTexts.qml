import QtQuick

// Two labels laid at the same place.
Item {
    Text { x: 20; y: 20; text: "Check for updates" }
    Text { x: 40; y: 24; text: "Project" }
}
