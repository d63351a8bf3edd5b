#include "devserver/request_log.h"

#include "devserver/crypto.h"

#include <httplib.h>

#include <chrono>
#include <cstring>

namespace devserver {

namespace {

constexpr size_t kKept = 20000;

bool same_name(const std::string &a, const char *b) {
  const size_t n = std::strlen(b);
  if (a.size() != n)
    return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
      return false;
  return true;
}

std::string mask_header(const std::string &name, const std::string &value) {
  if (same_name(name, "authorization")) {
    auto sp = value.find(' ');
    return (sp == std::string::npos ? std::string() : value.substr(0, sp + 1)) + "***";
  }
  if (same_name(name, "x-authentication-token") || same_name(name, "cookie"))
    return "***";
  return value;
}

} // namespace

Json RequestLog::Entry::json() const {
  Json h = Json::object();
  for (const auto &[name, value] : headers) {
    auto &slot = h[name];
    slot = slot.is_null() ? Json(value) : Json(slot.get<std::string>() + ", " + value);
  }
  Json p = Json::object();
  for (const auto &[name, value] : params)
    p[name] = value;
  return {{"id", id},    {"time", time}, {"method", method}, {"path", path},
          {"params", p}, {"headers", h}, {"status", status}};
}

RequestLog::Entry RequestLog::entry_of(const httplib::Request &req) {
  Entry entry;
  entry.time = now_ms();
  entry.method = req.method;
  entry.path = req.path;
  entry.headers.reserve(req.headers.size());
  for (const auto &[name, value] : req.headers)
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
      entry.headers.emplace_back(name, mask_header(name, value));
  for (const auto &[name, value] : req.params)
    entry.params.emplace_back(name, name == "password" || name == "code_verifier" || name == "refresh_token"
                                        ? std::string("***")
                                        : value);
  return entry;
}

void RequestLog::push(Entry entry) {
  entries_.push_back(std::move(entry));
  while (entries_.size() > kKept)
    entries_.pop_front();
}

int64_t RequestLog::arrived(const httplib::Request &req) {
  Entry entry = entry_of(req);
  std::lock_guard lock(mutex_);
  entry.id = next_id_++;
  pending_.insert(entry.id);
  const int64_t id = entry.id;
  push(std::move(entry));
  return id;
}

void RequestLog::answered(const httplib::Request &req, int64_t id, int status) {
  std::lock_guard lock(mutex_);
  if (id > 0 && pending_.erase(id)) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->id == id) {
        it->status = status;
        break;
      }
    }
    done_.notify_all();
    return;
  }
  Entry entry = entry_of(req);
  entry.id = next_id_++;
  entry.status = status;
  push(std::move(entry));
}

Json RequestLog::read(int64_t since, const std::string &path) {
  std::unique_lock lock(mutex_);
  // Let answers already sent reach their entries; a request still running (a long download,
  // say) keeps status 0 once the short wait is over.
  done_.wait_for(lock, std::chrono::seconds(2), [&] { return pending_.empty(); });
  Json list = Json::array();
  for (const auto &entry : entries_)
    if (entry.id > since && (path.empty() || entry.path.find(path) != std::string::npos))
      list.push_back(entry.json());
  return {{"requests", list}, {"last", next_id_ - 1}};
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

} // namespace devserver
