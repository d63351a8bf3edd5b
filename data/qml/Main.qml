// The four windows of the tray application. Each is found by its object name.
import QtQuick 2.15
import QtQuick.Window 2.15

Item {
    id: root

    SystrayWindowView {
        objectName: "systrayWindow"
    }
    SettingsWindowView {
        objectName: "settingsWindow"
    }
    ConflictsWindowView {
        objectName: "conflictsWindow"
    }
    DirectTransferWindowView {
        objectName: "directTransferWindow"
    }
}
