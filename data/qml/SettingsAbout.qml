import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ScrollView {
    id: page
    clip: true
    Tr { id: tr }
    Style { id: style }

    ColumnLayout {
        width: page.availableWidth
        spacing: style.spacing
        Image {
            Layout.topMargin: style.margin * 2
            Layout.alignment: Qt.AlignHCenter
            source: "../icons/app_icon.svg"
            sourceSize.width: 72
            sourceSize.height: 72
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: orvaneVersionText
            textFormat: Text.PlainText
            font.bold: true
            font.pointSize: style.title
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: modulesVersionText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: secondaryText
        }
        TextEdit {
            Layout.alignment: Qt.AlignHCenter
            text: deviceIdText
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            color: secondaryText
            font.pointSize: style.small
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: style.margin
            Button { text: tr.tr_label("HELP"); onClicked: application.open_help() }
            Button {
                text: tr.tr_label("GENERATE_REPORT")
                enabled: typeof api !== "undefined" && api !== null && !api.busy
                onClicked: {
                    reportPath.text = ""
                    api.generate_report()
                }
            }
        }
        Label {
            id: reportPath
            Layout.fillWidth: true
            Layout.margins: style.margin
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            horizontalAlignment: Text.AlignHCenter
            color: text.indexOf("[ERROR]") === 0 ? errorContent : secondaryText
            Connections {
                target: typeof api !== "undefined" ? api : null
                function onReportGenerated(result) { reportPath.text = result }
            }
        }
    }
}
