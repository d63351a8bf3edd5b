#include "ovtessal/gui/application.h"

#include "ovtessal/core/constants.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/objects.h"
#include "ovtessal/core/options.h"
#include "ovtessal/core/utils.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/direct_edit/direct_edit.h"
#include "ovtessal/engine/engine.h"
#include "ovtessal/gui/api.h"
#include "ovtessal/gui/dialogs.h"
#include "ovtessal/gui/models.h"
#include "ovtessal/gui/notification_balloons.h"
#include "ovtessal/gui/qml_manager.h"
#include "ovtessal/interrupt_handler.h"
#include "ovtessal/manager.h"
#include "ovtessal/session_csv.h"
#include "ovtessal/translator.h"
#include "ovtessal/updater/base_updater.h"
#include "ovtessal/url_handover.h"

#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScreen>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTextCodec>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cmath>

namespace ovtessal {

using namespace utils;

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.gui.application")

const QStringList SECTIONS{"Features", "Accounts", "Sync", "Advanced", "About"};
// Each state is also the stem of its icon file, so a new state needs a plain file and a `_light`
// one; see load_icons_set.
const QStringList ICON_STATES{"disabled", "error",  "paused",  "conflict",
                              "idle",     "update", "syncing", "notification"};

// The colours of the windows, one context property each.
const QList<QPair<const char *, const char *>> COLOURS{
    {"mediumGray", "#7F8284"},
    {"lightGray", "#BCBFBF"},
    {"uiBackground", "#F4F4F4"},
    {"primaryBg", "#0066FF"},
    {"primaryBgHover", "#0052CC"},
    {"primaryButtonText", "#FFFFFF"},
    {"primaryButtonTextHover", "#FFFFFF"},
    {"secondaryBg", "transparent"},
    {"secondaryBgHover", "#0052CC"},
    {"secondaryButtonText", "#0066FF"},
    {"secondaryButtonTextHover", "#FFFFFF"},
    {"primaryIcon", "#161616"},
    {"secondaryIcon", "#525252"},
    {"disabledIcon", "#C6C6C6"},
    {"primaryText", "#161616"},
    {"disabledText", "#C6C6C6"},
    {"errorContent", "#C02828"},
    {"warningContent", "#FF9E00"},
    {"lightTheme", "#FFFFFF"},
    {"darkShadow", "#333333"},
    {"secondaryText", "#525252"},
    {"progressFilled", "#0066FF"},
    {"progressFilledLight", "#7D0066FF"},
    {"progressEmpty", "#F4F4F4"},
    {"focusedTab", "#161616"},
    {"unfocusedTab", "#525252"},
    {"focusedUnderline", "#0066FF"},
    {"unfocusedUnderline", "#E0E0E0"},
    {"switchOnEnabled", "#0066FF"},
    {"switchOffEnabled", "#525252"},
    {"switchDisabled", "#C6C6C6"},
    {"interactiveLink", "#0066FF"},
    {"label", "#525252"},
    {"grayBorder", "#8D8D8D"},
    {"iconSuccess", "#24A148"},
    {"iconFailure", "#DA1E28"},
};

// Gives null for an engine of another kind and also for a null pointer, which qobject_cast
// accepts, so callers can pass a failed lookup straight in and test the result once.
Engine *sync_engine(EngineInterface *engine) {
  return qobject_cast<Engine *>(engine);
}

// The path of a path command: cut at the first "?" or "#", "+" as a space, percent escapes
// decoded. Nothing when an escape is malformed or the decoded bytes are not UTF-8 text.
std::optional<QString> decoded_path(const QString &raw) {
  // The cut comes before the decoding, so a "?" or "#" that belongs to a file name survives when
  // it is written as %3F or %23.
  QString path = raw;
  const int cut = path.indexOf(QRegularExpression("[?#]"));
  if (cut >= 0)
    path.truncate(cut);
  // Also done before the decoding: a literal plus sent as %2B stays a plus. "/a+b%20c%2Bd?x=1" is
  // cut to "/a+b%20c%2Bd", becomes "/a b%20c%2Bd" here and ends as "/a b c+d".
  path.replace('+', ' ');
  // fromPercentEncoding reports no error, so an escape such as "%G5" or a lone "%" at the end has
  // to be found beforehand.
  static const QRegularExpression bad_escape("%(?![0-9A-Fa-f]{2})");
  if (path.contains(bad_escape))
    return std::nullopt;
  const QByteArray bytes = QByteArray::fromPercentEncoding(path.toUtf8());
  // The state tells bad bytes from good ones: invalidChars counts sequences that are not UTF-8,
  // remainingChars the bytes of a character that breaks off at the end, as in "%C3" alone. The NUL
  // test is needed here as well, because "%00" passes dispatch's test on the raw URL and becomes a
  // NUL only now.
  QTextCodec::ConverterState state;
  const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
  if (state.invalidChars > 0 || state.remainingChars > 0 || text.contains(QChar(0)))
    return std::nullopt;
  return normalized_path(text);
}

// Takes the map by value, so the replaced secrets stay out of the caller's copy, which dispatch
// still needs intact for the action. Keys are replaced only where present, so the log shows which
// fields the URL really had.
QString fields_for_log(ProtocolUrl info) {
  for (const char *secret : {"token", "code", "state", "code_verifier"})
    if (info.contains(secret))
      info.insert(secret, "<REDACTED>");
  QStringList parts;
  for (auto it = info.cbegin(); it != info.cend(); ++it)
    parts << QString("%1=%2").arg(it.key(), it.value());
  return "{" + parts.join(", ") + "}";
}
} // namespace

