#include "ovtessal/core/options.h"

#include "orvane/version.h"
#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/logging_config.h"
#include "ovtessal/core/utils_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

namespace ovtessal {

namespace {

Q_LOGGING_CATEGORY(lc, "ovtessal.options")

using utils::normalize_and_expand_path;
using utils::normalized_path;

// ---------------------------------------------------------------------------------------------
// Coercions

const QStringList FALSE_WORDS{"false", "0", "off", "no", "non", "none", ""};

bool text_to_bool(const QString &text) {
  // The usual words for false are false; any other text is true.
  return !FALSE_WORDS.contains(text.trimmed().toLower());
}

QString format_float(double value) {
  if (std::isnan(value))
    return "nan";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  QString text = QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
  if (!text.contains('.') && !text.contains('e'))
    text += ".0";
  return text;
}

QStringList sorted_unique(QStringList items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

} // namespace

// =============================================================================================
// Setters and types

QString setter_name(Setter setter) {
  switch (setter) {
  case Setter::DEFAULT:
    return "default";
  case Setter::SERVER:
    return "server";
  case Setter::LOCAL:
    return "local";
  case Setter::CLI:
    return "cli";
  case Setter::MANUAL:
    return "manual";
  }
  return "default";
}

Setter setter_from_name(const QString &name) {
  for (Setter s : {Setter::DEFAULT, Setter::SERVER, Setter::LOCAL, Setter::CLI, Setter::MANUAL})
    if (setter_name(s) == name)
      return s;
  throw ValueError(QString("Unknown setter '%1'").arg(name));
}

QString option_type_name(OptionType type) {
  switch (type) {
  case OptionType::Null:
    return "null";
  case OptionType::Bool:
    return "bool";
  case OptionType::Int:
    return "int";
  case OptionType::Float:
    return "float";
  case OptionType::Text:
    return "text";
  case OptionType::Path:
    return "path";
  case OptionType::Sequence:
    return "sequence";
  }
  return "null";
}

// =============================================================================================
// OptionValue

OptionValue OptionValue::path(const QString &path) {
  OptionValue v;
  v.data_ = PathText{path};
  return v;
}

OptionValue OptionValue::sequence(const QStringList &items) {
  OptionValue v;
  v.data_ = sorted_unique(items);
  return v;
}

OptionValue OptionValue::list(const QStringList &items) {
  OptionValue v = sequence(items);
  v.growable_ = true;
  return v;
}

OptionValue OptionValue::from_variant(const QVariant &value) {
  if (!value.isValid() || value.isNull())
    return {};
  switch (static_cast<QMetaType::Type>(value.userType())) {
  case QMetaType::Bool:
    return value.toBool();
  case QMetaType::Int:
  case QMetaType::UInt:
  case QMetaType::Long:
  case QMetaType::ULong:
  case QMetaType::LongLong:
  case QMetaType::ULongLong:
  case QMetaType::Short:
  case QMetaType::UShort:
    return static_cast<qint64>(value.toLongLong());
  case QMetaType::Double:
  case QMetaType::Float:
    return value.toDouble();
  case QMetaType::QByteArray:
    return value.toByteArray();
  case QMetaType::QStringList:
    return list(value.toStringList());
  case QMetaType::QVariantList: {
    QStringList items;
    for (const QVariant &item : value.toList())
      items << item.toString();
    return list(items);
  }
  default:
    break;
  }
  if (value.userType() == qMetaTypeId<QJsonValue>())
    return from_json(value.value<QJsonValue>());
  if (value.userType() == qMetaTypeId<QJsonArray>())
    return from_json(QJsonValue(value.value<QJsonArray>()));
  return value.toString();
}

OptionValue OptionValue::from_json(const QJsonValue &value) {
  switch (value.type()) {
  case QJsonValue::Null:
  case QJsonValue::Undefined:
    return {};
  case QJsonValue::Bool:
    return value.toBool();
  case QJsonValue::Double: {
    const double d = value.toDouble();
    // JSON has one number type: whole numbers are integers.
    if (std::floor(d) == d && std::fabs(d) < 9.0e15)
      return static_cast<qint64>(d);
    return d;
  }
  case QJsonValue::String:
    return value.toString();
  case QJsonValue::Array: {
    QStringList items;
    for (const QJsonValue &item : value.toArray())
      items << (item.isString() ? item.toString() : from_json(item).repr());
    return list(items);
  }
  case QJsonValue::Object:
    break;
  }
  return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

OptionType OptionValue::type() const {
  switch (data_.index()) {
  case 0:
    return OptionType::Null;
  case 1:
    return OptionType::Bool;
  case 2:
    return OptionType::Int;
  case 3:
    return OptionType::Float;
  case 4:
    return OptionType::Text;
  case 5:
    return OptionType::Path;
  default:
    return OptionType::Sequence;
  }
}

bool OptionValue::to_bool() const {
  switch (type()) {
  case OptionType::Null:
    return false;
  case OptionType::Bool:
    return std::get<bool>(data_);
  case OptionType::Int:
    return std::get<qint64>(data_) != 0;
  case OptionType::Float:
    return std::get<double>(data_) != 0.0;
  case OptionType::Text:
    return text_to_bool(std::get<QString>(data_));
  case OptionType::Path:
    return !std::get<PathText>(data_).path.isEmpty();
  case OptionType::Sequence:
    return !std::get<QStringList>(data_).isEmpty();
  }
  return false;
}

qint64 OptionValue::to_int() const {
  switch (type()) {
  case OptionType::Bool:
    return std::get<bool>(data_) ? 1 : 0;
  case OptionType::Int:
    return std::get<qint64>(data_);
  case OptionType::Float:
    return static_cast<qint64>(std::get<double>(data_));
  case OptionType::Text:
    return std::get<QString>(data_).trimmed().toLongLong();
  default:
    return 0;
  }
}

double OptionValue::to_float() const {
  switch (type()) {
  case OptionType::Bool:
    return std::get<bool>(data_) ? 1.0 : 0.0;
  case OptionType::Int:
    return static_cast<double>(std::get<qint64>(data_));
  case OptionType::Float:
    return std::get<double>(data_);
  case OptionType::Text:
    return std::get<QString>(data_).trimmed().toDouble();
  default:
    return 0.0;
  }
}

QString OptionValue::to_string() const {
  switch (type()) {
  case OptionType::Null:
    return QString();
  case OptionType::Text:
    return std::get<QString>(data_);
  case OptionType::Path:
    return std::get<PathText>(data_).path;
  default:
    return repr();
  }
}

QStringList OptionValue::to_list() const {
  switch (type()) {
  case OptionType::Null:
    return {};
  case OptionType::Sequence:
    return std::get<QStringList>(data_);
  default:
    return {to_string()};
  }
}

QVariant OptionValue::to_variant() const {
  switch (type()) {
  case OptionType::Null:
    return QVariant();
  case OptionType::Bool:
    return std::get<bool>(data_);
  case OptionType::Int:
    return static_cast<qlonglong>(std::get<qint64>(data_));
  case OptionType::Float:
    return std::get<double>(data_);
  case OptionType::Text:
  case OptionType::Path:
    return to_string();
  case OptionType::Sequence:
    return std::get<QStringList>(data_);
  }
  return QVariant();
}

QString OptionValue::repr() const {
  switch (type()) {
  case OptionType::Null:
    return "none";
  case OptionType::Bool:
    return std::get<bool>(data_) ? "true" : "false";
  case OptionType::Int:
    return QString::number(std::get<qint64>(data_));
  case OptionType::Float:
    return format_float(std::get<double>(data_));
  case OptionType::Text:
    return std::get<QString>(data_);
  case OptionType::Path:
    return std::get<PathText>(data_).path;
  case OptionType::Sequence: {
    QStringList quoted;
    for (const QString &item : std::get<QStringList>(data_))
      quoted << "'" + item + "'";
    return "(" + quoted.join(", ") + ")";
  }
  }
  return QString();
}

bool OptionValue::operator==(const OptionValue &other) const {
  return data_ == other.data_;
}

// =============================================================================================
// Feature and Behavior

namespace {

struct FeatureField {
  const char *name;
  std::atomic<bool> *field;
  bool default_value;
};

const std::vector<FeatureField> &feature_fields() {
  static const std::vector<FeatureField> fields{
      {"auto_update", &Feature::auto_update, false},
      {"synchronization", &Feature::synchronization, false},
      {"direct_edit", &Feature::direct_edit, true},
      {"direct_transfer", &Feature::direct_transfer, true},
      {"document_type_selection", &Feature::document_type_selection, false},
      {"s3", &Feature::s3, false},
  };
  return fields;
}

const std::vector<FeatureField> &behavior_fields() {
  static const std::vector<FeatureField> fields{{"server_deletion", &Behavior::server_deletion, true}};
  return fields;
}

const FeatureField *find_field(const std::vector<FeatureField> &fields, const QString &name) {
  for (const auto &f : fields)
    if (name == QLatin1String(f.name))
      return &f;
  return nullptr;
}

std::mutex disabled_mutex;
QStringList disabled_features;

} // namespace

QStringList Feature::names() {
  QStringList result;
  for (const auto &f : feature_fields())
    result << f.name;
  return result;
}

bool Feature::has(const QString &name) {
  return find_field(feature_fields(), name) != nullptr;
}

bool Feature::get(const QString &name) {
  if (const auto *f = find_field(feature_fields(), name))
    return f->field->load();
  throw ValueError(QString("Unknown feature '%1'").arg(name));
}

void Feature::set(const QString &name, bool value) {
  if (const auto *f = find_field(feature_fields(), name))
    return f->field->store(value);
  throw ValueError(QString("Unknown feature '%1'").arg(name));
}

QStringList Feature::beta() {
  return {"s3"};
}

QStringList Feature::disabled() {
  std::lock_guard lock(disabled_mutex);
  return disabled_features;
}

void Feature::set_disabled(const QStringList &names) {
  std::lock_guard lock(disabled_mutex);
  disabled_features = names;
}

void Feature::reset() {
  for (const auto &f : feature_fields())
    f.field->store(f.default_value);
}

QStringList Behavior::names() {
  QStringList result;
  for (const auto &f : behavior_fields())
    result << f.name;
  return result;
}

bool Behavior::has(const QString &name) {
  return find_field(behavior_fields(), name) != nullptr;
}

bool Behavior::get(const QString &name) {
  if (const auto *f = find_field(behavior_fields(), name))
    return f->field->load();
  throw ValueError(QString("Unknown behavior '%1'").arg(name));
}

void Behavior::set(const QString &name, bool value) {
  if (const auto *f = find_field(behavior_fields(), name))
    return f->field->store(value);
  throw ValueError(QString("Unknown behavior '%1'").arg(name));
}

void Behavior::reset() {
  for (const auto &f : behavior_fields())
    f.field->store(f.default_value);
}

// =============================================================================================
// The registry

namespace {

struct Entry {
  OptionValue value;
  Setter setter = Setter::DEFAULT;
};

bool is_frozen_build() {
#ifdef OVTESSAL_FROZEN
  return true;
#else
  return false;
#endif
}

bool is_alpha_version(const QString &version) {
  return version.count('.') != 2;
}

QString default_res_dir() {
  if (is_frozen_build() && QCoreApplication::instance())
    return QCoreApplication::applicationDirPath() + "/data";
#ifdef OVTESSAL_SOURCE_DIR
  return QString::fromUtf8(OVTESSAL_SOURCE_DIR) + "/data";
#else
  return QDir::currentPath() + "/data";
#endif
}

std::map<QString, OptionValue> built_in_defaults() {
  const QString version = QString::fromUtf8(OVTESSAL_VERSION);
  const bool alpha = is_alpha_version(version);
  const bool frozen = is_frozen_build();
  const QString home = normalized_path(QDir::homePath());
  std::map<QString, OptionValue> d{
      {"big_file", 300},
      {"browser_startup_page", "tessal_browser_login.jsp"},
      {"ca_bundle", OptionValue()},
      {"cert_file", OptionValue()},
      {"cert_key_file", OptionValue()},
      {"channel", "centralized"},
      {"chunk_limit", 20},
      {"chunk_size", 20},
      {"cipher_key_suffix", "Tessal"},
      {"chunk_upload", true},
      {"client_version", OptionValue()},
      {"custom_metrics", true},
      {"custom_metrics_poll_interval", 900},
      {"database_batch_size", 256},
      {"debug", false},
      {"delay", 30},
      {"deletion_behavior", "unsync"},
      {"disabled_file_integrity_check", false},
      // Milliseconds between two looks at the pairs set aside after an error.
      {"error_check_interval_ms", 1000},
      {"no_space_check_interval", 30},
      {"disallowed_types_for_dt", OptionValue::sequence({"Domain", "Section"})},
      {"dt_hide_personal_space", false},
      {"findersync_batch_size", 50},
      {"feature_systray_history", -1},
      {"force_locale", OptionValue()},
      {"handshake_timeout", 60},
      {"home", OptionValue::path(home)},
      {"ignored_files", OptionValue::sequence({R"(^atmp\d+$)"})},
      {"ignored_prefixes", OptionValue::sequence({".", "desktop.ini", "icon\r", "thumbs.db", "~$"})},
      {"ignored_suffixes",
       OptionValue::sequence({".bak", ".crdownload", ".dwl", ".dwl2", ".idlk", ".lnk", ".lock", ".ovpart",
                              ".part", ".partial", ".swp", ".tmp", "~"})},
      {"is_alpha", alpha},
      {"is_frozen", frozen},
      {"light_icons", false},
      // Milliseconds the local watcher gathers file-system events before it handles them: the
      // creation and the writes of one save come as one batch.
      {"local_event_batch_ms", 100},
      {"locale", "en"},
      {"log_level_console", "WARNING"},
      {"log_level_file", (alpha || !frozen) ? "DEBUG" : "INFO"},
      {"max_errors", 3},
      {"ovtessal_home", OptionValue::path(normalized_path(home + "/.orvane-tessal"))},
      {"nofscheck", false},
      {"oauth2_authorization_endpoint", OptionValue()},
      {"oauth2_client_id", "orvane-tessal"},
      {"oauth2_client_secret", OptionValue()},
      {"oauth2_openid_configuration_url", OptionValue()},
      {"oauth2_scope", OptionValue()},
      {"oauth2_redirect_uri", "ovtessal://authorize"},
      {"oauth2_token_endpoint", OptionValue()},
      // Seconds a pair another processor holds waits before it is tried again.
      {"pair_in_use_delay", 3},
      {"protocol_url", OptionValue()},
      {"proxy_server", OptionValue()},
      // Seconds a file seen changing must be left alone before its content is read and sent.
      {"quiet_delay", 5},
      {"remote_debugger", false},
      {"remote_repo", "default"},
      {"res_dir", OptionValue::path(normalized_path(default_res_dir()))},
      {"session_uid", QUuid::createUuid().toString(QUuid::WithoutBraces)},
      {"ssl_no_verify", false},
      {"startup_page", "tessal_login.jsp"},
      {"sync_and_quit", false},
      {"sync_root_max_level", 2},
      {"synchronization_enabled", false},
      {"system_wide", false},
      {"theme", "ui5"},
      {"timeout", 30},
      {"tmp_file_limit", 10.0},
      {"update_check_delay", 3600},
      {"update_site_url", "https://updates.orvane.example/tessal/"},
      {"use_analytics", false},
      {"use_idempotent_requests", true},
      {"use_sentry", true},
      {"xxx_broken_update", OptionValue()},
  };
#ifdef Q_OS_WIN
  d["system_wide"] = QCoreApplication::instance() &&
                     QFileInfo::exists(QCoreApplication::applicationDirPath() + "/system-wide.txt");
#endif
  for (const auto &f : feature_fields())
    d["feature_" + QString::fromLatin1(f.name)] = f.default_value;
  return d;
}

QString check_log_level(const OptionValue &value) {
  if (value.type() != OptionType::Text)
    throw ValueError(QString("Unknown logging level %1, need to be one of %2.")
                         .arg(value.repr(), logging::level_names().join(", ")));
  return logging::level_name(logging::check_level(value.to_string()));
}

bool is_number(const OptionValue &v) {
  return v.type() == OptionType::Int || v.type() == OptionType::Float;
}

std::map<QString, Options::Checker> built_in_checkers() {
  std::map<QString, Options::Checker> c;
  c["chunk_limit"] = [](const OptionValue &v) {
    if (is_number(v) && v.to_float() <= 0)
      throw ValueError(QString("Chunk limit must be above 0 (got %1)").arg(v.repr()));
    return v;
  };
  c["chunk_size"] = [](const OptionValue &v) {
    if (is_number(v) && (v.to_float() <= 0 || v.to_float() > 5120))
      throw ValueError(
          QString("Chunk size must be between 1 MiB and 5120 MiB [5 GiB] (got %1)").arg(v.repr()));
    return v;
  };
  c["quiet_delay"] = [](const OptionValue &v) {
    if (is_number(v) && v.to_float() < 0)
      throw ValueError(QString("Quiet delay must be 0 or more seconds (got %1)").arg(v.repr()));
    return v;
  };
  for (const char *name :
       {"local_event_batch_ms", "pair_in_use_delay", "error_check_interval_ms", "no_space_check_interval"}) {
    c[name] = [name](const OptionValue &v) {
      bool ok = v.type() == OptionType::Int;
      qint64 value = v.to_int();
      if (v.type() == OptionType::Text)
        value = v.to_string().trimmed().toLongLong(&ok);
      if (!ok || value < 0)
        throw ValueError(QString("'%1' must be a whole number, 0 or more (got %2)").arg(name, v.repr()));
      return OptionValue(value);
    };
  }
  c["client_version"] = [](const OptionValue &v) {
    if (!v.is_null() && orvane::version_lt(v.to_string(), "4.2.0"))
      throw ValueError(
          QString("Downgrade to version '%1' is not possible. It must be >= '4.2.0'.").arg(v.to_string()));
    return v;
  };
  c["deletion_behavior"] = [](const OptionValue &v) {
    const QString text = v.to_string();
    if (v.type() != OptionType::Text || (text != "unsync" && text != "delete_server"))
      throw ValueError(QString("Unknown deletion behavior '%1'").arg(v.repr()));
    return v;
  };
  c["use_sentry"] = [](const OptionValue &v) {
    if (!Options::is_frozen() || Options::is_alpha())
      throw ValueError("Sentry is forcibly enabled on alpha versions or when the app is ran from sources");
    return v;
  };
  c["sync_root_max_level"] = [](const OptionValue &v) {
    bool ok = is_number(v) || v.type() == OptionType::Bool;
    qint64 level = v.to_int();
    if (v.type() == OptionType::Text)
      level = v.to_string().trimmed().toLongLong(&ok);
    if (v.type() == OptionType::Float && std::floor(v.to_float()) != v.to_float())
      ok = false;
    if (!ok || level < 0 || level > 4)
      throw ValueError("'sync_root_max_level' must be between 0 and 4 (inclusive).");
    return OptionValue(level);
  };
  c["tmp_file_limit"] = [](const OptionValue &v) {
    bool ok = is_number(v);
    double limit = v.to_float();
    if (v.type() == OptionType::Text)
      limit = v.to_string().trimmed().toDouble(&ok);
    if (!ok || !(limit > 0))
      throw ValueError("Temporary file limit must be above 0");
    return OptionValue(limit);
  };
  // An empty path means no path (never the working folder).
  c["ca_bundle"] = [](const OptionValue &v) {
    if (v.is_null() || (v.type() == OptionType::Text && v.to_string().trimmed().isEmpty()))
      return OptionValue();
    const QString path = normalize_and_expand_path(v.to_string());
    if (!QFileInfo::exists(path))
      throw ValueError(QString("'%1' does not exist").arg(v.to_string()));
    return OptionValue::path(path);
  };
  const Options::Checker cert = [](const OptionValue &v) {
    if (v.is_null() || (v.type() == OptionType::Text && v.to_string().trimmed().isEmpty()))
      return OptionValue();
    const QString path = normalize_and_expand_path(v.to_string());
    if (!QFileInfo(path).isFile())
      throw ValueError(QString("The file '%1' does not exist").arg(v.to_string()));
    return OptionValue(path);
  };
  c["cert_file"] = cert;
  c["cert_key_file"] = cert;
  c["log_level_console"] = [](const OptionValue &v) { return OptionValue(check_log_level(v)); };
  c["log_level_file"] = [](const OptionValue &v) {
    const QString level = check_log_level(v);
    if ((Options::is_alpha() || !Options::is_frozen()) &&
        level != Options::default_value("log_level_file").to_string())
      throw ValueError(
          "DEBUG logs are forcibly enabled on alpha versions or when the app is ran from sources");
    return OptionValue(level);
  };
  return c;
}

std::map<QString, Options::Callback> built_in_callbacks() {
  std::map<QString, Options::Callback> c;
  for (const auto &f : feature_fields()) {
    std::atomic<bool> *field = f.field;
    c["feature_" + QString::fromLatin1(f.name)] = [field](const OptionValue &v) {
      const bool value = v.to_bool();
      if (field->load() != value)
        field->store(value);
    };
  }
  c["deletion_behavior"] = [](const OptionValue &v) {
    qCInfo(lc).noquote() << QString("Deletion behavior set to '%1'").arg(v.to_string());
  };
  c["synchronization_enabled"] = [](const OptionValue &v) {
    qCWarning(lc).noquote()
        << "The option is deprecated since 5.2.0 and will be removed in a future release. "
           "Use 'feature.synchronization' instead.";
    Options::set("feature_synchronization", v, Setter::MANUAL);
  };
  return c;
}

void default_feature_handler(const QString &name, bool value, Setter setter) {
  Options::set("feature_" + name, value, setter, false);
}

struct Registry {
  std::recursive_mutex mutex;
  std::map<QString, Entry> table;
  std::map<QString, OptionValue> defaults;
  std::map<QString, Options::Checker> checkers;
  std::map<QString, Options::Callback> callbacks;
  Options::FeatureHandler feature_handler = default_feature_handler;

  Registry() : defaults(built_in_defaults()), checkers(built_in_checkers()), callbacks(built_in_callbacks()) {
    restore();
  }
  void restore() {
    table.clear();
    for (const auto &[name, value] : defaults)
      table[name] = Entry{value, Setter::DEFAULT};
  }
};

Registry &registry() {
  static Registry instance;
  return instance;
}

QString source_text(const QString &file, const QString &section) {
  if (file.isEmpty())
    return QString();
  if (section.isEmpty())
    return QString(" From '%1'.").arg(file);
  return QString(" From '%1', section [%2].").arg(file, section);
}

// A value as shown in log lines and textual forms: secrets masked.
QString display(const QString &name, const OptionValue &value) {
  if (!value.is_null() && Options::secret_names().contains(name))
    return SECRET_MASK;
  QString text = value.repr();
  // A proxy written without a scheme ("user:password@host:port") still hides its credentials.
  if (name == "proxy_server" && !text.contains("://") && text.contains('@'))
    text = SECRET_MASK + text.mid(text.lastIndexOf('@'));
  return mask_secrets(text);
}

// Step 4 of a set: sequences merged or kept, then booleans and integers coerced.
OptionValue coerce(const OptionValue &value, const OptionValue &current) {
  OptionValue result = value;
  if (value.is_growable()) {
    QStringList items = value.to_list();
    if (current.type() == OptionType::Sequence)
      items += current.to_list();
    result = OptionValue::sequence(items);
  } else if (value.type() == OptionType::Sequence) {
    result = OptionValue::sequence(value.to_list());
  }
  if (current.type() == OptionType::Bool) {
    return result.to_bool();
  }
  if (current.type() == OptionType::Int) {
    switch (result.type()) {
    case OptionType::Bool:
    case OptionType::Int:
      return result.to_int();
    case OptionType::Float: {
      const double d = result.to_float();
      // Only whole numbers convert; a fraction would be lost silently.
      if (std::floor(d) == d && std::fabs(d) < 9.0e18)
        return static_cast<qint64>(d);
      return result;
    }
    case OptionType::Text: {
      bool ok = false;
      const qint64 number = result.to_string().trimmed().toLongLong(&ok);
      return ok ? OptionValue(number) : result;
    }
    default:
      return result;
    }
  }
  return result;
}

} // namespace

QString Options::normalize_name(const QString &name) {
  QString result = name;
  result.replace('-', '_').replace('.', '_');
  return result.toLower();
}

QStringList Options::ignored_names() {
  return {"local_folder", "file",    "log_filename", "password", "original_version",
          "remote_root",  "command", "orvane_url",   "username"};
}

QStringList Options::secret_names() {
  return {"oauth2_client_secret"};
}

OptionValue Options::get(const QString &name) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.table.find(normalize_name(name));
  return it == r.table.end() ? OptionValue() : it->second.value;
}

Setter Options::setter(const QString &name) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.table.find(normalize_name(name));
  return it == r.table.end() ? Setter::DEFAULT : it->second.setter;
}

bool Options::contains(const QString &name) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  return r.table.count(normalize_name(name)) > 0;
}

