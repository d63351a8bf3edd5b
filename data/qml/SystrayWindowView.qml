// The window next to the tray icon: status, account, recent files, transfers, update line.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import SystrayWindow 1.0

SystrayWindow {
    id: win
    title: APP_NAME
    width: 380
    height: 520
    color: lightTheme

    property string syncState: ""
    property string errorState: ""
    property string updateState: ""
    property string availableVersion: ""
    property int updatePercent: -1
    readonly property var engines: typeof EngineModel !== "undefined" ? EngineModel : null
    readonly property var files: typeof FileModel !== "undefined" ? FileModel : null
    readonly property var transfers: typeof TransferModel !== "undefined" ? TransferModel : null
    readonly property bool hasApi: typeof api !== "undefined" && api !== null
    readonly property string currentUid: engines && engines.count > 0 ? engines.get(Math.max(0, accountBox.currentIndex), "uid") : ""

    signal appUpdate(var version)
    signal getLastFiles(var uid)
    // Emitted by the application: (sync state, error state, update state).
    signal setStatus(var sync, var error, var update)
    onSetStatus: { syncState = sync; errorState = error; updateState = update }

    function updateAvailable() {
        if (hasApi) {
            updateState = api.get_update_status()
            availableVersion = api.get_update_version()
        }
    }
    function updateProgress(percent) { updatePercent = percent }

    // The notifications of the account shown and those of no account, for the tray.
    property var notifications: []
    function refreshNotifications() {
        var list = []
        if (hasApi) {
            var all = JSON.parse(api.get_notifications(currentUid))
            for (var i = 0; i < all.length; ++i)
                if (all[i].systray) list.push(all[i])
        }
        notifications = list
    }
    onCurrentUidChanged: refreshNotifications()
    onVisibleChanged: if (visible) refreshNotifications()
    Component.onCompleted: refreshNotifications()
    Connections {
        target: win.hasApi ? api : null
        function onNotificationsChanged() { win.refreshNotifications() }
    }

    Tr { id: tr }
    Style { id: style }
    Shortcut { sequence: "Escape"; onActivated: application.hide_systray() }

    Rectangle {
        anchors.fill: parent
        border.color: grayBorder
        color: "transparent"
        z: 10
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 1
        spacing: 0

        // Header: account and status.
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: header.implicitHeight + style.margin * 2
            color: uiBackground
            ColumnLayout {
                id: header
                anchors.fill: parent
                anchors.margins: style.margin
                spacing: style.spacing / 2
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        text: APP_NAME
                        font.bold: true
                        font.pointSize: style.title
                        Layout.fillWidth: true
                    }
                    ComboBox {
                        id: accountBox
                        visible: win.engines && win.engines.count > 1
                        model: win.engines
                        textRole: "remote_user"
                        Layout.maximumWidth: 160
                        onActivated: win.getLastFiles(win.currentUid)
                        Accessible.name: tr.tr_label("SELECT_ACCOUNT")
                    }
                }
                Label {
                    id: statusLine
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    color: win.errorState !== "" ? errorContent : secondaryText
                    text: {
                        if (!win.engines || win.engines.count === 0) return tr.tr_label("NO_ACCOUNT_STATUS")
                        if (win.errorState === "auth_expired") return tr.tr_label("AUTH_EXPIRED")
                        if (win.errorState === "conflicted") return tr.tr_label("CONFLICTS_SYSTRAY")
                        if (win.errorState === "error") return tr.tr_label("ERRORS_SYSTRAY")
                        if (win.syncState === "restart") return tr.tr_label("RESTART_NEEDED")
                        if (win.syncState === "suspended") return tr.tr_label("SYNCHRONIZATION_PAUSED")
                        if (win.syncState === "syncing") return tr.tr_label("SYNCHRONIZATION_ITEMS_LEFT")
                        return tr.tr_label("SYNCHRONIZATION_COMPLETED")
                    }
                }
                Button {
                    visible: win.errorState === "auth_expired" || win.errorState === "conflicted" || win.errorState === "error"
                    text: win.errorState === "auth_expired" ? tr.tr_label("SIGN_IN_AGAIN") : tr.tr_label("RESOLVE")
                    onClicked: win.errorState === "auth_expired" ? application.show_settings("Accounts")
                                                                : application.show_conflicts_resolution(win.currentUid)
                }
            }
        }

        // Notifications: a click runs the notification's action, Close discards it.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: style.margin
            Layout.rightMargin: style.margin
            Layout.topMargin: style.spacing
            spacing: style.spacing / 2
            visible: win.notifications.length > 0
            Repeater {
                model: win.notifications
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: note.implicitHeight + style.spacing * 2
                    color: uiBackground
                    border.color: modelData.level === "danger" ? errorContent
                                  : modelData.level === "warning" ? warningContent : grayBorder
                    Accessible.name: modelData.title
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: api.trigger_notification(modelData.uid)
                    }
                    RowLayout {
                        id: note
                        anchors.fill: parent
                        anchors.margins: style.spacing
                        spacing: style.spacing
                        Rectangle {
                            Layout.fillHeight: true
                            Layout.preferredWidth: 4
                            color: modelData.level === "danger" ? errorContent
                                   : modelData.level === "warning" ? warningContent : primaryBg
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: modelData.title
                                textFormat: Text.PlainText
                                font.bold: true
                                wrapMode: Text.Wrap
                            }
                            Label {
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: modelData.description
                                textFormat: Text.PlainText
                                color: secondaryText
                                font.pointSize: style.small
                                wrapMode: Text.Wrap
                            }
                        }
                        Button {
                            Layout.alignment: Qt.AlignTop
                            visible: modelData.discardable
                            text: tr.tr_label("CLOSE")
                            onClicked: api.discard_notification(modelData.uid)
                        }
                    }
                }
            }
        }

        // Transfers in progress.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: style.margin
            visible: win.transfers && win.transfers.count > 0
            Repeater {
                model: win.transfers
                ColumnLayout {
                    Layout.fillWidth: true
                    Label { text: name; textFormat: Text.PlainText; elide: Text.ElideMiddle; Layout.fillWidth: true }
                    ProgressBar { from: 0; to: 100; value: progress; Layout.fillWidth: true }
                    Label { text: progress_metrics; textFormat: Text.PlainText; color: secondaryText; font.pointSize: style.small }
                }
            }
        }

        // Recent files.
        Label {
            Layout.leftMargin: style.margin
            Layout.topMargin: style.spacing
            text: tr.tr_label("RECENTLY_UPDATED")
            font.bold: true
        }
        ListView {
            id: recent
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: style.margin
            Layout.rightMargin: style.margin
            clip: true
            model: win.files
            keyNavigationEnabled: true
            activeFocusOnTab: true
            highlight: Rectangle { color: uiBackground; border.color: recent.activeFocus ? primaryBg : "transparent" }
            delegate: ItemDelegate {
                width: recent.width
                contentItem: ColumnLayout {
                    Label { text: name; textFormat: Text.PlainText; elide: Text.ElideMiddle; Layout.fillWidth: true }
                    Label {
                        text: (last_transfer === "upload" ? "↑ " : "↓ ") + last_sync_date + " " + size
                        textFormat: Text.PlainText
                        color: secondaryText
                        font.pointSize: style.small
                    }
                }
                onClicked: if (win.hasApi) api.open_local(win.currentUid, local_path)
            }
            Label {
                anchors.centerIn: parent
                visible: recent.count === 0
                text: tr.tr_label("NO_RECENT_FILES")
                color: secondaryText
            }
        }

        // Update line.
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: updateRow.implicitHeight + style.spacing * 2
            visible: win.updateState === "update_available" || win.updateState === "updating"
                     || win.updateState === "incompatible_server" || win.updateState === "wrong_channel"
            color: win.updateState === "incompatible_server" ? warningContent : primaryBg
            RowLayout {
                id: updateRow
                anchors.fill: parent
                anchors.margins: style.spacing
                Label {
                    Layout.fillWidth: true
                    color: primaryButtonText
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: win.updateState === "updating" ? tr.tr_label("UPDATING_VERSION", [win.availableVersion, win.updatePercent])
                                                         : tr.tr_label("UPDATE_AVAILABLE", [win.availableVersion])
                }
                Button {
                    visible: win.updateState === "update_available"
                    text: tr.tr_label("UPDATE")
                    onClicked: win.appUpdate(win.availableVersion)
                }
            }
        }

        // Actions.
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: actions.implicitHeight + style.spacing * 2
            color: uiBackground
            RowLayout {
                id: actions
                anchors.fill: parent
                anchors.margins: style.spacing
                Button {
                    text: tr.tr_label("DIRECT_TRANSFER")
                    visible: win.currentUid !== ""
                    onClicked: { application.hide_systray(); application.show_direct_transfer_window(win.currentUid) }
                }
                Item { Layout.fillWidth: true }
                Button {
                    text: tr.tr_label("SETTINGS")
                    onClicked: { application.hide_systray(); application.show_settings("Accounts") }
                }
                Button {
                    text: tr.tr_label("QUIT")
                    onClicked: application.exit_app()
                }
            }
        }
    }
}