// Each step relies on earlier ones: the translator comes before the dialogs and windows that take
// texts from it, the windows and models before the tray, updater and engine connections that use
// them. The listener and the command-line URL come last, when everything a URL command may touch
// exists.
Application::Application(Manager &manager, int &argc, char **argv)
    : QApplication(argc, argv), manager_(manager) {
  // 1. The application object and its identity.
  manager_.set_application(this);
  setApplicationName(APP_NAME);
  setWindowIcon(QIcon(find_resource("icons", "app_icon.svg")));
  InterruptHandler::attach_to_application();
  today_is_special_ = today_is_special();

  // 2. The language of the interface.
  init_translator();
  dialogs_ = std::make_unique<gui::Dialogs>(
      manager_, [](const QString &key, const QStringList &values) { return Translator::get(key, values); });
  // 3. The tray application lives on with every window closed.
  setQuitOnLastWindowClosed(false);
  // 4. The metrics preferences dialog comes with the application dialogs: the stored choice is kept.
  // 5. The base font.
  QFont font("Helvetica, Times", 12);
  setFont(font);
  const double line_height = QFontMetricsF(font).height();
  // Scales the 12 point base by the square root of the real line height, which softens the
  // correction: a height of 12 gives 12.0, a height of 18.75 gives 12 / 1.25 = 9.6. A height of
  // zero would divide by zero and falls back to 12.
  point_size_ = line_height > 0 ? 12.0 / std::sqrt(line_height / 12.0) : 12.0;

  // 6. The windows.
  init_gui();
  // 7.
  connect(&manager_, &Manager::dropEngine, this, [this] { change_systray_icon(); });
  connect(&manager_, &Manager::restartNeeded, this,
          [this] { display_info(APP_NAME, "RESTART_NEEDED_MSG", {APP_NAME}); });
  // 8. The tray icon.
  init_tray();
  // 9.
  connect(&manager_, &Manager::reloadIconsSet, this, &Application::load_icons_set);
  // Direct Edit's conflicts and errors are boxes of the dialogs.
  if (DirectEdit *edit = manager_.direct_edit()) {
    // The dialogs object is the receiver in both connections, so Qt drops them when it is
    // destroyed and the raw pointer captured below is not used after that.
    connect(edit, &DirectEdit::directEditConflict, dialogs_.get(), &gui::Dialogs::direct_edit_conflict);
    connect(
        edit, &DirectEdit::directEditError, dialogs_.get(),
        [dialogs = dialogs_.get()](const QString &key, const QStringList &values, const QString &details) {
          dialogs->direct_edit_error(key, QVariantList(values.begin(), values.end()), details);
        });
  }
  // 12. The updater's signals.
  init_updater();
  // 10. The engines, then the Manager starts them.
  init_checks();
  // 14. Other instances hand their URLs over.
  init_listener();
  // 15. The order of the teardown: the QML first (its bindings never see a destroyed context),
  // then the tray icon, the listener, the Manager.
  connect(this, &QCoreApplication::aboutToQuit, this, [this] {
    engine_.reset();
    if (tray_icon_)
      tray_icon_->hide();
    if (listener_)
      listener_->close();
    manager_.stop();
  });
  // The interface tests ask for pictures of the windows, as Qt draws them, through a folder.
  const QString grab_folder = qEnvironmentVariable("OVTESSAL_TEST_GRAB_DIR");
  if (!grab_folder.isEmpty())
    init_test_hook(grab_folder);
  // 17. The URL of the command line, once the loop runs.
  const QString url = Options::get_string("protocol_url");
  if (!url.isEmpty())
    QTimer::singleShot(0, this, [this, url] { _handle_ovtessal_url(url); });
}

Application::~Application() {
  // Does nothing if aboutToQuit already released the QML engine. Otherwise it must go here, before
  // the members are destroyed, because its context still points at the models, the API and the
  // translator.
  engine_.reset();
  InterruptHandler::detach();
  // The Manager is only referenced here and may live longer than the application, so it must not
  // keep the pointer given to it in the constructor.
  manager_.set_application(nullptr);
}

// Picks the language by priority: the forced locale, then the one stored in the database, then the
// `locale` option. With nothing forced, an option of "en" and a stored "fr" give "fr"; with "de"
// forced, the database is not even read.
void Application::init_translator() {
  QString locale = Options::get_string("force_locale");
  if (locale.isEmpty()) {
    locale = Options::get_string("locale");
    const QString stored = manager_.dao().get_config("locale").toString();
    if (!stored.isEmpty())
      locale = stored;
  }
  translator_ = std::make_unique<Translator>(find_resource("i18n"), locale);
  Translator::on_change([this] { handle_language_change(); });
  installTranslator(translator_.get());
  qCInfo(lc).noquote() << QString("Interface language: %1").arg(Translator::locale());
}

// Called back by the Translator after a change. The stored locale is what init_translator reads at
// the next start. The tray icon is tested because the callback is registered before init_tray has
// made one.
void Application::handle_language_change() {
  manager_.dao().update_config("locale", Translator::locale());
  if (tray_icon_)
    tray_icon_->rebuild_context_menu();
}

// Storing the choice and rebuilding the tray menu are left to handle_language_change, which the
// Translator calls. A tag it rejects with an exception is logged and goes no further, so the
// caller sees no error.
void Application::set_language(const QString &tag) {
  try {
    Translator::set(tag);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote() << QString("Cannot change the language: %1").arg(error.what());
  }
}

// Gives the display name that belongs to the current tag, or an empty text when the tag is not
// among the listed languages.
QString Application::current_language() const {
  const QString locale = Translator::locale();
  for (const auto &[tag, name] : Translator::languages())
    if (tag == locale)
      return name;
  return QString();
}

// Must run before the QML is loaded, since its bindings look these names up. The names are the
// contract with the QML files, so a rename has to be made on both sides. Object pointers are not
// owned by the context and must outlive the QML engine; plain values such as `currentLanguage` are
// copied as they are at this moment.
void Application::fill_context(QQmlContext *context) {
  context->setContextProperty("application", this);
  context->setContextProperty("manager", qml_manager_.get());
  context->setContextProperty("osi", &manager_.osi());
  context->setContextProperty("point_size", point_size_);
  context->setContextProperty("update_check_delay", Options::get_int("update_check_delay"));
  context->setContextProperty("isAlpha", Options::is_alpha());
  context->setContextProperty("isFrozen", Options::is_frozen());
  context->setContextProperty("APP_NAME", APP_NAME);
  context->setContextProperty("LINUX", QSysInfo::kernelType() == "linux");
  context->setContextProperty("WINDOWS", QSysInfo::productType() == "windows");
  // The option counts mebibytes: 20 becomes 20971520 bytes before formatting. The conversion to
  // double comes first, which keeps the product out of integer arithmetic, where 2048 would
  // already pass the 32-bit limit.
  context->setContextProperty("CHUNK_SIZE", sizeof_fmt(double(Options::get_int("chunk_size")) * 1024 * 1024,
                                                       translate("BYTE_ABBREV")));
  context->setContextProperty("beta_features", Options::get_list("beta_features"));
  context->setContextProperty("disabled_features", Options::get_list("disabled_features"));
  context->setContextProperty("orvaneVersionText", QString("%1 %2").arg(APP_NAME, Manager::version()));
  const QVariantMap metrics = manager_.get_metrics();
  QStringList modules{QString("Qt %1").arg(qVersion())};
  // Only versions the metrics contain are listed. The label is the part of the key before the
  // first underscore, so "client_version" with the value 1.2 gives "client 1.2".
  for (const char *key : {"python_version", "runtime_version", "orvane_version", "client_version"})
    if (metrics.contains(key))
      modules << QString("%1 %2").arg(QString(key).section('_', 0, 0), metrics.value(key).toString());
  QString modules_text = modules.join(" & ");
  if (Options::get_bool("system_wide"))
    modules_text += " [admin]";
  if (today_is_special_) {
    // bounded() leaves its upper limit out, so the random index runs from 0 to 5 for the six
    // entries and at() stays in range.
    static const QStringList emoticons{"🎅", "🤶", "🎄", "⛄", "❄️", "🎁"};
    modules_text += " " + emoticons.at(int(QRandomGenerator::global()->bounded(emoticons.size())));
  }
  context->setContextProperty("modulesVersionText", modules_text);
  context->setContextProperty("deviceIdText", QString("Device ID: %1").arg(manager_.device_id()));
  for (const auto &[name, value] : COLOURS)
    context->setContextProperty(name, QString(value));
  context->setContextProperty("currentLanguage", current_language());
  context->setContextProperty("api", api_.get());
  context->setContextProperty("tl", translator_.get());
  context->setContextProperty("languageModel", language_model_.get());
  context->setContextProperty("EngineModel", engine_model_.get());
  context->setContextProperty("TransferModel", transfer_model_.get());
  context->setContextProperty("DirectTransferModel", direct_transfer_model_.get());
  context->setContextProperty("ActiveSessionModel", active_session_model_.get());
  context->setContextProperty("CompletedSessionModel", completed_session_model_.get());
  context->setContextProperty("ConflictsModel", conflicts_model_.get());
  context->setContextProperty("ErrorsModel", errors_model_.get());
  context->setContextProperty("IgnoredsModel", ignoreds_model_.get());
  context->setContextProperty("FileModel", file_model_.get());
  // Gives names such as `feat_direct_edit`, the form in which QML reads a feature's model.
  for (auto it = features_.cbegin(); it != features_.cend(); ++it)
    context->setContextProperty("feat_" + it.key(), it.value());
  context->setContextProperty("updater", manager_.updater());
}