QStringList Options::names() {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  QStringList result;
  for (const auto &[name, entry] : r.table)
    result << name;
  return result;
}

OptionValue Options::default_value(const QString &name) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.defaults.find(normalize_name(name));
  return it == r.defaults.end() ? OptionValue() : it->second;
}

void Options::set(const QString &raw_name, const OptionValue &raw_value, Setter setter, bool fail_on_error,
                  const QString &file, const QString &section) {
  const QString name = normalize_name(raw_name);

  const QString bare = name.startsWith("feature_") ? name.mid(8) : name;
  if (Feature::disabled().contains(bare)) {
    qCWarning(lc).noquote() << QString("'%1' cannot be changed.").arg(name);
    return;
  }

  auto &r = registry();
  Callback callback;
  OptionValue stored;
  {
    std::unique_lock lock(r.mutex);
    const auto it = r.table.find(name);
    if (it == r.table.end()) {
      lock.unlock();
      if (ignored_names().contains(name))
        return;
      const QString message =
          QString("'%1' is not a recognized parameter.").arg(name) + source_text(file, section);
      if (fail_on_error)
        throw UnknownOptionError(message);
      qCWarning(lc).noquote() << message;
      return;
    }
    const Entry current = it->second;
    OptionValue value = coerce(raw_value, current.value);

    if (const auto checker = r.checkers.find(name); checker != r.checkers.end()) {
      try {
        value = checker->second(value);
      } catch (const ValueError &error) {
        lock.unlock();
        qCWarning(lc).noquote() << mask_secrets(error.message());
        qCWarning(lc).noquote() << QString("Callback check for '%1' denied modification. Value is still %2.")
                                       .arg(name, display(name, current.value));
        return;
      }
    }

    // A path option keeps paths: normalise before comparing so that the same folder written
    // differently is recognised as unchanged.
    if (current.value.type() == OptionType::Path && value.type() == OptionType::Text)
      value = OptionValue::path(normalize_and_expand_path(value.to_string()));

    if (value == current.value && setter != Setter::LOCAL && setter != Setter::MANUAL)
      return;

    if (!current.value.is_null() && value.type() != current.value.type()) {
      lock.unlock();
      const QString message =
          QString("The type of the '%1' option is %2, while %3 is required.")
              .arg(name, option_type_name(value.type()), option_type_name(current.value.type())) +
          source_text(file, section);
      if (fail_on_error)
        throw OptionTypeError(message);
      qCWarning(lc).noquote() << message;
      return;
    }

    if (static_cast<int>(setter) < static_cast<int>(current.setter))
      return;

    it->second = Entry{value, setter};
    stored = value;
    if (const auto cb = r.callbacks.find(name); cb != r.callbacks.end())
      callback = cb->second;
    lock.unlock();
    qCInfo(lc).noquote() << QString("Option '%1' updated: %2 -> %3 [%4]")
                                .arg(name, display(name, current.value), display(name, value),
                                     setter_name(setter));
  }
  qCDebug(lc).noquote() << short_form();
  if (callback)
    callback(stored);
}

