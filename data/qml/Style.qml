// Sizes shared by the windows, from the base font size the application computed.
import QtQuick 2.15

QtObject {
    readonly property real base: typeof point_size !== "undefined" ? point_size : 12
    readonly property real small: base * 0.85
    readonly property real title: base * 1.35
    readonly property int margin: 14
    readonly property int spacing: 8
}