// Makes the models first, then the QML on top of them, then the connections. Engines already known
// are added by hand, because the Manager's signals are connected only further down. If the QML
// fails to load, the method returns early with the window pointers unset, and the application goes
// on without windows.
void Application::init_gui() {
  qml_manager_ = std::make_unique<QmlManager>(manager_);
  api_ = std::make_unique<QMLTessalApi>(manager_, *this);
  const gui::Translate tr = [](const QString &label, const QStringList &values) {
    return Translator::get(label, values);
  };
  engine_model_ =
      std::make_unique<gui::EngineModel>([this](const QString &uid) { return manager_.engine(uid); });
  language_model_ = std::make_unique<gui::LanguageModel>();
  transfer_model_ = std::make_unique<gui::TransferModel>(tr);
  direct_transfer_model_ = std::make_unique<gui::DirectTransferModel>(tr);
  active_session_model_ = std::make_unique<gui::ActiveSessionModel>(tr);
  completed_session_model_ = std::make_unique<gui::CompletedSessionModel>(tr);
  conflicts_model_ = std::make_unique<gui::FileModel>(tr);
  errors_model_ = std::make_unique<gui::FileModel>(tr);
  ignoreds_model_ = std::make_unique<gui::FileModel>(tr);
  file_model_ = std::make_unique<gui::FileModel>(tr);
  // These names serve three times: to read the feature's state from the settings, to form the
  // `feat_` name in the context, and to find the model again when featureUpdate arrives. They must
  // match the Manager's spelling. The models have the application as parent, which deletes them.
  for (const char *name :
       {"auto_update", "direct_edit", "direct_transfer", "document_type_selection", "synchronization"})
    features_.insert(name, new gui::FeatureModel(manager_.settings().get_feature_state(name),
                                                 QString(name) == "synchronization", this));
  for (const EnginePtr &engine : manager_.engines())
    engine_model_->addEngine(engine->uid());
  connect(engine_model_.get(), &gui::EngineModel::statusChanged, this, &Application::update_status);
  language_model_->addLanguages(Translator::languages());

  engine_ = std::make_unique<QQmlApplicationEngine>();
  fill_context(engine_->rootContext());
  const QString main = find_resource("qml", "Main.qml");
  engine_->load(QUrl::fromLocalFile(main));
  // load() gives no result of its own; an empty list of root objects is how a failure shows.
  if (engine_->rootObjects().isEmpty()) {
    qCCritical(lc).noquote() << QString("The interface could not be loaded from %1").arg(main);
    return;
  }
  QObject *root = engine_->rootObjects().first();
  // The windows are found by their QML objectName, so renaming one there leaves a null pointer
  // here and, apart from the critical message below, its methods quietly do nothing.
  conflicts_window_ = root->findChild<QQuickWindow *>("conflictsWindow");
  settings_window_ = root->findChild<QQuickWindow *>("settingsWindow");
  systray_window_ = root->findChild<QQuickWindow *>("systrayWindow");
  direct_transfer_window_ = root->findChild<QQuickWindow *>("directTransferWindow");
  if (!conflicts_window_ || !settings_window_ || !systray_window_ || !direct_transfer_window_)
    qCCritical(lc).noquote() << "The interface lacks one of its four windows";
  if (systray_window_)
    systray_window_->setFlags(systray_window_->flags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                              Qt::Drawer);
  // Signals declared in QML have no C++ member to point at, hence the text form. Names and
  // QVariant arguments are matched at run time: a mismatch gives a warning in the log, not a
  // compile error.
  if (conflicts_window_)
    connect(conflicts_window_, SIGNAL(changed(QVariant)), this, SLOT(on_conflicts_changed(QVariant)));
  if (systray_window_) {
    connect(systray_window_, SIGNAL(getLastFiles(QVariant)), this, SLOT(on_get_last_files(QVariant)));
    connect(systray_window_, SIGNAL(appUpdate(QVariant)), this, SLOT(on_app_update(QVariant)));
  }
  // A bind emits newEngine from a worker thread. With `this` as the context object, Qt queues the
  // lambda into the main thread, where the model and the QML that shows it live.
  connect(&manager_, &Manager::newEngine, this,
          [this](EngineInterface *engine) { engine_model_->addEngine(engine->uid()); });
  connect(&manager_, &Manager::initEngine, this,
          [this](EngineInterface *engine) { engine_model_->addEngine(engine->uid()); });
  connect(&manager_, &Manager::dropEngine, this,
          [this](const QString &uid) { engine_model_->removeEngine(uid); });
  // Hands the API's messages to the settings window. invokeMethod finds the QML function by name,
  // and its arguments must be QVariants, as QML functions take no other type here.
  connect(api_.get(), &QMLTessalApi::setMessage, this, [this](const QString &key, const QString &type) {
    qCInfo(lc).noquote() << QString("Settings message %1 (%2)").arg(key, type);
    if (settings_window_)
      QMetaObject::invokeMethod(settings_window_, "setMessage", Q_ARG(QVariant, key), Q_ARG(QVariant, type));
  });
  // The first account's lists and status line.
  if (const QString uid = first_engine_uid(); !uid.isEmpty()) {
    get_last_files(uid);
    if (EngineInterface *engine = manager_.engine(uid)) {
      if (engine->dao())
        refresh_transfers(engine->dao());
      update_status(engine);
    }
  }
  // A name without a model is ignored. The model is switched first, because restart_needed is
  // asked of it afterwards; a feature that needs a restart raises restartNeeded, which the
  // constructor has connected to the information box.
  connect(&manager_, &Manager::featureUpdate, this, [this](const QString &name, bool value) {
    gui::FeatureModel *model = features_.value(name);
    if (!model)
      return;
    model->set_enabled(value);
    manager_.reload_client_global_headers();
    if (model->restart_needed())
      Q_EMIT manager_.restartNeeded();
  });
}

