// The log of the requests the server received (credentials masked), kept for the test controls:
// the last 20,000 requests with their answer's status.
#pragma once

#include "devserver/json.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
}

namespace devserver {

class RequestLog {
public:
  // Records a request on arrival, before any answer can reach the client; its entry's id.
  int64_t arrived(const httplib::Request &req);
  // Sets the answer's status of an entry recorded on arrival (id > 0), or records a request
  // that was refused before routing (a malformed one) with its status.
  void answered(const httplib::Request &req, int64_t id, int status);
  // The entries after `since` whose path contains `path` (any when empty), and the last id, as
  // {"requests": [...], "last": id}.
  Json read(int64_t since, const std::string &path);
  void clear();

private:
  // An entry as it was received; its map is made only when the log is read.
  struct Entry {
    int64_t id = 0;
    int64_t time = 0;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> params, headers;
    int status = 0;
    Json json() const;
  };
  // An entry without id and status; credentials are masked.
  static Entry entry_of(const httplib::Request &req);
  void push(Entry entry);

  std::mutex mutex_;
  // Entries recorded on arrival whose answer has not been sent yet. A reader of the log waits
  // for them briefly, since a client may see an answer before the server's logger has run.
  std::set<int64_t> pending_;
  std::condition_variable done_;
  std::deque<Entry> entries_;
  int64_t next_id_ = 1;
};

} // namespace devserver
