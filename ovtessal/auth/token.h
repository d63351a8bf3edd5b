// An account's credential: a server token (a text the server issued to this device) or an
// OAuth2 token (the map of an authorization server: "access_token", "refresh_token", ...), and
// the form in which it is kept in the engine database: enciphered under a key built at run time
// from the account's user name followed by the server URL.
#pragma once

#include <QJsonObject>
#include <QString>
#include <variant>

namespace ovtessal {

class BaseDAO;

class Token {
public:
  Token() = default;
  Token(const QString &text) : value_(text) {}
  Token(const char *text) : value_(QString::fromUtf8(text)) {}
  Token(const QJsonObject &map) : value_(map) {}

  bool is_oauth2() const { return std::holds_alternative<QJsonObject>(value_); }
  // An empty text or an empty map.
  bool empty() const;
  // The server token ("" for an OAuth2 token).
  QString text() const;
  // The OAuth2 map (empty for a server token).
  QJsonObject map() const;

  // The stored text: the server token as it is, a map as compact JSON.
  QString serialized() const;
  // The inverse: a JSON object is an OAuth2 token, anything else a server token.
  static Token parse(const QString &text);

  bool operator==(const Token &other) const { return value_ == other.value_; }

private:
  std::variant<QString, QJsonObject> value_;
};

// The configuration key of the stored token.
inline const QString REMOTE_TOKEN_KEY = QStringLiteral("remote_token");

// Stores the token under "remote_token", enciphered with the installation secret of `home` and
// the key text `user` + `server_url`. Nothing is stored for an empty token.
void save_token(BaseDAO &dao, const Token &token, const QString &user, const QString &server_url,
                const QString &home);

// Reads "remote_token" back. A value written by an older version, in clear or enciphered with
// the key text alone, is read and stored again in the current form at once ("Removing clear
// token from the database" for a clear one). A value that does not decipher with this key
// (another user or URL, another installation) gives the empty token.
Token load_token(BaseDAO &dao, const QString &user, const QString &server_url, const QString &home);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(const QByteArray &bytes);

} // namespace ovtessal
