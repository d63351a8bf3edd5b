// The user configuration file config.ini: an INI reader and writer, the reading of one file
// into option values for the command line, and the saving of option values.
//
// INI rules: "[name]" starts a section (names are case-sensitive); "key = value" or
// "key: value" lines (keys are case-insensitive and kept lower-cased, keys and values are
// stripped); a line indented deeper than its key continues the value on a new line (blank
// lines inside a value are kept, trailing ones dropped); lines starting with "#" or ";" are
// comments; the keys of [DEFAULT] are seen in every section unless the section sets them.
// Values are literal: no interpolation. A line before any section, a line without delimiter,
// a duplicate section or a duplicate key in a section is a parse error.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/options.h"

namespace ovtessal::utils {

// A malformed INI text; the message names the line.
class IniParseError : public ValueError {
public:
  using ValueError::ValueError;
};

using IniItems = QList<QPair<QString, QString>>;

class IniDocument {
public:
  static inline const QString DEFAULT_SECTION = QStringLiteral("DEFAULT");

  // Parses UTF-8 text. Raises IniParseError.
  static IniDocument parse(const QString &text);
  // Reads and parses a file (UTF-8, an initial byte order mark is skipped). Raises OSError
  // when it cannot be read, IniParseError when it is not valid UTF-8 or not valid INI.
  static IniDocument read_file(const QString &path);

  // The sections in file order, without DEFAULT.
  QStringList sections() const;
  bool has_section(const QString &section) const;
  bool has_default_section() const { return has_defaults_; }
  void add_section(const QString &section);

  // The value of a key in a section, falling back on [DEFAULT]; `section` may be DEFAULT.
  std::optional<QString> value(const QString &section, const QString &key) const;
  // Every key seen in a section, [DEFAULT] keys first, in file order. Raises ValueError for an
  // unknown section.
  IniItems items(const QString &section) const;
  // The keys written in the section itself (DEFAULT included when asked for by name).
  IniItems own_items(const QString &section) const;

  // Sets a key (lower-cased) in a section, creating the section. Raises ValueError for a key
  // or a section name that cannot be written back.
  void set(const QString &section, const QString &key, const QString &value);

  // INI text: [DEFAULT] first when present, one blank line after each section, values of
  // several lines continued with a tab.
  QString to_string() const;

private:
  struct Section {
    QString name;
    IniItems entries;
  };
  Section *find(const QString &section);
  const Section *find(const QString &section) const;

  bool has_defaults_ = false;
  Section defaults_{DEFAULT_SECTION, {}};
  QList<Section> sections_;
};

// What one config.ini gives to the command line: the values of the section named by `env`.
struct ConfigFileValues {
  QString file;    // absolute path
  QString section; // the section named by env
  // Keys normalised ("-" and "." to "_", lower case) with their parsed values (`get_value`):
  // bool, double, QStringList (a fixed sequence that replaces a list option) or QString.
  QList<QPair<QString, QVariant>> values;
};

// The values as items for Options::update: a list becomes a fixed sequence, which replaces
// the option's value instead of being merged with it.
Options::Items option_items(const ConfigFileValues &values);

// "feature.auto-update" -> "feature_auto_update"
QString normalize_config_key(const QString &key);

// Reads one config.ini. Nothing for a path that is not a regular file, a file that cannot
// be read or parsed ("Skipped malformed file"), or one without `env` in [DEFAULT] ("The
// [DEFAULT] section is not present, skipping the file"). Raises ValueError when the section
// named by env is missing: start-up cannot go on with a half-read configuration.
std::optional<ConfigFileValues> read_config_file(const QString &path);

// The candidate config.ini files in reading order: next to the executable, in the
// application home folder (the default), in the current working folder.
// The folder of the running executable, known even before the application object exists.
QString executable_folder();
// The three config.ini files in the order they are read: executable folder, home, working folder.
QStringList config_paths(const QString &ovtessal_home);
QStringList config_paths(); // with the option `ovtessal_home`

// The first candidate that is a file, else the one in the application home folder.
QString get_config_path(const QString &ovtessal_home);
QString get_config_path(); // with the option `ovtessal_home`

// Writes option values into the section named by env of the file at `config_path`
// (a new file gets [DEFAULT] "env = features" and a [features] section; a file without env
// gets "env = features"); other keys and sections are kept. Booleans are written "True" and
// "False", lists one item a line. Parent folders are created; the file is replaced whole.
// Raises OSError when the file cannot be read or written and IniParseError when the existing
// file is malformed (it is left as it is). Returns the path.
QString save_config(const QList<QPair<QString, QVariant>> &values, const QString &config_path);
// Into `get_config_path()`.
QString save_config(const QList<QPair<QString, QVariant>> &values);

// Text form of a value in config.ini.
QString config_value_text(const QVariant &value);

} // namespace ovtessal::utils
