// Small files through the remote client against the development server on loopback, beside raw
// libcurl sending the same requests, with the same headers, from the same number of threads in
// the same run (one easy handle per thread, kept alive). Prints requests per second and the client process's
// CPU time per request (user and system, from getrusage: the server is another process) for:
//   - operation: "OrvaneTessal.GetFileSystemItem" alone (the cost of one request in the library);
//   - upload: `stream_file` of a 4 KiB file (new batch, bytes, "OrvaneTessal.CreateFile");
//   - download: `stream_content` of a 4 KiB file (the item, then its content into a file; the
//     remote client also checks the digest and keeps its transfer bookkeeping, libcurl only
//     writes the file).
// Environment: BENCH_FILES (10000), BENCH_THREADS (12), BENCH_ROUNDS (3; the median is shown),
// BENCH_PHASES (default "operation,upload,download"), BENCH_SIDE ("remote" or "curl": only that
// side runs, for a profile of it; its figures are shown beside zeros).
#include "ovtessal/client/engine_transfer_store.h"
#include "ovtessal/client/remote_client.h"
#include "ovtessal/core/options.h"
#include "ovtessal/dao/engine_dao.h"
#include "tests/support/devserver_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ovtessal;

namespace {

const QString DEVICE = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString ROOT_PREFIX = QStringLiteral("defaultSyncRootFolderItemFactory#default#");

// An unset or empty variable gives the fallback. Text that isn't a whole number gives 0, not the
// fallback, because toInt returns 0 on failure.
int env_int(const char *name, int fallback) {
  const QByteArray value = qgetenv(name);
  return value.isEmpty() ? fallback : value.toInt();
}

// Sums user and system time over all threads of the process since it started, so only the
// difference between two calls is a measurement.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// `seconds` is elapsed time and `cpu` is summed over the threads, so `cpu` can be the larger: 12
// threads busy for 1 s make 12 s.
struct Figure {
  double seconds = 0;
  double cpu = 0;
};

// Runs `work(thread, i)` for i in [0, count) on `threads` threads.
Figure in_parallel(int threads, int count, const std::function<void(int, int)> &work) {
  // The threads draw their indices from this counter, so each index is handed out once and a quick
  // thread simply takes more. Every thread stops at its first index past the end: with 10 items
  // and 12 threads the counter finishes at 22.
  std::atomic<int> next{0};
  const double cpu = cpu_seconds();
  QElapsedTimer timer;
  timer.start();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // `t` is copied because the loop variable changes while the threads run; `work` uses it to
    // pick what belongs to its thread. An exception from `work` isn't caught here and ends the
    // program, so a failed request can't pass as a fast one.
    pool.emplace_back([&, t] {
      for (int i = next++; i < count; i = next++) {
        work(t, i);
      }
    });
  }
  // The lambdas refer to locals of this function, so all threads must end before it returns.
  // Joining first also makes both clocks cover the complete work.
  for (auto &thread : pool) {
    thread.join();
  }
  return Figure{double(timer.nsecsElapsed()) / 1e9, cpu_seconds() - cpu};
}

// Takes a copy because it sorts. Rounds are ordered by elapsed time and the CPU figure comes from
// the same round. An even number gives the upper middle one: index 2 of 4. The list must not be
// empty.
Figure median(std::vector<Figure> figures) {
  if (qEnvironmentVariableIsSet("BENCH_VERBOSE")) {
    // Printed before the sort, so the lines appear in the order the rounds ran.
    for (const Figure &f : figures) {
      std::printf("  round: %.2f s, %.2f s CPU\n", f.seconds, f.cpu);
    }
  }
  std::sort(figures.begin(), figures.end(),
            [](const Figure &a, const Figure &b) { return a.seconds < b.seconds; });
  return figures[figures.size() / 2];
}

// One raw libcurl client: an easy handle kept for the thread's requests, sending the headers
// that the remote client sends with every request (its defaults and its token).
struct RawClient {
  // libcurl doesn't allow one handle to be used by two threads at once, so each thread needs its
  // own RawClient.
  CURL *curl = curl_easy_init();
  std::vector<std::string> common_headers;
  RawClient() = default;
  // A copy would make two destructors clean up the same handle. This also rules out moving, so a
  // vector of these must be created at its final size.
  RawClient(const RawClient &) = delete;
  ~RawClient() { curl_easy_cleanup(curl); }