// Runs after init_gui and init_tray, since the handlers reach for the tray window and the icon.
// Without an updater no connection is made, and update_state answers "up_to_date".
void Application::init_updater() {
  BaseUpdater *updater = manager_.updater();
  if (!updater)
    return;
  connect(updater, &BaseUpdater::updateAvailable, this, [this, updater] {
    if (systray_window_)
      QMetaObject::invokeMethod(systray_window_, "updateAvailable");
    change_systray_icon();
    // An update offered under the status "incompatible_server" goes back to a version the server
    // accepts, so it is announced as a downgrade; any other status counts as an upgrade.
    const QString key =
        updater->status() == "incompatible_server" ? "AUTOUPDATE_DOWNGRADE" : "AUTOUPDATE_UPGRADE";
    qCWarning(lc).noquote() << translate(key, {updater->state().version});
  });
  connect(updater, &BaseUpdater::updateProgress, this, [this](int percentage) {
    if (systray_window_)
      QMetaObject::invokeMethod(systray_window_, "updateProgress", Q_ARG(QVariant, percentage));
  });
  connect(updater, &BaseUpdater::appUpdated, this, [this] { exit_app(); });
  // The boxes (no space left, incompatible server, wrong channel) are the dialogs'; the tray
  // icon follows the status.
  dialogs_->connect_updater(updater);
  connect(updater, &BaseUpdater::serverIncompatible, this, [this] { change_systray_icon(); });
  connect(updater, &BaseUpdater::wrongChannel, this, [this] { change_systray_icon(); });
}

QString Application::update_state() const {
  // Before its first poll the updater knows of no update.
  BaseUpdater *updater = manager_.updater();
  const QString status = updater ? updater->status() : QString();
  // An empty status must not get through: change_systray_icon compares with "up_to_date" and
  // "unavailable_site", and would take an empty text for a waiting update.
  return status.isEmpty() ? QString("up_to_date") : status;
}

// Gives an empty text without accounts, or before init_gui has made the model.
QString Application::first_engine_uid() const {
  return engine_model_ && engine_model_->count() > 0 ? engine_model_->get(0) : QString();
}

void Application::init_tray() {
  // A stored choice wins, even a stored 0. Without one, the light icons are the default on Manjaro
  // and the dark ones elsewhere.
  const bool light = [this] {
    const QVariant stored = manager_.dao().get_config("light_icons");
    if (stored.isValid() && !stored.isNull())
      return stored.toInt() != 0;
    return QSysInfo::productType().toLower().contains("manjaro");
  }();
  // The icons have to be there before set_icon_state below puts one on the tray.
  load_icons_set(light);
  tray_icon_ = new gui::TessalSystrayIcon(*this, this);
  // The balloons, a click on one, and the actions of triggered notifications (run by the API).
  new gui::NotificationBalloons(manager_.notification_service(), tray_icon_, api_.get(), this);
  // Without a system tray the icon object still exists but is never shown by this method. The
  // later state changes go on as usual, as set_icon_state needs no visible icon.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    qCCritical(lc).noquote() << "There is no system tray available!";
    return;
  }
  tray_icon_->setToolTip(APP_NAME);
  // A starting value; init_checks replaces it through connect_engine as soon as there is an engine
  // to judge.
  set_icon_state("disabled");
  tray_icon_->show();
}

// Connects the known engines, then the signal for new ones, and starts the Manager last, so that
// signals sent during the start already find their receivers. With no account, or with one whose
// credentials are refused, the settings window opens on the accounts.
void Application::init_checks() {
  for (const EnginePtr &engine : manager_.engines())
    connect_engine(engine.get());
  connect(&manager_, &Manager::newEngine, this, &Application::connect_engine);
  bool invalid = false;
  for (const EnginePtr &engine : manager_.engines())
    if (Engine *sync = sync_engine(engine.get()); sync && sync->has_invalid_credentials())
      invalid = true;
  if (manager_.engines().isEmpty() || invalid)
    show_settings("Accounts");
  manager_.start();
}

// A failure to listen is logged and nothing more: the application works on, but URLs opened
// through another instance do not reach it.
void Application::init_listener() {
  listener_ = new UrlHandoverListener(this);
  connect(listener_, &UrlHandoverListener::urlReceived, this, [this](const QString &url) {
    qCInfo(lc).noquote() << "Receiving socket connection for ovtessal protocol handling";
    _handle_ovtessal_url(url);
  });
  if (listener_->listen())
    qCInfo(lc).noquote() << QString("Listening for ovtessal:// calls on %1").arg(listener_->socket_path());
  else
    qCInfo(lc).noquote() << QString("Unable to start local server on %1").arg(listener_->channel_name());
}

void Application::init_test_hook(const QString &folder) {
  // A file "{label}.request" asks for every window; the pictures are "{label}-{window}.png",
  // then "{label}.done" says they are complete.
  auto *timer = new QTimer(this);
  timer->setInterval(100);
  connect(timer, &QTimer::timeout, this, [this, folder] {
    const QStringList requests = QDir(folder).entryList({"*.request"}, QDir::Files);
    for (const QString &request : requests) {
      // Removed before the pictures are taken, because grab_windows turns the event loop and this
      // timer can fire again inside it; a request still lying there would be served twice.
      // completeBaseName cuts just the last suffix, so "a.b.request" has the label "a.b".
      QFile::remove(QDir(folder).filePath(request));
      grab_windows(folder, QFileInfo(request).completeBaseName());
    }
  });
  timer->start();
}

