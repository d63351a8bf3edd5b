// Benchmark of the development server on loopback, each figure beside a baseline measured in the
// same run:
//  - small operation calls per second from 8 parallel clients (keep-alive connections), beside
//    small static-file requests per second to `python3 -m http.server`;
//  - small files moved by 12 parallel clients making the client's requests: an upload is a new
//    batch, the 4 KiB body and the CreateFile linking with an idempotency key, a download is the
//    file-system item and the GET of its content; files/s and requests/s, beside the static-file
//    requests per second of the same Python server from 12 clients;
//  - a 1 GiB download, beside the same bytes served by `python3 -m http.server`;
//  - a 1 GiB upload (one piece, and in 20 MiB chunks with the final linking), beside the same
//    bytes sent to a minimal Python server that writes a PUT body to a file, and beside the rate of
//    the blob digest itself over the same bytes in memory (an upload digests its bytes as they
//    arrive, so it cannot go faster than that).
// Every loop is bounded. Usage: bench_devserver [--size-mib N] [--calls N] [--files N] [--clients N]
// [--digest md5|sha256] [--phases calls,files,transfers]
#include "tests/support/devserver_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <functional>
#include <mutex>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using ovtessal::test_support::DevServerHarness;

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a run cannot distort a figure.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Write callback for bodies nobody reads: it adds up the bytes and drops them. `user` has to point
// at an int64_t. The full size must be returned, since curl takes a smaller number as an error and
// aborts the transfer.
size_t discard(char *, size_t size, size_t count, void *user) {
  *static_cast<int64_t *>(user) += int64_t(size * count);
  return size * count;
}

// Read callback for uploads. With an element size of 1, fread returns a number of bytes, which is
// what curl expects. Reading goes on from the current position of the file, so the caller seeks
// first.
size_t read_file(char *buf, size_t size, size_t count, void *user) {
  return std::fread(buf, 1, size * count, static_cast<FILE *>(user));
}

// Owns one curl handle. The handle keeps its connection open between requests, so using one Easy
// for a whole loop is what gives keep-alive. Two copies would clean up the same handle, so pass
// the raw pointer on instead.
struct Easy {
  CURL *curl = curl_easy_init();
  ~Easy() { curl_easy_cleanup(curl); }
};

// Port 0 lets the system choose a free port. The probe closes when the function returns, which
// releases the number for the Python process to bind.
int free_port() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// A Python server for the baselines, started in a folder; stopped when this goes away.
class PythonServer {
public:
  // Returns once the server answers, so a caller can start timing at once. The arguments carry the
  // placeholder `{port}`, because the port is chosen here and not by the caller.
  PythonServer(const QStringList &args, const QString &dir) : port_(free_port()) {
    process_.setWorkingDirectory(dir);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QProcess::nullDevice());
    QStringList full = args;
    full.replaceInStrings("{port}", QString::number(port_));
    process_.start("python3", full);
    if (!process_.waitForStarted(10000))
      throw std::runtime_error("cannot start python3");
    // Ready once it accepts a request.
    for (int i = 0; i < 200; ++i) {
      // Up to 200 tries with 50 ms between them, so about 10 seconds of waiting when connections
      // are refused at once.
      Easy e;
      curl_easy_setopt(e.curl, CURLOPT_URL, url("").toUtf8().constData());
      // A HEAD request, which is why the upload sink below answers HEAD too. An HTTP status of any
      // kind counts as ready, as curl reports CURLE_OK whenever an answer arrives.
      curl_easy_setopt(e.curl, CURLOPT_NOBODY, 1L);
      // Keeps loopback requests away from a proxy set in the environment; the other requests made
      // through curl here do the same.
      curl_easy_setopt(e.curl, CURLOPT_NOPROXY, "*");
      if (curl_easy_perform(e.curl) == CURLE_OK)
        return;
      QThread::msleep(50);
    }
    // The destructor of this class does not run when its constructor throws; the QProcess member
    // is still destroyed, and that ends the child.
    throw std::runtime_error("python server did not start");
  }
  // Asks the process to end and kills it after 5 seconds without success. The second wait lets the
  // killed child be collected before the QProcess goes away.
  ~PythonServer() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  QString url(const QString &path) const { return QString("http://127.0.0.1:%1/%2").arg(port_).arg(path); }

