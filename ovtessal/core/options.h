// The process-wide options registry, and the feature and behaviour switches.
//
// Every option has a built-in default and remembers which kind of source set its current
// value. A source of lower priority never overwrites a value set by a source of higher
// priority:  DEFAULT < SERVER < LOCAL < CLI < MANUAL.
//
// Usage:
//   Options::set("delay", 60, Setter::CLI);               // throws on unknown names / wrong types
//   Options::set("delay", "60", Setter::LOCAL, false);    // logs instead of throwing
//   int delay = Options::get_int("delay");
//   QString home = Options::home();
//   Options::update(items, Setter::SERVER, false);
//   if (Feature::direct_edit) ...
//
// Values keep their type (OptionValue): null, bool, int, float, text, path, sorted sequence.
// A sequence comes in two kinds: a growable list (OptionValue::list, a JSON array or a list
// given by a caller) is merged with the current value; a fixed sequence (OptionValue::sequence,
// a multi-line config.ini value, a sequence set in code) replaces it. Both are stored sorted
// and without duplicates.
//
// Names are normalised on input: "-" and "." become "_", then lower case. The built-in table
// (names, defaults, types) is built_in_defaults() in options.cpp; "remote_debugger" (bool, false) is the
// developer switch that makes console mode wait for an external debugger.
//
// The registry is guarded for use from any thread; checkers and callbacks run on the thread
// that sets the value.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace ovtessal {

// Who set an option's value; the order is the priority (higher wins).
enum class Setter { DEFAULT = 0, SERVER = 1, LOCAL = 2, CLI = 3, MANUAL = 4 };

QString setter_name(Setter setter);
// "default", "server", "local", "cli" or "manual"; throws ValueError otherwise.
Setter setter_from_name(const QString &name);

enum class OptionType { Null, Bool, Int, Float, Text, Path, Sequence };

// "null", "bool", "int", "float", "text", "path", "sequence" (used in the type-mismatch message).
QString option_type_name(OptionType type);

// A typed option value.
class OptionValue {
public:
  OptionValue() = default; // null
  OptionValue(std::nullptr_t) {}
  OptionValue(bool value) : data_(value) {}
  OptionValue(int value) : data_(static_cast<qint64>(value)) {}
  OptionValue(qint64 value) : data_(value) {}
  OptionValue(long value) : data_(static_cast<qint64>(value)) {}
  OptionValue(unsigned value) : data_(static_cast<qint64>(value)) {}
  OptionValue(unsigned long value) : data_(static_cast<qint64>(value)) {}
  OptionValue(unsigned long long value) : data_(static_cast<qint64>(value)) {}
  OptionValue(double value) : data_(value) {}
  OptionValue(const QString &text) : data_(text) {}
  OptionValue(const char *text) : data_(QString::fromUtf8(text)) {}
  // Bytes are decoded as UTF-8.
  OptionValue(const QByteArray &bytes) : data_(QString::fromUtf8(bytes)) {}

  // A file-system path (kept as given; the registry normalises it when storing).
  static OptionValue path(const QString &path);
  // A fixed sequence: replaces the current value.
  static OptionValue sequence(const QStringList &items);
  // A growable list: merged with the current sequence (set union).
  static OptionValue list(const QStringList &items);
  // From Qt data: lists and JSON arrays give growable lists; QJsonValue and QVariant scalars
  // give the matching type; an invalid QVariant gives null.
  static OptionValue from_variant(const QVariant &value);
  static OptionValue from_json(const QJsonValue &value);

  OptionType type() const;
  bool is_null() const { return type() == OptionType::Null; }
  bool is_growable() const { return type() == OptionType::Sequence && growable_; }

  // Loose readers: each gives the natural conversion, or the type's zero value.
  bool to_bool() const;
  qint64 to_int() const;
  double to_float() const;
  QString to_string() const; // text or path; numbers and booleans as in the textual form
  QStringList to_list() const;
  QVariant to_variant() const;

  // The value as shown in messages and the textual forms: none, true/false, 30, 10.0,
  // text as it is, sequences as ('a', 'b').
  QString repr() const;