void Application::grab_windows(const QString &folder, const QString &label) {
  const QList<QPair<QString, QQuickWindow *>> windows{{"settingsWindow", settings_window_},
                                                      {"systrayWindow", systray_window_},
                                                      {"conflictsWindow", conflicts_window_},
                                                      {"directTransferWindow", direct_transfer_window_}};
  // The visibility is noted for all windows before the first one is shown, so that afterwards each
  // can be put back as the user had it.
  QHash<QQuickWindow *, bool> visible;
  for (const auto &[name, window] : windows)
    if (window)
      visible.insert(window, window->isVisible());
  for (const auto &[name, window] : windows) {
    if (!window)
      continue;
    if (window == systray_window_)
      show_systray();
    else if (!window->isVisible())
      center_on_screen(window);
    // Let the scene graph draw the window at its size before it is read back.
    QElapsedTimer shown;
    // Turns the event loop for 400 ms instead of sleeping: the window is drawn by events, and a
    // blocked loop would leave it blank or at its old size.
    shown.start();
    while (shown.elapsed() < 400)
      processEvents(QEventLoop::AllEvents, 50);
    window->grabWindow().save(QDir(folder).filePath(QString("%1-%2.png").arg(label, name)));
    if (!visible.value(window))
      window->hide();
  }
  // Written after the last picture, so that its presence means the set is complete. Its content is
  // the pixel ratio, which relates picture pixels to window units: at 2, a window 800 wide gives a
  // picture 1600 wide.
  QFile done(QDir(folder).filePath(label + ".done"));
  if (done.open(QIODevice::WriteOnly))
    done.write(QByteArray::number(devicePixelRatio()));
}

// Called once for each engine known at start and for each newEngine; a second call for the same
// engine would double its connections. Signals of the sync engine are connected only when the cast
// succeeds, those of the lists only when there is a database.
void Application::connect_engine(EngineInterface *engine) {
  if (!engine)
    return;
  // Takes no account of which engine signalled: the icon sums up all of them, so it is worked out
  // anew from the whole list.
  const auto recompute = [this] { change_systray_icon(); };
  connect(engine, &EngineInterface::syncStarted, this, recompute);
  connect(engine, &EngineInterface::syncCompleted, this, recompute);
  connect(engine, &EngineInterface::offline, this, recompute);
  connect(engine, &EngineInterface::online, this, recompute);
  if (Engine *sync = sync_engine(engine)) {
    connect(sync, &Engine::invalidAuthentication, this, recompute);
    connect(sync, &Engine::syncSuspended, this, recompute);
    connect(sync, &Engine::syncResumed, this, recompute);
    connect(sync, &Engine::noSpaceLeftOnDevice, this,
            [this] { display_warning(APP_NAME, "NO_SPACE_LEFT_ON_DEVICE"); });
    // The uid is copied into the lambdas, which then need no pointer to the engine.
    const QString uid = engine->uid();
    connect(sync, &Engine::newSyncStarted, this, [this, uid] { refresh_files(uid); });
    connect(sync, &Engine::newSyncEnded, this, [this, uid] { refresh_files(uid); });
  }
  // The end of a sync skips the one-second limit of refresh_files; otherwise the last files of a
  // burst could be missing from the list until the next event.
  connect(engine, &EngineInterface::syncCompleted, this, [this] { force_refresh_files(); });
  if (EngineDAO *dao = engine->dao()) {
    connect(dao, &EngineDAO::transferUpdated, this, [this, dao] { refresh_transfers(dao); });
    connect(dao, &EngineDAO::directTransferUpdated, this,
            [this, dao] { refresh_direct_transfer_items(dao); });
    // `force` goes to the completed sessions alone, whose refresh would otherwise stop at rows
    // equal to the last ones.
    connect(dao, &EngineDAO::sessionUpdated, this, [this, dao](bool force) {
      refresh_active_sessions_items(dao);
      refresh_completed_sessions_items(dao, force);
    });
    connect(engine, &EngineInterface::started, this, [this, dao] {
      refresh_direct_transfer_items(dao);
      refresh_active_sessions_items(dao);
      refresh_completed_sessions_items(dao);
    });
  }
  // A copy of the accounts as they are now. Accounts that come later reach the model through
  // newEngine or initEngine instead.
  QStringList known;
  for (const EnginePtr &other : manager_.engines())
    known << other->uid();
  connect(engine, &EngineInterface::started, this, [this, known] {
    for (const QString &uid : known)
      engine_model_->addEngine(uid);
  });
  // The new engine itself changes the sum, for example from "disabled" to "idle", without waiting
  // for its first signal.
  change_systray_icon();
}

// Windows.

void Application::exit_app() {
  // Set before quit(), so that code running during the teardown already sees that the application
  // is ending.
  State::instance().set_about_to_quit(true);
  quit();
}

void Application::show_settings(const QString &section) {
  if (!settings_window_)
    return;
  // The index is what QML's setSection gets, so the order of SECTIONS must match the order of the
  // tabs. "Sync" gives 2; an unknown name gives -1, which is raised to 0 and opens "Features".
  const int index = std::max(0, int(SECTIONS.indexOf(section)));
  qCInfo(lc).noquote() << QString("Show settings on section %1").arg(SECTIONS.at(index));
  QMetaObject::invokeMethod(settings_window_, "setSection", Q_ARG(QVariant, index));
  center_on_screen(settings_window_);
}

void Application::show_systray() {
  if (!systray_window_)
    return;
  // Some desktops report no geometry for tray icons; a square of 16 pixels at the mouse pointer
  // then stands in for the icon.
  QRect icon = tray_icon_ ? tray_icon_->geometry() : QRect();
  if (icon.isEmpty())
    icon = QRect(QCursor::pos(), QSize(16, 16));
  // Lines the window's right edge up with the icon's and puts it above. An icon of 24 by 24 at
  // (1800, 1050) and a window of 370 by 480 give x = 1823 - 370 = 1453 and y = 1050 - 480 = 570.
  // With a panel at the top, y would be negative, so the window goes below the icon.
  const int x = std::max(0, icon.right() - systray_window_->width());
  int y = icon.top() - systray_window_->height();
  if (y < 0)
    y = icon.bottom();
  systray_window_->setPosition(x, y);
  systray_window_->show();
  systray_window_->raise();
  systray_window_->requestActivate();
  // As a menu: the next press anywhere reaches the window, which hides itself when the press is
  // outside it (the grab ends when it hides).
  systray_window_->setMouseGrabEnabled(true);
}

void Application::hide_systray() {
  if (!systray_window_)
    return;
  // Undoes the grab that show_systray set, before the window disappears.
  systray_window_->setMouseGrabEnabled(false);
  systray_window_->hide();
}

bool Application::systray_visible() const {
  return systray_window_ && systray_window_->isVisible();
}

void Application::show_conflicts_resolution(const QString &engine_uid) {
  if (!conflicts_window_)
    return;
  // The models are filled before the window is shown, so it does not open with the rows of another
  // account.
  refresh_conflicts(engine_uid);
  QMetaObject::invokeMethod(conflicts_window_, "setEngine", Q_ARG(QVariant, engine_uid));
  center_on_screen(conflicts_window_);
}

void Application::show_direct_transfer_window(const QString &engine_uid) {
  if (!direct_transfer_window_)
    return;
  // For an unknown engine, or one without a database, the window still opens, with the lists left
  // as they were.
  if (EngineInterface *engine = manager_.engine(engine_uid); engine && engine->dao()) {
    refresh_direct_transfer_items(engine->dao());
    refresh_active_sessions_items(engine->dao());
    refresh_completed_sessions_items(engine->dao());
  }
  QMetaObject::invokeMethod(direct_transfer_window_, "setEngine", Q_ARG(QVariant, engine_uid));
  center_on_screen(direct_transfer_window_);
}

