// The settings: five sections, reached by tabs or the keyboard (Ctrl+Tab, Ctrl+1…5).
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import CustomWindow 1.0

CustomWindow {
    id: win
    title: tr.tr_label("SETTINGS_WINDOW_TITLE") + " - " + APP_NAME
    width: 680
    height: 600
    minimumWidth: 640
    minimumHeight: 580
    color: uiBackground

    // Emitted by the application: 0 Features, 1 Accounts, 2 Sync, 3 Advanced, 4 About.
    signal setSection(var section)
    onSetSection: {
        tabs.currentIndex = section
        focusSection()
    }
    onVisibleChanged: if (visible) focusSection()

    // The keyboard starts on the section's first field, or on its tab.
    function focusSection() {
        if (tabs.currentIndex === 1)
            accounts.focusFirst()
        else
            tabs.currentItem.forceActiveFocus()
    }

    // From the UI API: a result of binding or a setting; type "error" or "success".
    function setMessage(key, type) {
        accounts.showMessage(key, type)
        advanced.showMessage(key, type)
    }

    Tr { id: tr }
    Style { id: style }

    Shortcut { sequence: "Ctrl+Tab"; onActivated: { tabs.currentIndex = (tabs.currentIndex + 1) % tabs.count; focusSection() } }
    Shortcut { sequence: "Ctrl+Shift+Tab"; onActivated: { tabs.currentIndex = (tabs.currentIndex + tabs.count - 1) % tabs.count; focusSection() } }
    Shortcut { sequence: "Ctrl+1"; onActivated: tabs.currentIndex = 0 }
    Shortcut { sequence: "Ctrl+2"; onActivated: tabs.currentIndex = 1 }
    Shortcut { sequence: "Ctrl+3"; onActivated: tabs.currentIndex = 2 }
    Shortcut { sequence: "Ctrl+4"; onActivated: tabs.currentIndex = 3 }
    Shortcut { sequence: "Ctrl+5"; onActivated: tabs.currentIndex = 4 }
    Shortcut { sequence: "Ctrl+W"; onActivated: win.close() }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: tabs
            Layout.fillWidth: true
            font.pointSize: style.base
            Repeater {
                model: ["FEATURES", "ACCOUNTS", "SYNC", "ADVANCED", "ABOUT"]
                TabButton {
                    text: tr.tr_label(modelData)
                    focusPolicy: Qt.StrongFocus
                }
            }
        }

        StackLayout {
            currentIndex: tabs.currentIndex
            Layout.fillWidth: true
            Layout.fillHeight: true

            SettingsFeatures {}
            SettingsAccounts { id: accounts }
            SettingsSync {}
            SettingsAdvanced { id: advanced }
            SettingsAbout {}
        }
    }
}