private:
  int port_;
  QProcess process_;
};

// The sink takes its port from the first argument and writes to `upload.bin` in its working
// directory, so PythonServer's `dir` decides where the data lands. It copies blocks of at most 1
// MiB until Content-Length is used up, and a new PUT overwrites the previous file.
const char *kUploadSink = R"PY(
import http.server, sys
class Sink(http.server.BaseHTTPRequestHandler):
    def do_PUT(self):
        left = int(self.headers['Content-Length'])
        with open('upload.bin', 'wb') as out:
            while left > 0:
                block = self.rfile.read(min(left, 1 << 20))
                if not block:
                    break
                out.write(block)
                left -= len(block)
        self.send_response(201)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def do_HEAD(self):
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Sink).serve_forever()
)PY";

// Fetches the URL once and returns MiB/s. The byte count must equal `expected`: curl also returns
// CURLE_OK for an error page, and its different length is what gives it away here.
double download_rate(const QString &url, const QList<QByteArray> &headers, int64_t expected) {
  Easy e;
  int64_t got = 0;
  curl_slist *list = nullptr;
  for (const auto &h : headers)
    list = curl_slist_append(list, h.constData());
  QByteArray u = url.toUtf8();
  curl_easy_setopt(e.curl, CURLOPT_URL, u.constData());
  // curl keeps the pointer to the header list without copying it, so the list is freed after the
  // transfer and not before.
  curl_easy_setopt(e.curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(e.curl, CURLOPT_NOPROXY, "*");
  auto start = Clock::now();
  CURLcode rc = curl_easy_perform(e.curl);
  double secs = seconds_since(start);
  curl_slist_free_all(list);
  if (rc != CURLE_OK || got != expected)
    throw std::runtime_error("download failed: " + std::string(curl_easy_strerror(rc)));
  // 1 GiB in 2 seconds gives 1073741824 / 2 / 1048576 = 512 MiB/s.
  return double(got) / secs / (1024 * 1024);
}

// Sends a file region as the body of one request; the status.
long send_region(CURL *curl, const QString &url, const char *method, const QList<QByteArray> &headers,
                 FILE *file, int64_t offset, int64_t size) {
  // Clears the options of the previous request but keeps the open connection, so successive chunks
  // can travel over the same one.
  curl_easy_reset(curl);
  // Puts the file at the region's start; read_file then continues from there. Chunks share one
  // FILE, so two regions must not be sent at the same time.
  std::fseek(file, long(offset), SEEK_SET);
  curl_slist *list = nullptr;
  for (const auto &h : headers)
    list = curl_slist_append(list, h.constData());
  // A header name with nothing after the colon removes the header. Without this, curl may announce
  // a large body with `Expect: 100-continue` and wait for the server before sending it.
  list = curl_slist_append(list, "Expect:");
  QByteArray u = url.toUtf8();
  int64_t sink = 0;
  curl_easy_setopt(curl, CURLOPT_URL, u.constData());
  // CURLOPT_UPLOAD alone would make this a PUT; this replaces the method while the body still
  // comes from the read callback.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file);
  curl_easy_setopt(curl, CURLOPT_READDATA, file);
  // Becomes the Content-Length of the request, so it is the size of the region and not of the
  // whole file.
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  // Failures of the transfer throw. An HTTP error status is not a curl error and goes back to the
  // caller to compare.
  if (rc != CURLE_OK)
    throw std::runtime_error("upload failed: " + std::string(curl_easy_strerror(rc)));
  return status;
}

// Calls per second of `calls` requests spread over `clients` threads with keep-alive handles.
double parallel_rate(int clients, int calls, const std::function<void(CURL *, int)> &setup) {
  // Threads count failures instead of throwing, because an exception leaving a std::thread ends
  // the program. For the same reason `setup` must not throw.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      Easy e;
      // Fixed shares without a shared counter: with 8 clients, thread 3 makes calls 3, 11, 19 and
      // so on, and together the threads cover each index below `calls` once.
      for (int i = c; i < calls; i += clients) {
        int64_t sink = 0;
        // The handle is not reset between calls, so options from the previous call remain. `setup`
        // has to set everything that differs from one call to the next.
        setup(e.curl, i);
        curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(e.curl, CURLOPT_NOPROXY, "*");
        long status = 0;
        // The comma expression reads the status after a successful transfer and then compares it;
        // after a failed transfer it is skipped.
        if (curl_easy_perform(e.curl) != CURLE_OK ||
            (curl_easy_getinfo(e.curl, CURLINFO_RESPONSE_CODE, &status), status != 200))
          ++failures;
      }
    });
  for (auto &t : threads)
    t.join();
  double secs = seconds_since(start);
  if (failures > 0)
    throw std::runtime_error(std::to_string(failures.load()) + " calls failed");
  // The time covers starting the threads and opening their connections as well, so a very small
  // `calls` gives a lower rate.
  return calls / secs;
}