void Application::close_direct_transfer_window() {
  if (direct_transfer_window_)
    direct_transfer_window_->close();
}

void Application::open_in_browser(const QString &url) {
  // Override cursors form a stack, so this call needs its restoreOverrideCursor below; without it
  // the waiting cursor would stay.
  setOverrideCursor(Qt::WaitCursor);
  manager_.osi().open_url(url);
  restoreOverrideCursor();
}

void Application::open_help() {
  // The user documentation of the application.
  manager_.osi().open_url("https://doc.orvane.example/tessal/");
}

void Application::show_metadata(const QString &path) {
  QString reason;
  if (!manager_.documents().ctx_edit_metadata(path, &reason))
    qCWarning(lc).noquote() << reason;
}

// Centres the window on the screen under the mouse pointer, or on the primary one when the pointer
// is on none. In an available area of 1920 by 1040 at the origin, a window of 800 by 600 lands at
// (560, 220). Without any screen it is shown but not moved.
void Application::center_on_screen(QQuickWindow *window) {
  window->show();
  window->raise();
  window->requestActivate();
  QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen)
    screen = QGuiApplication::primaryScreen();
  if (!screen)
    return;
  QRect frame(QPoint(), window->size());
  frame.moveCenter(screen->availableGeometry().center());
  window->setGeometry(frame);
  window->show();
}

// The tray icon.

QString Application::icon_file_stem(const QString &state, bool special_day) {
  // Replaces only the file, not the state: on a special day "idle" is drawn from "xmas.svg" or
  // "xmas_light.svg", while the state keeps its name for comparisons and signals.
  return state == "idle" && special_day ? QString("xmas") : state;
}

// Loads the dark or the light set and stores the choice, which init_tray reads at the next start.
// Asking for the set already in use does nothing.
void Application::load_icons_set(bool light) {
  if (use_light_icons_ == light)
    return;
  icons_.clear();
  for (const QString &state : ICON_STATES) {
    const QString stem = icon_file_stem(state, today_is_special_);
    icons_.insert(state, QIcon(find_resource("icons", stem + (light ? "_light.svg" : ".svg"))));
  }
  use_light_icons_ = light;
  manager_.dao().store_int("light_icons", light ? 1 : 0);
  // Forced, because the state's name is unchanged and set_icon_state would otherwise return before
  // it puts the newly loaded icon on the tray.
  if (!icon_state_.isEmpty())
    set_icon_state(icon_state_, true);
}

// Shows the first running action whose type does not begin with an underscore, or just the
// application's name when there is none.
QString Application::tooltip() const {
  for (const auto &action : Action::get_actions()) {
    if (action && !action->type().startsWith('_'))
      return QString("%1 - %2").arg(APP_NAME, action->to_string());
  }
  return APP_NAME;
}

// Returns whether the state was applied. The state is remembered even without a tray icon, and
// iconStateChanged is emitted after the icon has been set, so its receivers find the new state in
// place.
bool Application::set_icon_state(const QString &state, bool force) {
  if (state == icon_state_ && !force)
    return false;
  qCInfo(lc).noquote() << QString("Tray icon state: %1").arg(state);
  icon_state_ = state;
  if (tray_icon_) {
    tray_icon_->setToolTip(tooltip());
    tray_icon_->setIcon(icons_.value(state));
  }
  Q_EMIT iconStateChanged(state);
  return true;
}

// Works out one state for all accounts, the first that applies in this order: update, disabled,
// error, paused, syncing, conflict, idle.
void Application::change_systray_icon() {
  if (const QString update = update_state(); update != "unavailable_site" && update != "up_to_date") {
    set_icon_state("update");
    return;
  }
  const QList<EnginePtr> engines = manager_.engines();
  // Has to be settled before the loop: with no engines, the flags that start as true would stay
  // true and the state would come out as "error".
  if (engines.isEmpty()) {
    set_icon_state("disabled");
    return;
  }
  // Flags that start as true need all engines to agree, those that start as false need one. With
  // one account paused and another syncing, `paused` ends false and `syncing` true, so the icon
  // shows "syncing"; one account offline among two gives no error. An engine without the sync type
  // makes `invalid` false, as it has no credentials to judge.
  bool syncing = false, invalid = true, paused = true, offline = true, conflict = false;
  for (const EnginePtr &engine : engines) {
    syncing = syncing || engine->is_syncing();
    paused = paused && engine->is_paused();
    offline = offline && engine->is_offline();
    Engine *sync = sync_engine(engine.get());
    invalid = invalid && sync && sync->has_invalid_credentials();
    conflict = conflict || (sync && !sync->get_conflicts().isEmpty());
  }
  QString state = "idle";
  if (offline || invalid)
    state = "error";
  else if (paused)
    state = "paused";
  else if (syncing)
    state = "syncing";
  else if (conflict)
    state = "conflict";
  set_icon_state(state);
}

void Application::update_status(EngineInterface *engine) {
  // Also refuses an engine that the Manager does not know, such as an account that has just been
  // removed.
  if (!engine || !manager_.engine(engine->uid())) {
    qCWarning(lc).noquote()
        << QString("Need an Engine, got %1").arg(engine ? engine->uid() : QString("none"));
    return;
  }
  // Must come first: the error state below is read from the counts of the models that this call
  // fills. One value is sent for each kind, the most pressing: a needed restart hides a pause, and
  // refused credentials hide conflicts, which in turn hide errors.
  refresh_conflicts(engine->uid());
  Engine *sync = sync_engine(engine);
  const QString sync_state = manager_.restart_needed() ? "restart"
                             : engine->is_paused()     ? "suspended"
                             : engine->is_syncing()    ? "syncing"
                                                       : "";
  QString error_state;
  if (sync && sync->has_invalid_credentials())
    error_state = "auth_expired";
  else if (conflicts_model_->count() > 0)
    error_state = "conflicted";
  else if (errors_model_->count() > 0)
    error_state = "error";
  if (systray_window_)
    QMetaObject::invokeMethod(systray_window_, "setStatus", Q_ARG(QVariant, sync_state),
                              Q_ARG(QVariant, error_state), Q_ARG(QVariant, update_state()));
}

// This slot and the next two are reached by their names through the text connections in init_gui,
// so their names and QVariant arguments must stay in step with those.
void Application::on_conflicts_changed(const QVariant &engine_uid) {
  refresh_conflicts(engine_uid.toString());
}

void Application::on_get_last_files(const QVariant &engine_uid) {
  get_last_files(engine_uid.toString());
}

void Application::on_app_update(const QVariant &version) {
  api_->app_update(version.toString());
}

// Lists: each is pushed to its model only when it changed.

