// The account commands of the command line, bind-server and unbind-server, as a user meets
// them: the password asked on a terminal, a note while the server keeps silent, one line on
// standard output saying what was done, and a UserError naming what went wrong and what to do.
#pragma once

#include "ovtessal/commandline.h"

#include <QString>
#include <exception>
#include <optional>

namespace ovtessal {

class Manager;
class UserError;

// bind-server: binds the account without starting it; 0, or throws.
int bind_server_command(Manager &manager, const ParsedOptions &options);
// unbind-server: finds the account by its folder, by its user (and server), or as the only one
// bound, and unbinds it; 0, or throws a UserError.
int unbind_server_command(Manager &manager, const ParsedOptions &options);

// The user's side of an error raised while binding `user` on `url` to `folder`, or nothing
// when it is not one the user can correct.
std::optional<UserError> bind_user_error(const std::exception &error, const QString &url, const QString &user,
                                         const QString &folder);

} // namespace ovtessal