  // libcurl treats a return value other than the number of bytes given as an error, so the whole
  // block is reported as taken. It adds to the string, and callers reusing one must clear it
  // first.
  static size_t append(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
  }
  // fwrite counts elements, hence the multiplication. On a full disk the number falls short,
  // libcurl stops the transfer and `send` throws.
  static size_t to_file(char *data, size_t size, size_t n, void *user) {
    return std::fwrite(data, size, n, static_cast<FILE *>(user)) * size;
  }

  // The status; the answer in `body` or written to `out`.
  long send(const char *method, const std::string &url, const std::vector<std::string> &headers,
            const std::string &data, std::string *body, FILE *out = nullptr) {
    curl_slist *list = nullptr;
    for (const std::string &h : common_headers) {
      list = curl_slist_append(list, h.c_str());
    }
    for (const std::string &h : headers) {
      list = curl_slist_append(list, h.c_str());
    }
    // A header with nothing after the colon tells libcurl to leave it out. Otherwise it may add
    // "Expect: 100-continue" to larger POST bodies and wait for the server's go-ahead.
    list = curl_slist_append(list, "Expect:");
    curl_easy_reset(curl); // the options only: the connection stays open
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which is needed when several threads make
    // transfers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // Setting the post fields is what makes the request a POST; any other method text goes out as
    // libcurl's default GET. The data isn't copied, so `data` has to live until the transfer ends,
    // and the explicit size lets it contain zero bytes.
    if (std::string(method) == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(data.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // `body` may be null only when `out` is given, as the other branch appends to it.
    if (out) {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, to_file);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    } else {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    }
    const CURLcode rc = curl_easy_perform(curl);
    // The list must stay until the transfer is over. Freeing it before the checks covers the paths
    // that throw as well.
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      throw std::runtime_error(std::string(method) + " " + url + ": " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports success for any complete answer, even a 404 or 500, so the status is checked
    // separately.
    if (status >= 400) {
      throw std::runtime_error(std::string(method) + " " + url + ": status " + std::to_string(status));
    }
    return status;
  }
};

// Gives an empty string when the body isn't a JSON object or the field is missing or not a string;
// no error is raised.
std::string json_field(const std::string &body, const char *name) {
  const QJsonObject map = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
  return map.value(QLatin1String(name)).toString().toStdString();
}

// Both sides are charged the same number of requests per file. For 10000 files of 3 requests, 10 s
// and 6 s of CPU give 3000 req/s and 200 us per request.
void print(const char *what, int requests_per_item, int count, const Figure &ours, const Figure &raw) {
  const double requests = double(count) * requests_per_item;
  const double ours_rate = requests / ours.seconds;
  const double raw_rate = requests / raw.seconds;
  std::printf("%-10s remote %7.0f req/s %6.1f us CPU/req | libcurl %7.0f req/s %6.1f us CPU/req | "
              "rate ratio %.2f, CPU ratio %.2f\n",
              what, ours_rate, ours.cpu * 1e6 / requests, raw_rate, raw.cpu * 1e6 / requests,
              ours_rate / raw_rate, ours.cpu / raw.cpu);
  std::printf("%-10s remote %7.0f files/s | libcurl %7.0f files/s\n", "", count / ours.seconds,
              count / raw.seconds);
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules("*.debug=false\n*.info=false");
  Options::reset();
  // Has to run before any thread or handle uses libcurl, so it precedes the creation of the raw
  // clients.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int files = env_int("BENCH_FILES", 10000);
  const int threads = env_int("BENCH_THREADS", 12);
  // At least one round, because `median` reads an element of the list.
  const int rounds = std::max(1, env_int("BENCH_ROUNDS", 3));
  // Names are matched exactly, so a space after a comma hides the phase. Their order here doesn't
  // matter: the phases run in the order of the code below.
  const QStringList phases =
      QString::fromLocal8Bit(qgetenv("BENCH_PHASES").isEmpty() ? "operation,upload,download"
                                                               : qgetenv("BENCH_PHASES"))
          .split(',');
  const QByteArray side = qgetenv("BENCH_SIDE");
  // Only the two exact words switch a side off; unset or any other value runs both.
  const bool run_ours = side != "curl";
  const bool run_raw = side != "remote";

  QTemporaryDir home;
  test_support::DevServerHarness server;
  const QString token = server.token("alice", "alice-password", DEVICE);
  EngineDAO dao(home.filePath("engine.db"));
  EngineTransferStore store(dao);
  Remote::Settings s;
  s.url = server.baseUrl();
  s.user_id = "alice";
  s.device_id = DEVICE;
  s.version = OVTESSAL_VERSION;
  s.token = token;
  // `remote` keeps using this pointer, so the store and its `dao` are declared earlier and are
  // destroyed later.
  s.dao = &store;
  s.start_metrics = false;
  Remote remote(s);

  const QJsonObject folder = server.control(
      "documents/create",
      {{"as", "alice"}, {"parent", "/default-domain/workspaces"}, {"type", "Workspace"}, {"title", "Bench"}});
  const QString folder_uid = folder.value("uid").toString();
  remote.register_as_root(folder_uid);
  const QString root_id = ROOT_PREFIX + folder_uid;

  const std::string api = server.apiUrl().toStdString();
  const std::string base = server.baseUrl().toStdString();
  // One client per thread, indexed by the `t` that `in_parallel` passes. The size is final, since
  // the elements can't be copied.
  std::vector<RawClient> raw(threads);
  std::vector<std::string> common{"X-Authentication-Token: " + token.toStdString()};
  // The headers are read from the remote client itself, so the raw requests follow its defaults
  // without a second list to keep in step.
  const orvane::Headers defaults = remote.client().headers();
  for (const auto &[name, value] : defaults.items()) {
    common.push_back((name + ": " + value).toStdString());
  }
  for (RawClient &c : raw) {
    c.common_headers = common;
  }

  // The files, one per upload (uploads in progress are known by their path).
  QDir(home.path()).mkpath("files");
  QByteArray block(4096, 'x');
  for (int i = 0; i < files; ++i) {
    QFile file(home.filePath(QString("files/%1.bin").arg(i)));
    file.open(QIODevice::WriteOnly);
    // Puts the index into the first 8 bytes, 42 as "00000042", so the files differ while each
    // stays at exactly 4096 bytes.
    block.replace(0, 8, QByteArray::number(i).rightJustified(8, '0'));
    file.write(block);
  }
  const auto file_path = [&](int i) { return home.filePath(QString("files/%1.bin").arg(i)); };
  std::printf("%d files of 4 KiB, %d threads, median of %d rounds\n", files, threads, rounds);

  // The uploaded items, listed once for the download and operation phases.
  QList<RemoteFileInfo> items;
  // Runs its work once, for whichever phase asks first. The remote client creates the items even
  // if only the curl side is measured, and the timing of this step is thrown away.
  const auto ensure_items = [&] {
    if (!items.isEmpty()) {
      return;
    }
    const RemoteFileInfo target = remote.make_folder(root_id, "items");
    in_parallel(threads, files,
                [&](int, int i) { remote.stream_file(target.uid, file_path(i), QString("f%1.bin").arg(i)); });
    items = remote.get_fs_children(target.uid, false);
    // The phases read items[i] for every i below `files`, so a shorter list would be read past its
    // end.
    if (items.size() != files) {
      throw std::runtime_error("the items were not all created");
    }
  };

  if (phases.contains("operation")) {
    ensure_items();
    const QByteArray op_url = (server.apiUrl() + "automation/OrvaneTessal.GetFileSystemItem").toUtf8();
    std::vector<Figure> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
      // A side that is switched off adds an empty Figure, so both lists have one entry per round.
      // The raw side runs first, then the remote side with the same items and thread count.
      theirs.push_back(!run_raw ? Figure{} : in_parallel(threads, files, [&](int t, int i) {
        // The JSON is built inside the timed work, so the raw side pays for preparing its request
        // as well.
        const QByteArray body = QJsonDocument(QJsonObject{{"params", QJsonObject{{"id", items[i].uid}}}})
                                    .toJson(QJsonDocument::Compact);
        std::string answer;
        raw[t].send("POST", op_url.toStdString(),
                    {"Content-Type: application/json", "Accept: application/json"}, body.toStdString(),
                    &answer);
      }));
      ours.push_back(!run_ours ? Figure{} : in_parallel(threads, files, [&](int, int i) {
        // An empty result is an error here: a lookup that finds nothing must not count as a
        // request served.
        if (!remote.get_fs_item(items[i].uid)) {
          throw std::runtime_error("missing item");
        }
      }));
    }
    print("operation", 1, files, median(ours), median(theirs));
  }

  if (phases.contains("upload")) {
    std::vector<Figure> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
      // Each round has its own folder, shared by both sides. The names c7.bin and r7.bin keep
      // their files for index 7 apart.
      const RemoteFileInfo target = remote.make_folder(root_id, QString("up%1").arg(round));
      const std::string parent = target.uid.toStdString();
      theirs.push_back(!run_raw ? Figure{} : in_parallel(threads, files, [&](int t, int i) {
        RawClient &c = raw[t];
        std::string answer;
        // First of three requests: it opens a batch, whose id from the answer forms part of the
        // next two URLs.
        c.send("POST", api + "upload/new/default", {}, {}, &answer);
        const std::string batch = json_field(answer, "batchId");
        // The file is read inside the timed part, because the remote client gets only a path and
        // has to read it too.
        QFile file(file_path(i));
        file.open(QIODevice::ReadOnly);
        const std::string bytes = file.readAll().toStdString();
        const std::string name = QString("c%1.bin").arg(i).toStdString();
        // `send` appends to the answer, so without this the new text would follow the old.
        answer.clear();
        c.send("POST", api + "upload/" + batch + "/0",
               {"Content-Type: application/octet-stream", "X-File-Name: " + name,
                "X-File-Size: " + std::to_string(bytes.size()), "X-File-Type: application/octet-stream"},
               bytes, &answer);
        answer.clear();
        // Turns the uploaded bytes into a document in the folder. For index 7 the body is
        // {"params":{"parentId":"...","filename":"c7.bin","overwrite":false}}; it is joined from
        // plain text, so the parts must not need JSON escaping.
        c.send("POST", api + "upload/" + batch + "/0/execute/OrvaneTessal.CreateFile",
               {"Content-Type: application/json", "Accept: application/json"},
               R"({"params":{"parentId":")" + parent + R"(","filename":")" + name +
                   R"(","overwrite":false}})",
               &answer);
      }));
      ours.push_back(!run_ours ? Figure{} : in_parallel(threads, files, [&](int, int i) {
        remote.stream_file(target.uid, file_path(i), QString("r%1.bin").arg(i));
      }));
    }
    print("upload", 3, files, median(ours), median(theirs));
  }

  if (phases.contains("download")) {
    // Returns at once if the operation phase has already listed the items.
    ensure_items();
    const QByteArray op_url = (server.apiUrl() + "automation/OrvaneTessal.GetFileSystemItem").toUtf8();
    std::vector<Figure> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
      // A new folder each round: files removed just before would make the next ones slower to
      // create on some file systems.
      const QString down = QString("down%1/").arg(round);
      QDir(home.path()).mkpath(down);
      theirs.push_back(!run_raw ? Figure{} : in_parallel(threads, files, [&](int t, int i) {
        RawClient &c = raw[t];
        const QByteArray body = QJsonDocument(QJsonObject{{"params", QJsonObject{{"id", items[i].uid}}}})
                                    .toJson(QJsonDocument::Compact);
        std::string answer;
        c.send("POST", op_url.toStdString(), {"Content-Type: application/json", "Accept: application/json"},
               body.toStdString(), &answer);
        // The item's answer holds a URL relative to the server, so this second request depends on
        // the first and the two can't be swapped.
        const std::string url = base + json_field(answer, "downloadURL");
        const QString out = home.filePath(down + QString("c%1").arg(i));
        FILE *f = std::fopen(QFile::encodeName(out).constData(), "wb");
        c.send("GET", url, {}, {}, nullptr, f);
        // Closing flushes what is still buffered, so the raw side's time includes handing the last
        // bytes to the system.
        std::fclose(f);
      }));
      ours.push_back(!run_ours ? Figure{} : in_parallel(threads, files, [&](int, int i) {
        const RemoteFileInfo &item = items[i];
        // Both paths carry the index, such as down0/7 and down0/r7, so threads never share a file
        // and none meets the raw side's down0/c7.
        remote.stream_content(item.uid, home.filePath(down + QString::number(i)),
                              home.filePath(down + QString("r%1").arg(i)), item.parent_uid);
      }));
    }
    // Two requests per file: the item, then its content.
    print("download", 2, files, median(ours), median(theirs));
  }
  curl_global_cleanup();
  return 0;
}