void Application::refresh_conflicts(const QString &engine_uid) {
  // No earlier rows are compared here, unlike in the refreshes below: all three lists go to their
  // models at each call.
  conflicts_model_->add_files(api_->get_conflicts(engine_uid));
  errors_model_->add_files(api_->get_errors(engine_uid));
  ignoreds_model_->add_files(api_->get_unsynchronizeds(engine_uid));
}

void Application::refresh_transfers(EngineDAO *dao) {
  if (!dao)
    return;
  const QVariantList rows = api_->get_transfers(*dao);
  // The model and its last rows are shared by all accounts, so the rows may be another engine's;
  // the comparison is by content and needs no uid.
  if (rows == last_transfers_)
    return;
  last_transfers_ = rows;
  transfer_model_->set_transfers(rows);
}

void Application::refresh_direct_transfer_items(EngineDAO *dao) {
  if (!dao)
    return;
  const QVariantList rows = api_->get_direct_transfer_items(*dao).mid(0, DIRECT_TRANSFER_ITEMS);
  if (rows == last_items_)
    return;
  // Has to be read before last_items_ is overwritten. An empty model gets its rows as a whole;
  // after that, update_items changes the rows already there. A list that has emptied counts as a
  // first fill again.
  const bool first = last_items_.isEmpty() && direct_transfer_model_->rowCount() == 0;
  last_items_ = rows;
  if (first)
    direct_transfer_model_->set_items(rows);
  else
    direct_transfer_model_->update_items(rows);
}

void Application::refresh_active_sessions_items(EngineDAO *dao) {
  if (!dao)
    return;
  const QVariantList rows = api_->get_active_sessions_items(*dao);
  if (rows == last_active_)
    return;
  // The same rule as for the Direct Transfer items: decided before the last rows are replaced.
  const bool first = last_active_.isEmpty() && active_session_model_->rowCount() == 0;
  last_active_ = rows;
  if (first)
    active_session_model_->set_sessions(rows);
  else
    active_session_model_->update_sessions(rows);
}

void Application::refresh_completed_sessions_items(EngineDAO *dao, bool force) {
  if (!dao)
    return;
  QList<QVariantMap> sessions;
  for (const QVariant &row : api_->get_completed_sessions_items(*dao).mid(0, COMPLETED_SESSIONS))
    sessions << row.toMap();
  // The rows are compared after with_csv_paths has worked on them, so a difference it brings in
  // counts as a change. `force` pushes even equal rows, for updates that the rows do not show.
  QVariantList rows;
  for (const QVariantMap &row : with_csv_paths(Options::home(), sessions))
    rows << row;
  if (rows == last_completed_ && !force)
    return;
  last_completed_ = rows;
  completed_session_model_->set_sessions(rows);
}

void Application::get_last_files(const QString &engine_uid) {
  const QVariantList files = api_->get_last_files(engine_uid, RECENT_FILES);
  // The engine is part of the comparison: two accounts without recent files have equal lists, and
  // returning on the files alone would leave last_files_engine_ on the old account, which
  // force_refresh_files would then reload.
  if (files == last_files_ && engine_uid == last_files_engine_)
    return;
  last_files_ = files;
  last_files_engine_ = engine_uid;
  QStringList names;
  for (const QVariant &file : files)
    names << file.toMap().value("name").toString();
  qCDebug(lc).noquote() << QString("Recent files of %1: %2").arg(engine_uid, names.join(", "));
  file_model_->add_files(files);
}

void Application::force_refresh_files() {
  // An invalid timer lets refresh_files pass at once. The account shown last is reloaded, or the
  // first one when none has been shown yet.
  files_refreshed_.invalidate();
  refresh_files(last_files_engine_.isEmpty() ? first_engine_uid() : last_files_engine_);
}

void Application::refresh_files(const QString &engine_uid) {
  // A burst of sync events reloads the list at most once a second.
  if (files_refreshed_.isValid() && files_refreshed_.elapsed() <= 1000)
    return;
  files_refreshed_.start();
  get_last_files(engine_uid);
}

// Messages.

QString Application::translate(const QString &key, const QStringList &values) const {
  return Translator::get(key, values);
}

void Application::display_warning(const QString &title, const QString &key, const QStringList &values) {
  qCWarning(lc).noquote() << QString("%1: %2").arg(title, key);
  dialogs_->display_warning(title, key, QVariantList(values.begin(), values.end()));
}

void Application::display_info(const QString &title, const QString &key, const QStringList &values) {
  qCInfo(lc).noquote() << QString("%1: %2").arg(title, key);
  dialogs_->display_info(title, key, QVariantList(values.begin(), values.end()));
}

// Returns true only for the accepting button, so closing the box in another way counts as a no.
// The rejecting button is the default, which makes the Enter key refuse. The box owns both buttons
// and must live until the comparison is done.
bool Application::question(const QString &header, const QString &text, const QString &accept_label,
                           const QString &reject_label) {
  // The API gives plain texts: they are escaped into the box's rich text.
  std::unique_ptr<gui::MessageBox> box(dialogs_->question(header.toHtmlEscaped(), text.toHtmlEscaped()));
  QPushButton *accept = box->addButton(accept_label, QMessageBox::AcceptRole);
  QPushButton *reject = box->addButton(reject_label, QMessageBox::RejectRole);
  box->setDefaultButton(reject);
  return box->run() == static_cast<QAbstractButton *>(accept);
}

bool Application::accept_unofficial_ssl_cert(const QString &hostname) {
  return dialogs_->accept_unofficial_ssl_cert(hostname);
}

bool Application::confirm_cancel_transfer(const QString &engine_uid, qint64 transfer_id,
                                          const QString &name) {
  if (!dialogs_->confirm_cancel_transfer(engine_uid, transfer_id, name))
    return false;
  // Looked up after the answer, since the account may have gone while the box was open. False then
  // means that no upload was cancelled, although the user agreed.
  Engine *sync = sync_engine(manager_.engine(engine_uid));
  if (!sync)
    return false;
  sync->cancel_upload(transfer_id);
  return true;
}

// The pending transfers stay untouched unless the user confirms; the cancelling itself is the
// API's work.
bool Application::confirm_cancel_session(const QString &engine_uid, qint64 session_id,
                                         const QString &destination, int pending_files) {
  if (!dialogs_->confirm_cancel_session(engine_uid, session_id, destination, pending_files))
    return false;
  api_->cancel_session(engine_uid, session_id);
  return true;
}

// URLs.

QString Application::redacted_url(const QString &url) {
  const QString lower = url.left(32).toLower();
  if (lower.startsWith("ovtessal://token/"))
    return "<REDACTED>";
  if (lower.startsWith("ovtessal://authorize")) {
    const int query = url.indexOf('?');
    return query < 0 ? url : url.left(query + 1) + "<REDACTED>";
  }
  return url;
}