// One request on a keep-alive handle and its answer.
struct Exchange {
  // Stays 0 unless an answer has arrived.
  long status = 0;
  std::string body;
};

// Write callback that collects the answer. It is called once per received piece, so it appends;
// `user` must be a std::string.
size_t append_body(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// Sends one request and returns its status and body whatever the status is; it throws only when
// the transfer itself fails. `headers` stays the caller's and must live until this returns.
Exchange exchange(CURL *curl, const char *method, const std::string &url, curl_slist *headers,
                  const std::string &body = {}) {
  curl_easy_reset(curl); // the options only: the connection stays open
  Exchange out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (std::string(method) == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    // curl does not copy this buffer, which is fine because `body` outlives the call. The explicit
    // size below allows zero bytes in the body and makes an empty body a request of length 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string(method) + " " + url + ": " + curl_easy_strerror(rc));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

// Turns an unexpected status into an exception that carries the server's text. A body that is not
// a JSON object gives an empty object, so a missing field shows up later as an empty string.
QJsonObject answer_of(const Exchange &e, long expected, const char *what) {
  if (e.status != expected)
    throw std::runtime_error(std::string(what) + " answered " + std::to_string(e.status) + ": " + e.body);
  return QJsonDocument::fromJson(QByteArray::fromStdString(e.body)).object();
}

// A curl header list, freed with it.
struct Headers {
  curl_slist *list = nullptr;
  Headers(std::initializer_list<std::string> lines) {
    for (const auto &line : lines)
      add(line);
  }
  ~Headers() { curl_slist_free_all(list); }
  // A copy would free the same list a second time.
  Headers(const Headers &) = delete;
  Headers &operator=(const Headers &) = delete;
  // curl copies the text, so a temporary string may be passed. The returned head must be stored,
  // as the first append creates the list.
  void add(const std::string &line) { list = curl_slist_append(list, line.c_str()); }
};

// Runs `work(handle, i)` for i in [0, count) on `clients` threads, each with its own keep-alive
// handle; the seconds it took. The first failure is thrown once every thread has ended.
double on_clients(int clients, int count, const std::function<void(CURL *, int)> &work) {
  // Hands out the indexes one at a time, so a client held up by a slow request takes fewer files
  // and the others take more, unlike the fixed shares of parallel_rate.
  std::atomic<int> next{0};
  std::mutex failure_mutex;
  std::string failure;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      Easy e;
      for (int i = next++; i < count; i = next++) {
        try {
          work(e.curl, i);
        } catch (const std::exception &error) {
          // Several clients can fail at once; the lock protects the text, and the first message is
          // kept since later ones are often consequences.
          std::lock_guard lock(failure_mutex);
          if (failure.empty())
            failure = error.what();
          // Requests already under way are finished; the next index a thread draws is past the
          // end.
          next = count; // the others stop too
        }
      }
    });
  for (auto &t : threads)
    t.join();
  const double secs = seconds_since(start);
  // Read without the lock, as all threads have been joined by now.
  if (!failure.empty())
    throw std::runtime_error(failure);
  return secs;
}

struct SmallFiles {
  // Files and requests per second. A file costs three requests on the way up and two on the way
  // down, so the second pair is the one to compare with the static-file baseline.
  double upload_fps = 0, download_fps = 0;
  double upload_rps = 0, download_rps = 0;
};

// `files` files of 4 KiB into 100 folders of the root, then down again, each as the client does it.
SmallFiles small_files(DevServerHarness &server, const QString &token, const QString &root, int files,
                       int clients) {
  const std::string api = server.apiUrl().toStdString();
  const std::string base = server.baseUrl().toStdString();
  const std::string auth = "X-Authentication-Token: " + token.toStdString();
  // Never more folders than files and at least one, since the index is taken modulo this number:
  // 10 files use 10 folders, 250 files use 100.
  const int folders = std::max(1, std::min(100, files));
  std::vector<std::string> parents;
  // The folders are made before the clock of on_clients starts, so they do not count in the upload
  // rate.
  for (int f = 0; f < folders; ++f) {
    const auto reply = server.operation(token, "OrvaneTessal.CreateFolder",
                                        {{"parentId", root}, {"name", QString("folder %1").arg(f)}});
    const QString id = reply.json().value("id").toString();
    if (id.isEmpty())
      throw std::runtime_error("cannot create the folders: " + reply.body.toStdString());
    parents.push_back(id.toStdString());
  }
  std::string content(4096, 'x');
  // One slot per file, sized in advance. Each thread writes only the slot of its own index, so no
  // lock is needed, and the downloads read the slots after the uploading threads have been joined.
  std::vector<std::string> ids(static_cast<size_t>(files));
  SmallFiles out;
  const double up = on_clients(clients, files, [&](CURL *curl, int i) {
    Headers plain{auth};
    // Every file gets a batch of its own, so its single blob is at index 0 in the two requests
    // that follow.
    const QJsonObject batch =
        answer_of(exchange(curl, "POST", api + "upload/new/default", plain.list), 201, "a new batch");
    const std::string batch_id = batch.value("batchId").toString().toStdString();
    std::string body = content;
    const std::string number = std::to_string(i);
    // Overwrites the first characters without changing the length: file 42 starts with `42xxx` and
    // is still 4096 bytes. The bodies thus differ from each other, and so do their digests.
    body.replace(0, number.size(), number);
    const std::string name = "file-" + number + ".bin";
    Headers upload{auth,
                   "Content-Type: application/octet-stream",
                   "X-File-Name: " + name,
                   "X-File-Size: " + std::to_string(body.size()),
                   "X-File-Type: application/octet-stream",
                   "Expect:"};
    answer_of(exchange(curl, "POST", api + "upload/" + batch_id + "/0", upload.list, body), 201, "an upload");
    // The batch id makes the key different for each file, so no linking is taken for a repeat of
    // another one.
    Headers link{auth, "Content-Type: application/json", "Idempotency-Key: bench-" + batch_id};
    const std::string params =
        QJsonDocument(
            QJsonObject{
                {"params", QJsonObject{{"parentId", QString::fromStdString(parents[size_t(i % folders)])},
                                       {"name", QString::fromStdString(name)}}}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    // The new document's id comes from this answer; the download loop needs it to ask for the
    // item.
    const QJsonObject item =
        answer_of(exchange(curl, "POST", api + "upload/" + batch_id + "/0/execute/OrvaneTessal.CreateFile",
                           link.list, params),
                  200, "a linking");
    ids[size_t(i)] = item.value("id").toString().toStdString();
  });
  out.upload_fps = files / up;
  // For example, 10000 files in 5 seconds are 2000 files/s and 6000 requests/s.
  out.upload_rps = 3.0 * files / up;
  const double down = on_clients(clients, files, [&](CURL *curl, int i) {
    Headers json{auth, "Content-Type: application/json"};
    const std::string params =
        QJsonDocument(QJsonObject{{"params", QJsonObject{{"id", QString::fromStdString(ids[size_t(i)])}}}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    const QJsonObject item = answer_of(
        exchange(curl, "POST", api + "automation/OrvaneTessal.GetFileSystemItem", json.list, params), 200,
        "an item");
    Headers plain{auth};
    // The item gives its download address relative to the server, so the base URL goes in front.
    // The address is read anew for each file, as that request is part of what is measured.
    const Exchange got =
        exchange(curl, "GET", base + item.value("downloadURL").toString().toStdString(), plain.list);
    // The length is compared, not the bytes, so checking adds next to nothing to the measured
    // time.
    if (got.status != 200 || got.body.size() != content.size())
      throw std::runtime_error("a download answered " + std::to_string(got.status) + " with " +
                               std::to_string(got.body.size()) + " bytes");
  });
  out.download_fps = files / down;
  out.download_rps = 2.0 * files / down;
  return out;
}

// MiB/s of the blob digest over `size` bytes in memory on one thread: the most an upload that
// digests its bytes as they arrive can reach.
double digest_rate(const char *algorithm, int64_t size) {
  std::vector<char> block(1 << 20);
  // The same repeating a to z block that main writes into the transfer file, so both work on the
  // same bytes.
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = char('a' + i % 26);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_get_digestbyname(algorithm), nullptr);
  auto start = Clock::now();
  // The last update covers just the rest: 1.5 MiB is digested as 1 MiB and then 0.5 MiB. `left`
  // may end below zero, which also stops the loop.
  for (int64_t left = size; left > 0; left -= int64_t(block.size()))
    EVP_DigestUpdate(ctx, block.data(), size_t(std::min<int64_t>(left, int64_t(block.size()))));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  return double(size) / seconds_since(start) / (1024 * 1024);
}

} // namespace

// Reads the options, starts the devserver and the static Python server, prepares a synchronization
// root and runs the chosen phases in a fixed order. An exception from any phase ends the run with
// exit code 1; figures printed by earlier phases remain.
int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  int64_t size_mib = 1024;
  int calls = 40000;
  int small_count = 10000;
  int clients = 12;
  QStringList phases{"calls", "files", "transfers"};
  QStringList extra_server_args;
  // Options come as name and value pairs. A last name without a value is not looked at, and an
  // unknown name is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--size-mib")
      size_mib = std::stoll(argv[i + 1]);
    else if (name == "--calls")
      calls = std::stoi(argv[i + 1]);
    else if (name == "--files")
      small_count = std::max(1, std::stoi(argv[i + 1]));
    else if (name == "--clients")
      clients = std::max(1, std::stoi(argv[i + 1]));
    else if (name == "--phases")
      phases = QString(argv[i + 1]).split(',', Qt::SkipEmptyParts);
    else if (name == "--digest")
      extra_server_args = QStringList{"--digest", argv[i + 1]};
  }
  const int64_t size = size_mib * 1024 * 1024;
  // Used for the in-memory digest rate and the printed label; the server gets its own setting
  // through `extra_args`, so the two have to agree.
  const std::string digest_name =
      extra_server_args.isEmpty() ? "md5" : extra_server_args.last().toStdString();
  // Done before any thread exists, as global initialization is not thread-safe in every curl
  // build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    // The digest of new blobs is the server's default unless --digest sha256 is given.
    DevServerHarness::Options server_options;
    server_options.extra_args = extra_server_args;
    DevServerHarness server(server_options);
    QString token = server.token("alice", "alice-password");
    QByteArray token_header = "X-Authentication-Token: " + token.toUtf8();
    // Declared before the Python server that serves it, so on the way out the server is stopped
    // first and the folder is removed afterwards.
    QTemporaryDir files;
    {
      // The inner block closes the file, which flushes it before the static server is asked for
      // it.
      QFile small(files.filePath("small.txt"));
      small.open(QIODevice::WriteOnly);
      small.write("small");
    }
    PythonServer static_server({"-m", "http.server", "{port}", "--bind", "127.0.0.1"}, files.path());
    const QByteArray small_url = static_server.url("small.txt").toUtf8();
    const auto static_rate = [&](int threads, int count) {
      return parallel_rate(threads, count, [&](CURL *curl, int) {
        curl_easy_setopt(curl, CURLOPT_URL, small_url.constData());
      });
    };
    std::printf("devserver benchmark on 127.0.0.1 (%s; server %s)\n", qPrintable(phases.join(",")),
                qPrintable(qEnvironmentVariable("OVTESSAL_BUILD_DIR", OVTESSAL_BUILD_DIR)));

    // A synchronization root for the phases.
    QJsonObject folder =
        server.control("documents/create", {{"as", "alice"}, {"type", "Folder"}, {"title", "Bench"}});
    server.operation(token, "OrvaneTessal.SetSynchronization", {{"enable", true}},
                     "doc:" + folder["uid"].toString());
    // The file-system item id of the folder, built from the document's uid. Later phases pass it
    // as `parentId`.
    QString root = "defaultSyncRootFolderItemFactory#default#" + folder["uid"].toString();

    if (phases.contains("calls")) {
      // Small operations: items of a root with 20 files fetched by 8 clients.
      QStringList ids;
      for (int i = 0; i < 20; ++i) {
        QJsonObject d = server.control("documents/create", {{"as", "alice"},
                                                            {"parent", folder["uid"]},
                                                            {"title", QString("f%1.txt").arg(i)},
                                                            {"content", "small"}});
        ids << "defaultFileSystemItemFactory#default#" + d["uid"].toString();
      }
      QByteArray op_url = (server.apiUrl() + "automation/OrvaneTessal.GetFileSystemItem").toUtf8();
      // Prepared in advance so that the measured loop does not spend time building JSON. curl
      // keeps pointers into these buffers, so the vector must not change while the clients run.
      std::vector<QByteArray> bodies;
      for (const auto &id : ids)
        bodies.push_back(
            QJsonDocument(QJsonObject{{"params", QJsonObject{{"id", id}}}}).toJson(QJsonDocument::Compact));
      Headers op_headers{token_header.toStdString(), "Content-Type: application/json"};
      double ops = parallel_rate(8, calls, [&](CURL *curl, int i) {
        // Cycles through the 20 items: call 45 asks for item 5.
        const QByteArray &body = bodies[size_t(i) % bodies.size()];
        curl_easy_setopt(curl, CURLOPT_URL, op_url.constData());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, op_headers.list);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
      });
      // The baseline makes at most 4000 requests; it is a rate, so it need not match the number of
      // calls.
      int static_calls = std::min(calls, 4000);
      double static_ops = static_rate(8, static_calls);
      std::printf("small operation calls, 8 clients:  %9.0f calls/s  (GetFileSystemItem, %d calls)\n", ops,
                  calls);
      std::printf("  baseline python3 http.server:    %9.0f requests/s (small static file, %d requests)\n",
                  static_ops, static_calls);
      std::printf("  ratio to baseline:               %9.2f   target: at least 5000 calls/s\n",
                  ops / static_ops);
      // Shows the figures of this phase even when output goes to a pipe and a later phase runs
      // long or fails.
      std::fflush(stdout);
    }

    if (phases.contains("files")) {
      const SmallFiles moved = small_files(server, token, root, small_count, clients);
      // Between 1000 and 4000 requests: 10 files still give a baseline of 1000, and 10000 files
      // give 4000.
      const int static_calls = std::min(std::max(small_count, 1000), 4000);
      const double static_ops = static_rate(clients, static_calls);
      std::printf("small files, %d clients, %d files of 4 KiB in %d folders:\n", clients, small_count,
                  std::max(1, std::min(100, small_count)));
      std::printf("  upload (batch, body, CreateFile):   %9.1f files/s  %9.0f requests/s\n", moved.upload_fps,
                  moved.upload_rps);
      std::printf("  download (item, GET of the content): %8.1f files/s  %9.0f requests/s\n",
                  moved.download_fps, moved.download_rps);
      std::printf("  baseline python3 http.server:       %9.0f requests/s (small static file, %d clients)\n",
                  static_ops, clients);
      std::printf("  ratios of requests/s to baseline:   %9.2f (upload) %.2f (download)   target: at least "
                  "2000 uploads/s\n",
                  moved.upload_rps / static_ops, moved.download_rps / static_ops);
      std::fflush(stdout);
    }

    if (phases.contains("transfers")) {
      // The bytes of the transfers, the same for every server.
      QString big = files.filePath("big.bin");
      {
        // Written in 1 MiB blocks, with a shorter last write if needed, and closed at the end of
        // the block so that the servers and fopen see the complete file.
        QFile out(big);
        out.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i)
          block[i] = char('a' + i % 26);
        for (int64_t left = size; left > 0; left -= block.size())
          out.write(block.constData(), std::min<int64_t>(left, block.size()));
      }

      // Download: the devserver serves a blob of the same bytes.
      QJsonObject blob_doc = server.control(
          "documents/create",
          {{"as", "alice"}, {"parent", folder["uid"]}, {"title", "big.bin"}, {"size", qint64(size)}});
      QString download_url =
          server.baseUrl() + "tessalfiles/default/" + blob_doc["uid"].toString() + "/file:content/big.bin";
      double dev_down = download_rate(download_url, {token_header}, size);
      double static_down = download_rate(static_server.url("big.bin"), {}, size);

      // Upload baseline: the same bytes to a sink that writes them to a file.
      QFile sink_script(files.filePath("sink.py"));
      sink_script.open(QIODevice::WriteOnly);
      sink_script.write(kUploadSink);
      // Closed before Python starts, so that the interpreter reads the whole script.
      sink_script.close();
      QTemporaryDir sink_dir;
      // The script path comes first and the port second, so the script finds the port in
      // `sys.argv[1]`.
      PythonServer sink({sink_script.fileName(), "{port}"}, sink_dir.path());
      FILE *in = std::fopen(big.toLocal8Bit().constData(), "rb");
      Easy e;
      // Each transfer starts with the written data of the earlier ones on disk, so that none
      // pays for another's write-back.
      ::sync();
      auto start = Clock::now();
      send_region(e.curl, sink.url("upload.bin"), "PUT", {}, in, 0, size);
      double base_up = double(size) / seconds_since(start) / (1024 * 1024);

      // Devserver upload in one piece, then in 20 MiB chunks linked to a document.
      auto new_batch = [&] {
        // Called outside the timed sections, so the cost of opening a batch is not part of an
        // upload rate.
        auto r = server.request("POST", "api/v1/upload/new/default", QByteArray(""),
                                {{"X-Authentication-Token", token.toUtf8()}});
        return r.json()["batchId"].toString();
      };
      QString batch = new_batch();
      // Dropped before the sync, so the next upload does not share the disk with writing out this
      // copy.
      QFile::remove(sink_dir.filePath("upload.bin"));
      ::sync();
      start = Clock::now();
      long st = send_region(e.curl, server.apiUrl() + "upload/" + batch + "/0", "POST",
                            {token_header, "X-File-Name: big.bin",
                             "X-File-Size: " + QByteArray::number(qint64(size)),
                             "Content-Type: application/octet-stream"},
                            in, 0, size);
      double dev_up = double(size) / seconds_since(start) / (1024 * 1024);
      if (st != 201)
        throw std::runtime_error("whole upload answered " + std::to_string(st));

      QString chunked = new_batch();
      const int64_t chunk = 20LL * 1024 * 1024;
      // Rounds up: 1024 MiB in chunks of 20 MiB are 52 chunks, 51 full ones and a last one of 4
      // MiB.
      const int64_t count = (size + chunk - 1) / chunk;
      // The first upload is not linked to a document; its batch is deleted before the clock of the
      // chunked upload starts.
      server.request("DELETE", "api/v1/upload/" + batch, QByteArray(),
                     {{"X-Authentication-Token", token.toUtf8()}});
      ::sync();
      start = Clock::now();
      for (int64_t i = 0; i < count; ++i) {
        int64_t n = std::min(chunk, size - i * chunk);
        // X-File-Size is the size of the whole file in each chunk request; the size of the chunk
        // itself goes out as the Content-Length.
        st = send_region(e.curl, server.apiUrl() + "upload/" + chunked + "/0", "POST",
                         {token_header, "X-File-Name: big-chunked.bin",
                          "X-File-Size: " + QByteArray::number(qint64(size)),
                          "Content-Type: application/octet-stream", "X-Upload-Type: chunked",
                          "X-Upload-Chunk-Index: " + QByteArray::number(qint64(i)),
                          "X-Upload-Chunk-Count: " + QByteArray::number(qint64(count))},
                         in, i * chunk, n);
        // 202 means that more chunks are expected and 201 that the blob is complete, so only the
        // last chunk may answer 201.
        if (st != (i == count - 1 ? 201 : 202))
          throw std::runtime_error("chunk answered " + std::to_string(st));
      }
      auto linked = server.request(
          "POST", "api/v1/upload/" + chunked + "/0/execute/OrvaneTessal.CreateFile",
          QJsonDocument(
              QJsonObject{{"params", QJsonObject{{"parentId", root}, {"filename", "big-chunked.bin"}}}})
              .toJson(QJsonDocument::Compact),
          {{"X-Authentication-Token", token.toUtf8()}, {"Content-Type", "application/json"}});
      // Taken after the linking, so this rate includes CreateFile as well as the chunks.
      double dev_chunked = double(size) / seconds_since(start) / (1024 * 1024);
      if (linked.status != 200)
        throw std::runtime_error("linking answered " + std::to_string(linked.status));
      std::fclose(in);
      double digest_ceiling = digest_rate(digest_name.c_str(), size);

      std::printf("transfers of %lld MiB (blob digest %s):\n", (long long)size_mib, digest_name.c_str());
      std::printf("download:                          %9.1f MiB/s\n", dev_down);
      std::printf("  baseline python3 http.server:    %9.1f MiB/s\n", static_down);
      std::printf("  ratio to baseline:               %9.2f   target: at least 0.80\n",
                  dev_down / static_down);
      std::printf("upload in one piece:               %9.1f MiB/s\n", dev_up);
      std::printf("upload in 20 MiB chunks + linking: %9.1f MiB/s\n", dev_chunked);
      std::printf("  baseline python3 PUT sink:       %9.1f MiB/s\n", base_up);
      std::printf(
          "  ratios to baseline:              %9.2f (one piece) %.2f (chunked)   target: at least 0.80\n",
          dev_up / base_up, dev_chunked / base_up);
      std::printf("  %s of the same bytes in memory, one thread: %.1f MiB/s (%.2f of the baseline)\n",
                  digest_name.c_str(), digest_ceiling, digest_ceiling / base_up);
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_devserver: %s\n", e.what());
    return 1;
  }
  curl_global_cleanup();
  return 0;
}
