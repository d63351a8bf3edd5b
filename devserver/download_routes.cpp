/*
 * Serves the bytes of a document's file or note over HTTP. The download route looks the document
 * up and checks the user's read right inside a short read scope, which ends before any byte is
 * sent; send_document_blob() then picks the source by xpath, and send_bytes() sets the headers and
 * streams the part asked for. The body callback runs after the handler has returned, so it shares
 * ownership of what it reads and carries its limits by value.
 */
#include "devserver/crypto.h"
#include "devserver/http_error.h"
#include "devserver/routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

namespace devserver {

namespace {

// A single "bytes=a-" or "bytes=a-b" range; nullopt when absent or not of that form.
std::optional<std::pair<int64_t, int64_t>> parse_range(const std::string &value) {
  // Several ranges in one header give nullopt, as a malformed one does, and the caller then sends
  // the whole body with status 200.
  if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos)
    return std::nullopt;
  std::string spec = value.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos || dash == 0)
    return std::nullopt;
  try {
    int64_t first = std::stoll(spec.substr(0, dash));
    // An open end is given as -1: "bytes=5-" becomes {5, -1} and "bytes=5-9" becomes {5, 9}, both
    // ends included.
    int64_t last = dash + 1 < spec.size() ? std::stoll(spec.substr(dash + 1)) : -1;
    if (first < 0 || (last >= 0 && last < first))
      return std::nullopt;
    return std::make_pair(first, last);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// Closes the descriptor when its owner goes. Share it by pointer: a copy of the struct would close
// the same descriptor twice.
struct FileHandle {
  int fd = -1;
  explicit FileHandle(const std::filesystem::path &p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd >= 0)
      ::close(fd);
  }
};

// Streams the bytes of a file or of memory, the part a Range asks for; an injected fault may
// ignore the range or cut the body.
void send_bytes(const httplib::Request &req, httplib::Response &res,
                std::optional<std::filesystem::path> file, std::shared_ptr<std::string> memory, int64_t total,
                const std::string &mime, const std::string &filename) {
  const Fault *fault = current_fault();
  int64_t first = 0, last = total - 1;
  int status = 200;
  auto range = parse_range(header(req, "Range"));
  if (range && !(fault && fault->ignore_range)) {
    // With 1000 bytes, "bytes=999-" gets the last byte, while "bytes=1000-" gets 416 and the real
    // size.
    if (range->first >= total && !(total == 0 && range->first == 0)) {
      res.set_header("Content-Range", "bytes */" + std::to_string(total));
      send_error(res, 416, "Range starts past the end (" + std::to_string(total) + " bytes)");
      return;
    }
    first = range->first;
    last = range->second < 0 ? total - 1 : std::min(range->second, total - 1);
    status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                        std::to_string(total));
  }
  res.status = status;
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + url_encode(filename));
  int64_t length = total == 0 ? 0 : last - first + 1;
  int64_t limit = length;
  if (fault && fault->cut)
    limit = fault->cut_after >= 0 ? std::min(fault->cut_after, length) : length / 2;
  bool cut = fault && fault->cut;
  if (length == 0 && !cut) {
    res.set_content("", mime);
    return;
  }
  std::shared_ptr<FileHandle> handle;
  if (file) {
    handle = std::make_shared<FileHandle>(*file);
    if (handle->fd < 0)
      throw not_found("The blob is missing from the store");
  }
  // The full length is announced even when a fault cuts the body, so the client can tell that
  // bytes are missing. For "bytes=200-499" the length is 300; a cut at half sets the limit to 150,
  // so bytes 200 to 349 go out and the callback then returns false, which ends the transfer.
  res.set_content_provider(
      size_t(length), mime,
      [handle, memory, first, limit, cut](size_t offset, size_t remaining, httplib::DataSink &sink) {
        if (int64_t(offset) >= limit)
          return !cut;
        size_t n = std::min({remaining, kStreamBuffer, size_t(limit - int64_t(offset))});
        if (memory) {
          sink.write(memory->data() + first + int64_t(offset), n);
          return true;
        }
        std::vector<char> buf(n);
        // A short read is fine, as the next call starts after what was written. An error, or a
        // file shorter than announced, aborts the answer.
        ssize_t got = ::pread(handle->fd, buf.data(), n, off_t(first + int64_t(offset)));
        if (got <= 0)
          return false;
        return sink.write(buf.data(), size_t(got));
      });
}

} // namespace

void send_document_blob(ServerContext &ctx, const httplib::Request &req, httplib::Response &res,
                        const Document &d, const std::string &xpath) {
  if (xpath == "note:note") {
    if (d.type != "Note")
      throw not_found("No note in document " + d.uid);
    auto text = std::make_shared<std::string>(d.note.value_or(""));
    send_bytes(req, res, std::nullopt, text, int64_t(text->size()),
               d.note_mime.empty() ? "text/plain" : d.note_mime, d.title);
    return;
  }
  if (xpath != "file:content" && xpath != "blobholder:0")
    throw not_found("No blob at " + xpath);
  if (!d.blob)
    throw not_found("Document " + d.uid + " has no file");
  send_bytes(req, res, ctx.batches.blob_path(d.blob->digest), nullptr, d.blob->length, d.blob->mime,
             d.blob->name);
}

void add_download_routes(httplib::Server &s, ServerContext &ctx) {
  s.Get(kBase + "tessalfiles/([^/]+)/([^/]+)/(.+)/([^/]+)",
        ctx.handling.wrap(true, [&ctx](const httplib::Request &req, auto &res, auto &user) {
          if (req.matches[1] != "default")
            throw not_found("Unknown repository " + std::string(req.matches[1]));
          std::optional<Document> d;
          {
            ReadScope read(ctx.repo.db());
            d = ctx.repo.get(req.matches[2]);
            // A document the user may not read gets the same answer as a missing one, so that its
            // existence is not revealed.
            if (!d || !ctx.repo.can_read(user, *d))
              throw not_found("Unknown document " + std::string(req.matches[2]));
          }
          send_document_blob(ctx, req, res, *d, req.matches[3]);
        }));
}

} // namespace devserver