QString Application::_ovtessal_url_env() const {
  return qEnvironmentVariable("OVTESSAL_URL");
}

// The callers are a timer and a signal handler, and an exception must not escape from those into
// Qt's event loop, so all are caught and logged here. True means that an action was called, not
// that it has finished: several go on later, after waiting for the server.
bool Application::_handle_ovtessal_url(const QString &url) {
  try {
    return dispatch(url);
  } catch (const std::exception &error) {
    qCWarning(lc).noquote()
        << QString("Error handling URL event %1: %2").arg(redacted_url(url), error.what());
  } catch (...) {
    qCWarning(lc).noquote() << QString("Error handling URL event %1").arg(redacted_url(url));
  }
  return false;
}

// Refuses a URL in steps, from the cheapest test to the costliest, before an action is chosen:
// length, NUL characters, form, then the decoding of its path. All log lines use the redacted
// form.
bool Application::dispatch(const QString &url) {
  const QString shown = redacted_url(url);
  // Needed here too, because the URL of the command line does not pass through the listener. The
  // message gives the length and leaves the text out.
  if (url.size() > UrlHandoverListener::kMaxBytes) {
    qCWarning(lc).noquote() << QString("Refused an ovtessal:// URL of %1 characters").arg(url.size());
    return false;
  }
  if (url.contains(QChar(0))) {
    qCWarning(lc).noquote() << QString("Refused an ovtessal:// URL holding a NUL character: %1")
                                   .arg(QString(shown).replace(QChar(0), "\\0"));
    return false;
  }
  const std::optional<ProtocolUrl> parsed = parse_protocol_url(url);
  if (!parsed)
    return false;
  ProtocolUrl info = *parsed;
  const QString command = info.value("command").toLower();
  QString path;
  if (info.contains("filepath")) {
    const std::optional<QString> decoded = decoded_path(info.value("filepath"));
    if (!decoded) {
      qCWarning(lc).noquote()
          << QString("Refused the ovtessal:// URL %1: its path is not valid text").arg(shown);
      return false;
    }
    path = *decoded;
  }
  qCInfo(lc).noquote() << QString("Event URL=%1, info=%2, path=%3").arg(shown, fields_for_log(info), path);

  // The branches only choose; the call comes once at the end, after its name has been logged. The
  // lambdas hold copies of the path and fields.
  std::function<void()> action;
  QString name;
  // Any command containing "edit" starts Direct Edit, so the exception for "edit-metadata" is what
  // lets that command reach its own branch further down.
  if (command.contains("edit") && command != "edit-metadata") {
    name = "direct_edit";
    action = [this, info] { direct_edit(info); };
  } else if (command == "access-online") {
    name = "ctx_access_online";
    action = [this, path] {
      QString reason;
      if (!manager_.documents().ctx_access_online(path, &reason))
        qCWarning(lc).noquote() << reason;
    };
  } else if (command == "copy-share-link") {
    name = "ctx_copy_share_link";
    action = [this, path] {
      QString reason;
      if (manager_.documents().ctx_copy_share_link(path, &reason).isEmpty())
        qCWarning(lc).noquote() << reason;
    };
  } else if (command == "edit-metadata") {
    name = "ctx_edit_metadata";
    action = [this, path] { show_metadata(path); };
  } else if (command == "direct-transfer") {
    name = "ctx_direct_transfer";
    action = [this, path] { ctx_direct_transfer(path); };
  } else if (command == "token") {
    name = "handle_token";
    action = [this, info] { api_->handle_token(info.value("token"), info.value("username")); };
  } else if (command == "authorize") {
    name = "continue_oauth2_flow";
    // The API gets the fields of the URL without "command", which served only to choose this
    // branch.
    QVariantMap query;
    for (auto it = info.cbegin(); it != info.cend(); ++it)
      if (it.key() != "command")
        query.insert(it.key(), it.value());
    action = [this, query] { api_->continue_oauth2_flow(query); };
  } else {
    qCWarning(lc).noquote()
        << QString("Unknown event URL=%1, info=%2, path=%3").arg(shown, fields_for_log(info), path);
    return false;
  }
  qCInfo(lc).noquote() << QString("Calling %1").arg(name);
  action();
  return true;
}

void Application::direct_edit(const ProtocolUrl &info) {
  // The fields are copied into the callback, because it may run up to ten seconds later. The need
  // for a restart is asked after the wait, so that one which arose meanwhile still stops the edit.
  api_->wait_for_server_config(10, [this, info](bool available) {
    if (!available) {
      display_warning("Direct Edit - Orvane Tessal", "DIRECT_EDIT_NOT_POSSIBLE");
      return;
    }
    if (manager_.restart_needed()) {
      display_info(APP_NAME, "RESTART_NEEDED_MSG", {APP_NAME});
      return;
    }
    // Fields that the URL lacked go out as empty texts.
    Q_EMIT manager_.directEdit(info.value("server_url"), info.value("doc_id"), info.value("user"),
                               info.value("download_url"));
  });
}

void Application::ctx_direct_transfer(const QString &path) {
  // Waiting for the servers' configuration may take seconds: the loop goes on meanwhile.
  api_->wait_for_server_config(10, [this, path](bool available) {
    const QString title = "Direct Transfer - Orvane Tessal";
    if (!available) {
      display_warning(title, "DIRECT_TRANSFER_NOT_POSSIBLE");
      return;
    }
    ctx_direct_transfer_with_config(path);
  });
}

void Application::ctx_direct_transfer_with_config(const QString &path) {
  const QString title = "Direct Transfer - Orvane Tessal";
  // Read after the wait for the configuration, so that a change of the feature made in the
  // meantime is respected.
  if (!Feature::direct_transfer.load()) {
    display_warning(title, "DIRECT_TRANSFER_NOT_ENABLED");
    return;
  }
  // A path in the folder of any account is refused, not just in that of the account that would
  // receive it: with the folder "/home/u/Docs", both the folder itself and "/home/u/Docs/a.txt"
  // end here.
  for (const EnginePtr &engine : manager_.engines()) {
    if (path_is_same_or_inside(path, engine->local_folder())) {
      display_warning(title, "DIRECT_TRANSFER_NOT_ALLOWED", {path});
      return;
    }
  }
  qCInfo(lc).noquote() << QString("Direct Transfer: %1").arg(path);
  const QList<EnginePtr> engines = manager_.engines();
  // Choosing among several accounts is a dialog of its own, still to come: it answers "none".
  if (engines.size() != 1) {
    if (engines.size() > 1)
      qCInfo(lc).noquote() << "The account selection dialog is not available yet: no account chosen";
    // No account and several accounts end in the same warning; the log line above is what tells
    // them apart.
    display_warning(title, "DIRECT_TRANSFER_NO_ACCOUNT");
    return;
  }
  show_server_folders(engines.first()->uid(), path);
}

} // namespace ovtessal
