import QtQuick
import Lunvo

// The account forms' background: a diagonal gradient from the theme's primary colour to its
// secondary colour.
Rectangle {
    anchors.fill: parent
    gradient: Gradient {
        orientation: Gradient.Vertical
        GradientStop { position: 0.0; color: Theme.primary }
        GradientStop { position: 1.0; color: Theme.secondary }
    }
}
