// An error answer: its status, message and optional machine code, sent as the exception body.
#pragma once

#include <stdexcept>
#include <string>

namespace devserver {

class HttpError : public std::runtime_error {
public:
  HttpError(int status, const std::string &message, std::string code = {})
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  const std::string &code() const { return code_; }

private:
  int status_;
  std::string code_;
};

inline HttpError bad_request(const std::string &message) {
  return HttpError(400, message);
}
inline HttpError not_found(const std::string &message) {
  return HttpError(404, message);
}
inline HttpError forbidden(const std::string &message) {
  return HttpError(403, message);
}
inline HttpError conflict(const std::string &message) {
  return HttpError(409, message);
}

} // namespace devserver