  // Same type and same content (a growable and a fixed sequence compare by content).
  bool operator==(const OptionValue &other) const;
  bool operator!=(const OptionValue &other) const { return !(*this == other); }

private:
  struct PathText {
    QString path;
    bool operator==(const PathText &o) const { return path == o.path; }
  };
  std::variant<std::monostate, bool, qint64, double, QString, PathText, QStringList> data_;
  bool growable_ = false;
};

// Raised by Options::set for an unknown option name (with fail_on_error).
class UnknownOptionError : public std::runtime_error {
public:
  explicit UnknownOptionError(const QString &message) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromStdString(what()); }
};

// Raised by Options::set for a value of the wrong type (with fail_on_error).
class OptionTypeError : public std::runtime_error {
public:
  explicit OptionTypeError(const QString &message) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromStdString(what()); }
};

// Features that can be switched locally and by the server; each has the option
// "feature_<name>" whose callback keeps the field in step.
struct Feature {
  static inline std::atomic<bool> auto_update{false};
  static inline std::atomic<bool> synchronization{false};
  static inline std::atomic<bool> direct_edit{true};
  static inline std::atomic<bool> direct_transfer{true};
  static inline std::atomic<bool> document_type_selection{false};
  static inline std::atomic<bool> s3{false};

  // Field names in declaration order.
  static QStringList names();
  static bool has(const QString &name);
  // Throws ValueError for an unknown name.
  static bool get(const QString &name);
  static void set(const QString &name, bool value);
  // Features shown as beta in the settings ("s3").
  static QStringList beta();
  // Features that can never be changed (empty by default).
  static QStringList disabled();
  static void set_disabled(const QStringList &names);
  // Back to the built-in defaults (start of a test).
  static void reset();
};

// Switches only the server may change.
struct Behavior {
  static inline std::atomic<bool> server_deletion{true};

  static QStringList names();
  static bool has(const QString &name);
  static bool get(const QString &name);
  static void set(const QString &name, bool value);
  static void reset();
};

// The global registry. Not instantiable: every operation is static.
class Options {
public:
  Options() = delete;

  // Validates, may normalise or reject the value. Rejects by throwing ValueError with its message.
  using Checker = std::function<OptionValue(const OptionValue &)>;
  // Runs after a change, with the new value.
  using Callback = std::function<void(const OptionValue &)>;
  // The Manager's feature switch (name without "feature_", value, setter). Server
  // configuration features go through it; by default it only sets the option.
  using FeatureHandler = std::function<void(const QString &, bool, Setter)>;

  // The current value; null for an unknown name.
  static OptionValue get(const QString &name);
  static bool get_bool(const QString &name) { return get(name).to_bool(); }
  static qint64 get_int(const QString &name) { return get(name).to_int(); }
  static double get_float(const QString &name) { return get(name).to_float(); }
  static QString get_string(const QString &name) { return get(name).to_string(); }
  static QString get_path(const QString &name) { return get(name).to_string(); }
  static QStringList get_list(const QString &name) { return get(name).to_list(); }

