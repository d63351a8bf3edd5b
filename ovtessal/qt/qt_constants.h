// Every Qt enumeration value the interface uses, named once here so that a change of Qt major
// version touches this file and qt_classes.h only.
#pragma once

#include "ovtessal/qt/qt_classes.h"

namespace ovtessal::qt {

// Dialog buttons and message boxes.
inline constexpr auto AcceptRole = QDialogButtonBox::AcceptRole;
inline constexpr auto RejectRole = QDialogButtonBox::RejectRole;
inline constexpr auto Ok = QDialogButtonBox::Ok;
inline constexpr auto Cancel = QDialogButtonBox::Cancel;
inline constexpr auto Apply = QDialogButtonBox::Apply;
inline constexpr auto MessageAcceptRole = QMessageBox::AcceptRole;
inline constexpr auto MessageRejectRole = QMessageBox::RejectRole;
inline constexpr auto MessageOk = QMessageBox::Ok;
inline constexpr auto MessageYes = QMessageBox::Yes;
inline constexpr auto MessageNo = QMessageBox::No;
inline constexpr auto Information = QMessageBox::Information;
inline constexpr auto Question = QMessageBox::Question;
inline constexpr auto Warning = QMessageBox::Warning;
inline constexpr auto Critical = QMessageBox::Critical;

// Tray icon.
inline constexpr auto Trigger = QSystemTrayIcon::Trigger;
inline constexpr auto MiddleClick = QSystemTrayIcon::MiddleClick;
inline constexpr auto Context = QSystemTrayIcon::Context;
inline constexpr auto DoubleClick = QSystemTrayIcon::DoubleClick;
inline constexpr auto TrayInformation = QSystemTrayIcon::Information;
inline constexpr auto TrayWarning = QSystemTrayIcon::Warning;
inline constexpr auto TrayCritical = QSystemTrayIcon::Critical;

// Windows.
inline constexpr auto FramelessWindowHint = Qt::FramelessWindowHint;
inline constexpr auto WindowStaysOnTopHint = Qt::WindowStaysOnTopHint;
inline constexpr auto Popup = Qt::Popup;
inline constexpr auto Drawer = Qt::Drawer;
inline constexpr auto Dialog = Qt::Dialog;
inline constexpr auto WindowNoState = Qt::WindowNoState;
inline constexpr auto WaitCursor = Qt::WaitCursor;
inline constexpr auto BusyCursor = Qt::BusyCursor;
inline constexpr auto PointingHandCursor = Qt::PointingHandCursor;

// Items and views.
inline constexpr auto Checked = Qt::Checked;
inline constexpr auto Unchecked = Qt::Unchecked;
inline constexpr auto PartiallyChecked = Qt::PartiallyChecked;
inline constexpr auto ItemIsEnabled = Qt::ItemIsEnabled;
inline constexpr auto ItemIsSelectable = Qt::ItemIsSelectable;
inline constexpr auto ItemIsEditable = Qt::ItemIsEditable;
inline constexpr auto ItemIsUserCheckable = Qt::ItemIsUserCheckable;
inline constexpr auto ItemIsUserTristate = Qt::ItemIsUserTristate;
inline constexpr auto UserRole = Qt::UserRole;

// Events, keys, texts and layout.
inline constexpr auto FocusOut = QEvent::FocusOut;
inline constexpr auto MouseButtonPress = QEvent::MouseButtonPress;
inline constexpr auto Key_Escape = Qt::Key_Escape;
inline constexpr auto RichText = Qt::RichText;
inline constexpr auto PlainText = Qt::PlainText;
inline constexpr auto AlignCenter = Qt::AlignCenter;
inline constexpr auto AlignLeft = Qt::AlignLeft;
inline constexpr auto AlignVCenter = Qt::AlignVCenter;
inline constexpr auto LeftToRight = Qt::LeftToRight;
inline constexpr auto Expanding = QSizePolicy::Expanding;
inline constexpr auto Minimum = QSizePolicy::Minimum;
inline constexpr auto Preferred = QSizePolicy::Preferred;
inline constexpr auto Acceptable = QValidator::Acceptable;
inline constexpr auto Intermediate = QValidator::Intermediate;
inline constexpr auto Invalid = QValidator::Invalid;

// Local sockets.
inline constexpr auto ConnectedState = QLocalSocket::ConnectedState;
inline constexpr auto UnconnectedState = QLocalSocket::UnconnectedState;
inline constexpr auto UserAccessOption = QLocalServer::UserAccessOption;
inline constexpr auto WorldAccessOption = QLocalServer::WorldAccessOption;

// Set before the application object exists.
inline constexpr auto AA_EnableHighDpiScaling = Qt::AA_EnableHighDpiScaling;

} // namespace ovtessal::qt
