// Direct Transfer: the sessions running, their items, and the completed sessions.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import CustomWindow 1.0

CustomWindow {
    id: win
    title: tr.tr_label("DIRECT_TRANSFER_WINDOW_TITLE", [APP_NAME])
    width: 640
    height: 520
    minimumWidth: 600
    minimumHeight: 480
    color: uiBackground

    property string engineUid: ""
    signal setEngine(var uid)
    onSetEngine: engineUid = uid
    readonly property var active: typeof ActiveSessionModel !== "undefined" ? ActiveSessionModel : null
    readonly property var completed: typeof CompletedSessionModel !== "undefined" ? CompletedSessionModel : null
    readonly property var items: typeof DirectTransferModel !== "undefined" ? DirectTransferModel : null
    readonly property bool hasApi: typeof api !== "undefined" && api !== null

    Tr { id: tr }
    Style { id: style }
    Shortcut { sequence: "Ctrl+W"; onActivated: application.close_direct_transfer_window() }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: style.margin
        spacing: style.spacing
        TabBar {
            id: tabs
            Layout.fillWidth: true
            TabButton { text: tr.tr_label("DIRECT_TRANSFER_ACTIVE"); focusPolicy: Qt.StrongFocus }
            TabButton { text: tr.tr_label("DIRECT_TRANSFER_COMPLETED"); focusPolicy: Qt.StrongFocus }
        }
        StackLayout {
            currentIndex: tabs.currentIndex
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: activeList
                clip: true
                spacing: style.spacing
                model: win.active
                activeFocusOnTab: true
                delegate: Frame {
                    width: activeList.width
                    visible: !shadow
                    height: shadow ? 0 : implicitHeight
                    RowLayout {
                        anchors.fill: parent
                        ColumnLayout {
                            Layout.fillWidth: true
                            Label { text: description + " " + progress; textFormat: Text.PlainText; font.bold: true; elide: Text.ElideRight; Layout.fillWidth: true }
                            Label { text: remote_path; textFormat: Text.PlainText; color: secondaryText; elide: Text.ElideMiddle; Layout.fillWidth: true }
                            Label { text: created_on; textFormat: Text.PlainText; color: secondaryText; font.pointSize: style.small }
                        }
                        Button {
                            text: status === "PAUSED" ? tr.tr_label("RESUME") : tr.tr_label("SUSPEND")
                            onClicked: status === "PAUSED" ? api.resume_session(engine, uid) : api.pause_session(engine, uid)
                        }
                        Button {
                            text: tr.tr_label("CANCEL")
                            onClicked: application.confirm_cancel_session(engine, uid, remote_path, total - uploaded)
                        }
                    }
                }
                Label {
                    anchors.centerIn: parent
                    visible: !win.active || win.active.count_no_shadow === 0
                    text: tr.tr_label("NO_ACTIVE_SESSION")
                    color: secondaryText
                }
            }
            ListView {
                id: completedList
                clip: true
                spacing: style.spacing
                model: win.completed
                activeFocusOnTab: true
                delegate: Frame {
                    width: completedList.width
                    RowLayout {
                        anchors.fill: parent
                        ColumnLayout {
                            Layout.fillWidth: true
                            Label { text: description + " " + progress; textFormat: Text.PlainText; font.bold: true; elide: Text.ElideRight; Layout.fillWidth: true }
                            Label { text: completed_on; textFormat: Text.PlainText; color: secondaryText; font.pointSize: style.small }
                        }
                        BusyIndicator { visible: csv_path === "async_gen"; running: visible }
                        Button {
                            visible: csv_path !== "async_gen"
                            text: csv_path === "" ? tr.tr_label("EXPORT_CSV") : tr.tr_label("OPEN_CSV")
                            onClicked: csv_path === "" ? api.generate_csv(uid, engine) : api.open_in_explorer(csv_path)
                        }
                    }
                }
                Label {
                    anchors.centerIn: parent
                    visible: !win.completed || win.completed.count === 0
                    text: tr.tr_label("NO_COMPLETED_SESSION")
                    color: secondaryText
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                text: tr.tr_label("NEW_TRANSFER")
                enabled: win.hasApi && win.engineUid !== ""
                onClicked: api.open_server_folders(win.engineUid)
            }
            Item { Layout.fillWidth: true }
            Button { text: tr.tr_label("CLOSE"); onClicked: application.close_direct_transfer_window() }
        }
    }
}
