// Unexpected errors caught at the top of a unit of work are handed to the application's crash
// reporting, which lives higher up and registers itself here. Nothing happens until it does.
#pragma once

#include <exception>
#include <functional>
#include <source_location>

namespace ovtessal {

// `where` is the catch site: the error's own raise site is not known for errors of libraries.
using ErrorCapture = std::function<void(const std::exception &error, const std::source_location &where)>;
void set_error_capture(ErrorCapture capture);

// Never throws.
void capture_error(const std::exception &error, std::source_location where = std::source_location::current());

} // namespace ovtessal