void Options::update(const std::vector<std::pair<QString, OptionValue>> &items, Setter setter,
                     bool fail_on_error, const QString &file, const QString &section) {
  for (const auto &[name, value] : items)
    set(name, value, setter, fail_on_error, file, section);
}

void Options::update(const QVariantMap &items, Setter setter, bool fail_on_error, const QString &file,
                     const QString &section) {
  for (auto it = items.cbegin(); it != items.cend(); ++it)
    set(it.key(), OptionValue::from_variant(it.value()), setter, fail_on_error, file, section);
}

void Options::update(const QJsonObject &items, Setter setter, bool fail_on_error, const QString &file,
                     const QString &section) {
  for (auto it = items.begin(); it != items.end(); ++it)
    set(it.key(), OptionValue::from_json(it.value()), setter, fail_on_error, file, section);
}

namespace {

QString form(bool only_changed) {
  auto &r = registry();
  QStringList parts;
  {
    std::lock_guard lock(r.mutex);
    for (const auto &[name, entry] : r.table) {
      if (only_changed && entry.setter == Setter::DEFAULT)
        continue;
      parts << QString("%1[%2]=%3").arg(name, setter_name(entry.setter), display(name, entry.value));
    }
  }
  return "Options(" + parts.join(", ") + ")";
}

} // namespace