  // Typed accessors for the options read in many places.
  // The application's own folder (option `ovtessal_home`).
  static QString home() { return get_path(QStringLiteral("ovtessal_home")); }
  // The user's home folder (option `home`).
  static QString user_home() { return get_path(QStringLiteral("home")); }
  static bool ssl_no_verify() { return get_bool(QStringLiteral("ssl_no_verify")); }
  static bool is_frozen() { return get_bool(QStringLiteral("is_frozen")); }
  static bool is_alpha() { return get_bool(QStringLiteral("is_alpha")); }
  static bool debug() { return get_bool(QStringLiteral("debug")); }
  static bool nofscheck() { return get_bool(QStringLiteral("nofscheck")); }
  static bool use_sentry() { return get_bool(QStringLiteral("use_sentry")); }
  static bool custom_metrics() { return get_bool(QStringLiteral("custom_metrics")); }
  static bool disabled_file_integrity_check() {
    return get_bool(QStringLiteral("disabled_file_integrity_check"));
  }
  static QStringList ignored_prefixes() { return get_list(QStringLiteral("ignored_prefixes")); }
  // The engine's pace: how long the local watcher gathers file-system events into one batch, how
  // long a pair held by another processor waits before it is tried again, and how often the pairs
  // set aside after an error are looked at. Short values make tests fast; users keep the defaults.
  static int local_event_batch_ms() { return int(get_int(QStringLiteral("local_event_batch_ms"))); }
  static int pair_in_use_delay() { return int(get_int(QStringLiteral("pair_in_use_delay"))); }
  static int error_check_interval_ms() { return int(get_int(QStringLiteral("error_check_interval_ms"))); }
  // Seconds between two looks at the free space while an engine is suspended for a full disk.
  static int no_space_check_interval() { return int(get_int(QStringLiteral("no_space_check_interval"))); }
  static QStringList ignored_suffixes() { return get_list(QStringLiteral("ignored_suffixes")); }
  static QString cipher_key_suffix() { return get_string(QStringLiteral("cipher_key_suffix")); }
  static qint64 handshake_timeout() { return get_int(QStringLiteral("handshake_timeout")); }
  static QString ca_bundle() { return get_path(QStringLiteral("ca_bundle")); }
  static QString cert_file() { return get_path(QStringLiteral("cert_file")); }
  static QString cert_key_file() { return get_path(QStringLiteral("cert_key_file")); }
  // Who set the current value; DEFAULT for an unknown name.
  static Setter setter(const QString &name);
  static bool contains(const QString &name);
  static QStringList names();
  // The built-in default of an option (null for an unknown name).
  static OptionValue default_value(const QString &name);

  // Sets an option. fail_on_error: raise UnknownOptionError / OptionTypeError instead of
  // logging a warning. file and section name the source in messages.
  static void set(const QString &name, const OptionValue &value, Setter setter = Setter::DEFAULT,
                  bool fail_on_error = true, const QString &file = QString(),
                  const QString &section = QString());

  // (name, value) pairs, applied in order.
  using Items = std::vector<std::pair<QString, OptionValue>>;

  // A direct assignment in the code (after reading a stored setting, for instance): set()
  // with the MANUAL setter, failing on errors.
  static void assign(const QString &name, const OptionValue &value) { set(name, value, Setter::MANUAL); }

  // set() for each pair, in order.
  static void update(const Items &items, Setter setter = Setter::DEFAULT, bool fail_on_error = true,
                     const QString &file = QString(), const QString &section = QString());
  static void update(const QVariantMap &items, Setter setter = Setter::DEFAULT, bool fail_on_error = true,
                     const QString &file = QString(), const QString &section = QString());
  static void update(const QJsonObject &items, Setter setter = Setter::DEFAULT, bool fail_on_error = true,
                     const QString &file = QString(), const QString &section = QString());

  // "Options(name[setter]=value, ...)" with every option.
  static QString textual_form();
  // The same with only the options not set by DEFAULT. Logged after every change.
  static QString short_form();

  static void register_checker(const QString &name, Checker checker);
  static void register_callback(const QString &name, Callback callback);

  // Applies the server's client configuration: "ui" is taken out and returned (empty when
  // absent), "beta_channel", "behavior" and "feature" are handled apart, every other key goes
  // through update() with the SERVER setter, unknown names only logged.
  static QString apply_server_configuration(QJsonObject config);

  // The feature switch used for the server configuration's features (the Manager installs its
  // own, which also persists the switches). An empty handler restores the default.
  static void set_feature_handler(FeatureHandler handler);

  // Names accepted on input and ignored (command-line and configuration values that are not
  // options).
  static QStringList ignored_names();

  // Option names whose values are secrets (always masked in messages and textual forms).
  static QStringList secret_names();

  // Restores the built-in values (every option back to its default with the DEFAULT setter),
  // the features and the behaviours. Registered checkers and callbacks stay.
  static void reset();

  static QString normalize_name(const QString &name);
};

} // namespace ovtessal
