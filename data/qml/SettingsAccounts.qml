// The bound accounts, and a form to bind one by password or in the browser.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ScrollView {
    id: page
    clip: true
    Tr { id: tr }
    Style { id: style }
    // From the click until the API answers through setMessage.
    property bool waiting: false
    readonly property bool busy: waiting || (hasApi && api.busy)
    readonly property var engines: typeof EngineModel !== "undefined" ? EngineModel : null
    readonly property bool hasApi: typeof api !== "undefined" && api !== null

    function focusFirst() {
        if (serverUrl.text === "")
            serverUrl.forceActiveFocus()
        else if (username.text === "")
            username.forceActiveFocus()
        else
            password.forceActiveFocus()
    }

    function showMessage(key, type) {
        waiting = false
        message.kind = type
        message.text = tr.tr_label(key)
        if (type === "success") {
            username.text = ""
            password.text = ""
        }
    }

    ColumnLayout {
        width: page.availableWidth
        spacing: style.spacing

        Label {
            Layout.fillWidth: true
            Layout.topMargin: style.margin
            Layout.leftMargin: style.margin
            text: tr.tr_label("ACCOUNTS_BOUND")
            font.bold: true
            font.pointSize: style.title
        }
        Label {
            Layout.leftMargin: style.margin
            visible: !page.engines || page.engines.count === 0
            text: tr.tr_label("NO_ACCOUNT")
            color: secondaryText
        }
        Repeater {
            model: page.engines
            Frame {
                Layout.fillWidth: true
                Layout.leftMargin: style.margin
                Layout.rightMargin: style.margin
                RowLayout {
                    anchors.fill: parent
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label { text: remote_user; textFormat: Text.PlainText; font.bold: true; elide: Text.ElideRight; Layout.fillWidth: true }
                        Label { text: server_url; textFormat: Text.PlainText; color: secondaryText; elide: Text.ElideMiddle; Layout.fillWidth: true }
                        Label { text: folder; textFormat: Text.PlainText; color: secondaryText; elide: Text.ElideMiddle; Layout.fillWidth: true }
                    }
                    Button {
                        text: tr.tr_label("DISCONNECT")
                        enabled: page.hasApi
                        onClicked: api.unbind_server(uid, false)
                    }
                }
            }
        }

        Label {
            Layout.fillWidth: true
            Layout.topMargin: style.margin
            Layout.leftMargin: style.margin
            text: tr.tr_label("NEW_ACCOUNT")
            font.bold: true
            font.pointSize: style.title
        }
        GridLayout {
            Layout.fillWidth: true
            Layout.leftMargin: style.margin
            Layout.rightMargin: style.margin
            columns: 2
            columnSpacing: style.spacing
            rowSpacing: style.spacing
            enabled: !page.busy

            Label { text: tr.tr_label("URL") }
            TextField {
                id: serverUrl
                Layout.fillWidth: true
                placeholderText: "https://server.example/orvane"
                text: page.hasApi ? api.default_server_url_value() : ""
                inputMethodHints: Qt.ImhUrlCharactersOnly
                selectByMouse: true
                Accessible.name: tr.tr_label("URL")
            }
            Label { text: tr.tr_label("ENGINE_FOLDER") }
            TextField {
                id: localFolder
                Layout.fillWidth: true
                text: page.hasApi ? api.default_local_folder() : ""
                selectByMouse: true
                Accessible.name: tr.tr_label("ENGINE_FOLDER")
            }
            Label { text: tr.tr_label("USERNAME") }
            TextField {
                id: username
                Layout.fillWidth: true
                selectByMouse: true
                Accessible.name: tr.tr_label("USERNAME")
            }
            Label { text: tr.tr_label("PASSWORD") }
            TextField {
                id: password
                Layout.fillWidth: true
                echoMode: TextInput.Password
                selectByMouse: true
                Accessible.name: tr.tr_label("PASSWORD")
                onAccepted: connectButton.clicked()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: style.margin
            Layout.rightMargin: style.margin
            spacing: style.spacing
            Button {
                id: connectButton
                text: tr.tr_label("CONNECT")
                highlighted: true
                enabled: !page.busy && page.hasApi && serverUrl.text !== "" && username.text !== ""
                onClicked: {
                    page.waiting = true
                    message.text = ""
                    api.bind_server(localFolder.text, serverUrl.text, username.text, password.text, "")
                }
            }
            Button {
                text: tr.tr_label("CONNECT_IN_BROWSER")
                enabled: !page.busy && page.hasApi && serverUrl.text !== ""
                onClicked: {
                    page.waiting = true
                    message.text = ""
                    api.web_authentication(serverUrl.text, localFolder.text, false)
                }
            }
            BusyIndicator {
                running: page.busy
                visible: page.busy
                Layout.preferredHeight: connectButton.height
                Layout.preferredWidth: connectButton.height
            }
            Label {
                visible: page.busy
                text: tr.tr_label("CONNECTING")
                color: secondaryText
            }
            Item { Layout.fillWidth: true }
        }
        MessageLine {
            id: message
            Layout.fillWidth: true
            Layout.leftMargin: style.margin
            Layout.rightMargin: style.margin
            Layout.bottomMargin: style.margin
        }
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: style.margin
            Layout.rightMargin: style.margin
            visible: !page.hasApi
            text: tr.tr_label("BINDING_UNAVAILABLE")
            wrapMode: Text.Wrap
            color: warningContent
        }
    }
}