QString Options::textual_form() {
  return form(false);
}

QString Options::short_form() {
  return form(true);
}

void Options::register_checker(const QString &name, Checker checker) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  r.checkers[normalize_name(name)] = std::move(checker);
}

void Options::register_callback(const QString &name, Callback callback) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  r.callbacks[normalize_name(name)] = std::move(callback);
}

void Options::set_feature_handler(FeatureHandler handler) {
  auto &r = registry();
  std::lock_guard lock(r.mutex);
  r.feature_handler = handler ? std::move(handler) : FeatureHandler(default_feature_handler);
}

QString Options::apply_server_configuration(QJsonObject config) {
  const QString ui = config.take("ui").toString();

  if (config.contains("beta_channel")) {
    const bool beta = OptionValue::from_json(config.take("beta_channel")).to_bool();
    if (beta)
      config["channel"] = "beta";
  }

  if (config.contains("ovtessal_home") && config.value("ovtessal_home").isString())
    config["ovtessal_home"] = normalize_and_expand_path(config.value("ovtessal_home").toString());

  if (config.contains("behavior")) {
    const QJsonObject behaviors = config.take("behavior").toObject();
    for (auto it = behaviors.begin(); it != behaviors.end(); ++it) {
      const QString name = normalize_name(it.key());
      if (!Behavior::has(name)) {
        qCWarning(lc).noquote() << QString("Invalid behavior: '%1'").arg(name);
        continue;
      }
      if (!it.value().isBool()) {
        qCWarning(lc).noquote() << QString("Invalid behavior value: %1 (a boolean is required)")
                                       .arg(OptionValue::from_json(it.value()).repr());
        continue;
      }
      const bool value = it.value().toBool();
      if (Behavior::get(name) != value) {
        qCInfo(lc).noquote() << QString("Updating behavior '%1' to %2").arg(name, value ? "true" : "false");
        Behavior::set(name, value);
      }
    }
  }

  if (config.contains("feature")) {
    const QJsonObject features = config.take("feature").toObject();
    FeatureHandler handler;
    {
      auto &r = registry();
      std::lock_guard lock(r.mutex);
      handler = r.feature_handler;
    }
    for (auto it = features.begin(); it != features.end(); ++it)
      handler(normalize_name(it.key()), OptionValue::from_json(it.value()).to_bool(), Setter::SERVER);
  }

  update(config, Setter::SERVER, false);
  return ui;
}

void Options::reset() {
  {
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    r.restore();
  }
  Feature::reset();
  Behavior::reset();
}

} // namespace ovtessal
