// The kinds of login a server offers, as the probe of its browser login page finds them. A set
// of servers is described by the union of their kinds.
#pragma once

namespace ovtessal {

// Flags.
enum class Login : int { NONE = 0, OLD = 1, NEW = 2, UNKNOWN = 4 };

constexpr Login operator|(Login a, Login b) {
  return static_cast<Login>(static_cast<int>(a) | static_cast<int>(b));
}

// Whether `set` holds `kind`.
constexpr bool has_login(Login set, Login kind) {
  return (static_cast<int>(set) & static_cast<int>(kind)) != 0;
}

} // namespace ovtessal
