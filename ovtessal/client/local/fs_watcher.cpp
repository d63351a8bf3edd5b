/*
 * Turns inotify events for whole folder trees into created, modified, deleted and moved events,
 * emitted as Qt signals from a background thread. Since inotify watches single folders, a tree of
 * nodes mirrors the disk, and by_wd leads from a watch descriptor to its node, from which the path
 * is rebuilt. The thread polls, reads a batch, updates the tree and collects results under the
 * mutex, then emits them with the mutex released. Folders can be added before or after start(),
 * because the kernel queues events from the moment a watch exists.
 */
#include "ovtessal/client/local/fs_watcher.h"

#include "ovtessal/core/exceptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.client.local.fs_watcher")

constexpr uint32_t WATCH_MASK = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Threads that set up the watches of a new tree.
constexpr int SETUP_THREADS = 4;

// How long the second half of a rename may take to show up once the first half has been read.
constexpr int MOVE_PAIRING_MS = 20;

// Signals leave from the watcher thread, and Qt needs the type registered to carry it through
// queued connections to other threads.
const int fs_event_type_id = qRegisterMetaType<ovtessal::FsEvent>("ovtessal::FsEvent");

// Paths stay raw bytes inside the watcher, so that names go back to system calls unchanged; they
// are decoded for events, messages and logs.
QString decode(const std::string &path) {
  return QFile::decodeName(QByteArray::fromStdString(path));
}

// The folder "/" already ends with a slash: "/" and "a" give "/a", while "/r" and "a" give "/r/a".
std::string join(const std::string &folder, const std::string &name) {
  if (!folder.empty() && folder.back() == '/')
    return folder + name;
  return folder + "/" + name;
}

// inotify reports an exhausted watch limit as ENOSPC, whose usual text speaks of a full disk,
// hence the message of its own.
class WatchLimitReached : public OSError {
public:
  explicit WatchLimitReached(const std::string &path)
      : OSError(QString("Cannot watch '%1': the system limit of watched folders has been reached "
                        "(fs.inotify.max_user_watches). Raise it, for example with "
                        "'sysctl fs.inotify.max_user_watches=524288', and restart.")
                    .arg(decode(path)),
                ENOSPC) {}
};

// One watched folder. A root's name is its absolute path.
struct Node {
  int wd = -1;
  // Not owned; null marks a root.
  Node *parent = nullptr;
  std::string name;
  // Owns the sub-folders. Nodes sit behind unique_ptr so that their addresses, held by by_wd and
  // by the children, survive rehashing and moves between folders.
  std::unordered_map<std::string, std::unique_ptr<Node>> dirs;
  // Names known to exist in the folder, so that an entry found by a scan and then announced by the
  // kernel (or the reverse) is reported once.
  std::unordered_set<std::string> entries;
};

// The first half of a rename, waiting for the second with the same cookie. It names its folder by
// descriptor, not by pointer, because that folder may be forgotten meanwhile.
struct PendingMove {
  uint32_t cookie = 0;
  int wd = -1;
  std::string name;
  bool is_dir = false;
};

} // namespace

QString FsEvent::type_name() const {
  switch (type) {
  case Type::Created:
    return "created";
  case Type::Modified:
    return "modified";
  case Type::Deleted:
    return "deleted";
  case Type::Moved:
    return "moved";
  }
  return "unknown";
}

QString FsEvent::describe() const {
  QString text = QString("[%1] %2").arg(type_name(), src_path);
  if (type == Type::Moved)
    text += " -> " + dest_path;
  if (is_folder)
    text += " (folder)";
  return text;
}

struct FsWatcher::Impl {
  FsWatcher *q;
  int fd = -1;
  // Written by stop() to end the poll in run().
  int stop_fd = -1;
  std::thread thread;
  std::atomic<bool> running{false};
  // Guards the tree, by_wd and the lists below. It is not recursive, so signals must be emitted
  // without it: a directly connected slot that calls roots() would otherwise deadlock.
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Node>> roots;
  // Points at nodes owned through roots, so forget() must run before a node is destroyed.
  std::unordered_map<int, Node *> by_wd;
  std::vector<FsEvent> out;        // events collected under the mutex, emitted after
  std::vector<QString> overflowed; // roots to announce
  std::vector<QString> failures;
  // Holds one entry at most, since handle() empties it before adding another.
  std::vector<PendingMove> pending;

  explicit Impl(FsWatcher *owner) : q(owner) {
    // Non-blocking, because read_batch() reads until nothing is left and must then return.
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE)
        throw OSError("Cannot start watching the file system: the system limit of file-system watchers has "
                      "been reached (fs.inotify.max_user_instances).",
                      err);
      throw OSError(QString("Cannot start watching the file system: %1").arg(strerror(err)), err);
    }
    stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A constructor that throws runs no destructor, so the first descriptor is closed by hand
    // here.
    if (stop_fd < 0) {
      const int err = errno;
      ::close(fd);
      throw OSError(QString("Cannot create the watcher's wake-up descriptor: %1").arg(strerror(err)), err);
    }
  }

  // Closing the inotify descriptor drops its watches too. The thread must have been joined before.
  ~Impl() {
    ::close(stop_fd);
    ::close(fd);
  }

  // Rebuilt from the parents at each call, so renaming one node changes the paths of everything
  // below it.
  static std::string path_of(const Node *node) {
    if (!node->parent)
      return node->name;
    return join(path_of(node->parent), node->name);
  }

  const Node *root_of(const Node *node) const {
    while (node->parent)
      node = node->parent;
    return node;
  }

  // Takes a node and its subtree out of by_wd; destroying the node is left to the caller. Pass
  // true when the folder may live on elsewhere, as its watches would keep sending events, and
  // false when it is gone and the kernel drops them itself.
  void forget(Node *node, bool remove_watches) {
    for (auto &child : node->dirs)
      forget(child.second.get(), remove_watches);
    by_wd.erase(node->wd);
    if (remove_watches)
      inotify_rm_watch(fd, node->wd);
  }

  // Watches one folder, then lists it; what the listing finds is reported as created when `report`.
  // Answers nothing when the folder vanished meanwhile.
  Node *watch_folder(Node *parent, const std::string &name, const std::string &path, bool report) {
    // Watching before listing leaves no gap: an entry made in between is found by the listing,
    // announced by an event, or both, and `entries` filters the double.
    const int wd = inotify_add_watch(fd, path.c_str(), WATCH_MASK);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC)
        throw WatchLimitReached(path);
      if (err == ENOENT || err == ENOTDIR)
        return nullptr;
      throw OSError(QString("Cannot watch '%1': %2").arg(decode(path), strerror(err)), err);
    }
    // inotify answers the existing descriptor for a folder that it already watches.
    if (by_wd.count(wd)) {
      // The same folder reached twice (bind mounts): keep the first place.
      return nullptr;
    }
    auto node = std::make_unique<Node>();
    node->wd = wd;
    node->parent = parent;
    node->name = name;
    Node *raw = node.get();
    by_wd[wd] = raw;
    if (parent) {
      // A node still held under this name stands for a folder that has since been replaced.
      auto old = parent->dirs.find(name);
      if (old != parent->dirs.end()) {
        forget(old->second.get(), false);
        parent->dirs.erase(old);
      }
      parent->dirs[name] = std::move(node);
    } else {
      roots.push_back(std::move(node));
    }
    scan(raw, path, report);
    return raw;
  }

  void scan(Node *node, const std::string &path, bool report) {
    DIR *dir = opendir(path.c_str());
    if (!dir)
      return;
    // The listing is completed and closed before going deeper, so one directory stream is open at
    // a time however deep the tree is.
    std::vector<std::pair<std::string, bool>> found;
    while (dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      bool is_dir = entry->d_type == DT_DIR;
      // Some file systems do not fill in d_type. The entry is then examined without following
      // links, so a link to a folder does not count as a folder.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      found.emplace_back(name, is_dir);
    }
    closedir(dir);
    for (const auto &[name, is_dir] : found) {
      const bool fresh = node->entries.insert(name).second;
      const std::string child_path = join(path, name);
      // Pushed before going into the folder, so that a parent is announced ahead of its contents:
      // "a", then "a/b".
      if (fresh && report)
        out.push_back({FsEvent::Type::Created, decode(child_path), {}, is_dir});
      if (is_dir && !node->dirs.count(name))
        watch_folder(node, name, child_path, report && fresh);
    }
  }

  // Watches a whole tree at once, silently, on a few threads: adding a watch and listing a folder
  // mostly wait for the file system, and folders are independent. Each folder is watched before
  // it is listed, as one by one. Raises the first error met once every thread has stopped.
  Node *watch_tree(const std::string &path) {
    const int wd = inotify_add_watch(fd, path.c_str(), WATCH_MASK);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC)
        throw WatchLimitReached(path);
      if (err == ENOENT || err == ENOTDIR)
        return nullptr;
      throw OSError(QString("Cannot watch '%1': %2").arg(decode(path), strerror(err)), err);
    }
    auto root = std::make_unique<Node>();
    root->wd = wd;
    root->name = path;
    Node *raw = root.get();
    // Indexed before the threads start, so that a folder below leading back to the root is
    // recognised.
    by_wd[wd] = raw;
    roots.push_back(std::move(root));

    struct Job {
      Node *node; // watched, to be listed
      std::string path;
    };
    // watch() holds the main mutex meanwhile, which keeps the event thread out; this one orders
    // the setup threads among themselves.
    std::mutex tree_mutex; // the tree and by_wd, while the threads run
    std::condition_variable wake;
    std::vector<Job> jobs{{raw, path}};
    // Jobs taken but not finished. An empty job list is not the end while this is above zero,
    // since those jobs may still add sub-folders.
    int busy = 0;
    std::exception_ptr failure;
    const auto work = [&] {
      std::unique_lock<std::mutex> lock(tree_mutex);
      for (;;) {
        wake.wait(lock, [&] { return !jobs.empty() || busy == 0 || failure; });
        if (failure || (jobs.empty() && busy == 0))
          return;
        Job job = std::move(jobs.back());
        jobs.pop_back();
        ++busy;
        // The system calls run unlocked, which is what lets the threads overlap. The job's node
        // stays valid because no node is destroyed during the setup.
        lock.unlock();
        std::vector<std::pair<std::string, bool>> found;
        list(job.path, found);
        std::vector<std::pair<std::string, int>> watched; // sub-folders and their watches
        std::exception_ptr error;
        for (const auto &[name, is_dir] : found) {
          if (!is_dir)
            continue;
          const std::string child_path = join(job.path, name);
          const int child_wd = inotify_add_watch(fd, child_path.c_str(), WATCH_MASK);
          if (child_wd >= 0) {
            watched.emplace_back(name, child_wd);
            continue;
          }
          const int err = errno;
          if (err == ENOENT || err == ENOTDIR)
            continue;
          // An exception leaving a thread's function would end the program, so it is caught here
          // and kept for the calling thread to raise.
          try {
            if (err == ENOSPC)
              throw WatchLimitReached(child_path);
            throw OSError(QString("Cannot watch '%1': %2").arg(decode(child_path), strerror(err)), err);
          } catch (...) {
            error = std::current_exception();
          }
          break;
        }
        lock.lock();
        // Lowering busy and adding the new jobs happen under one lock; otherwise a thread could
        // see no jobs and nobody busy, and leave too early.
        --busy;
        if (error && !failure)
          failure = error;
        for (const auto &entry : found)
          job.node->entries.insert(entry.first);
        // This also runs after an error, so that watches already made are known to the tree.
        for (const auto &[name, child_wd] : watched) {
          if (by_wd.count(child_wd) || job.node->dirs.count(name))
            continue; // the same folder reached twice (bind mounts): keep the first place
          auto node = std::make_unique<Node>();
          node->wd = child_wd;
          node->parent = job.node;
          node->name = name;
          by_wd[child_wd] = node.get();
          jobs.push_back({node.get(), join(job.path, name)});
          job.node->dirs[name] = std::move(node);
        }
        wake.notify_all();
      }
    };
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread works too: three threads started here and one call
    // to work() make four.
    for (int i = 1; i < SETUP_THREADS; ++i)
      threads.emplace_back(work);
    work();
    // Joined before raising, since destroying a joinable std::thread ends the program.
    for (std::thread &thread : threads)
      thread.join();
    if (failure)
      std::rethrow_exception(failure);
    return raw;
  }

  // The entries of a folder with whether each is a folder; nothing when it cannot be read.
  static void list(const std::string &path, std::vector<std::pair<std::string, bool>> &found) {
    DIR *dir = opendir(path.c_str());
    if (!dir)
      return;
    while (dirent *entry = readdir(dir)) {
      const char *name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      found.emplace_back(name, is_dir);
    }
    closedir(dir);
  }

  // Brings the watches of a tree back in line with the disk, silently (after an overflow).
  void resync(Node *node, const std::string &path) {
    // A folder that cannot be opened keeps its nodes and entries as they were.
    DIR *dir = opendir(path.c_str());
    if (!dir)
      return;
    std::unordered_map<std::string, bool> found;
    while (dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      found[name] = is_dir;
    }
    closedir(dir);
    node->entries.clear();
    for (const auto &entry : found)
      node->entries.insert(entry.first);
    for (auto it = node->dirs.begin(); it != node->dirs.end();) {
      auto seen = found.find(it->first);
      // The folder is gone or its name now belongs to something else. It may have moved elsewhere
      // while events were lost, so its watches are removed explicitly.
      if (seen == found.end() || !seen->second) {
        forget(it->second.get(), true);
        it = node->dirs.erase(it);
      } else {
        ++it;
      }
    }
    // Known sub-folders are compared in turn, as changes further down may have been lost too. New
    // ones bring no Created events: the overflow signal tells the receiver to rescan.
    for (const auto &[name, is_dir] : found) {
      if (!is_dir)
        continue;
      auto existing = node->dirs.find(name);
      if (existing != node->dirs.end())
        resync(existing->second.get(), join(path, name));
      else
        add_quietly(node, name, join(path, name));
    }
  }

  void add_quietly(Node *parent, const std::string &name, const std::string &path) {
    try {
      watch_folder(parent, name, path, false);
    } catch (const OSError &error) {
      report_failure(error);
    }
  }

  // A failure does not stop the watcher; the message is queued for the failed() signal.
  void report_failure(const OSError &error) {
    qCCritical(lc).noquote() << error.message();
    failures.push_back(error.message());
  }

  // Unlike add_quietly(), this reports the contents: files put into the folder before its watch
  // existed have no event of their own.
  void created_folder(Node *parent, const std::string &name, const std::string &path) {
    try {
      watch_folder(parent, name, path, true);
    } catch (const OSError &error) {
      report_failure(error);
    }
  }

  // Without a matching second half, the entry has left the watched trees, which is a deletion for
  // the receiver. The mutex must be held.
  void flush_pending_as_deletion() {
    for (const auto &move : pending) {
      auto it = by_wd.find(move.wd);
      if (it == by_wd.end())
        continue;
      Node *parent = it->second;
      const std::string path = join(path_of(parent), move.name);
      parent->entries.erase(move.name);
      if (move.is_dir) {
        auto child = parent->dirs.find(move.name);
        if (child != parent->dirs.end()) {
          // The folder lives on outside the watched trees: its watches must go.
          forget(child->second.get(), true);
          parent->dirs.erase(child);
        }
      }
      out.push_back({FsEvent::Type::Deleted, decode(path), {}, move.is_dir});
    }
    pending.clear();
  }

  // Destroys the root, so the caller must not touch the node afterwards. Its name goes into the
  // event first.
  void root_gone(Node *root) {
    out.push_back({FsEvent::Type::Deleted, decode(root->name), {}, true});
    forget(root, true);
    for (auto it = roots.begin(); it != roots.end(); ++it) {
      if (it->get() == root) {
        roots.erase(it);
        break;
      }
    }
  }

  void handle_overflow() {
    qCWarning(lc).noquote() << "File-system event queue overflow, the watched trees must be rescanned";
    // The second half of a waiting rename may be among the lost events; resync() reads the actual
    // state instead.
    pending.clear();
    for (auto &root : roots) {
      resync(root.get(), root->name);
      overflowed.push_back(decode(root->name));
    }
  }

  void handle(const inotify_event *event) {
    if (event->mask & IN_Q_OVERFLOW) {
      handle_overflow();
      return;
    }
    // The kernel pads names with null bytes and counts them in len; reading up to the first null
    // drops them. An event about the watched folder itself has no name.
    const std::string name = event->len ? std::string(event->name) : std::string();
    const bool is_dir = event->mask & IN_ISDIR;

    if ((event->mask & IN_MOVED_TO) && !pending.empty() && pending.front().cookie == event->cookie) {
      // Copied because clear() destroys the entry. Clearing also keeps the flush below from
      // reporting a moved entry as deleted.
      const PendingMove move = pending.front();
      pending.clear();
      auto from = by_wd.find(move.wd);
      auto to = by_wd.find(event->wd);
      if (from != by_wd.end() && to != by_wd.end()) {
        moved(from->second, move.name, to->second, name, is_dir);
        return;
      }
    }
    // Any other event ends the wait, which keeps the order: if "x" leaves and a new "x" is made,
    // Deleted goes out before Created.
    flush_pending_as_deletion();

    auto found = by_wd.find(event->wd);
    if (found == by_wd.end())
      return; // a watch already forgotten
    Node *node = found->second;

    // The kernel has dropped the watch, for example after an unmount. When a root was deleted,
    // IN_DELETE_SELF came first and the lookup above already ends here.
    if (event->mask & IN_IGNORED) {
      if (!node->parent) {
        root_gone(node);
        return;
      }
      by_wd.erase(found);
      return;
    }
    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // The folders below keep their own watches until their parents report them; only a root
      // leaving its place ends its tree (a moved root cannot be followed, its destination is unknown).
      if (!node->parent)
        root_gone(node);
      return;
    }

    const std::string path = join(path_of(node), name);
    // Nothing is reported yet: the next event may complete the rename, and run() gives up after
    // MOVE_PAIRING_MS.
    if (event->mask & IN_MOVED_FROM) {
      pending.push_back({event->cookie, event->wd, name, is_dir});
      return;
    }
    if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
      // For example, "a" is created and its scan reports "a/b"; the kernel's own event for "b"
      // then finds the name known and stops here. IN_MOVED_TO passes even for a known name,
      // because it replaces that entry.
      if (!node->entries.insert(name).second && !(event->mask & IN_MOVED_TO))
        return; // already reported by the scan of a new folder
      out.push_back({FsEvent::Type::Created, decode(path), {}, is_dir});
      if (is_dir)
        created_folder(node, name, path);
      return;
    }
    if (event->mask & IN_CLOSE_WRITE) {
      out.push_back({FsEvent::Type::Modified, decode(path), {}, false});
      return;
    }
    if (event->mask & IN_DELETE) {
      // Forgetting the name lets a later creation under it be reported again.
      node->entries.erase(name);
      auto child = node->dirs.find(name);
      if (child != node->dirs.end()) {
        forget(child->second.get(), false);
        node->dirs.erase(child);
      }
      out.push_back({FsEvent::Type::Deleted, decode(path), {}, is_dir});
    }
  }

  // Watches follow the folder itself, so a rename keeps the descriptors of the whole subtree and
  // changes one node's parent and name. After /r/a/x becomes /r/b/y, a node "z" below it yields
  // /r/b/y/z.
  void moved(Node *from, const std::string &old_name, Node *to, const std::string &new_name, bool is_dir) {
    const std::string src = join(path_of(from), old_name);
    const std::string dst = join(path_of(to), new_name);
    from->entries.erase(old_name);
    to->entries.insert(new_name);
    if (is_dir) {
      auto child = from->dirs.find(old_name);
      std::unique_ptr<Node> moving;
      if (child != from->dirs.end()) {
        moving = std::move(child->second);
        from->dirs.erase(child);
      }
      // A rename may replace an empty folder, whose node must leave by_wd before it is destroyed.
      auto replaced = to->dirs.find(new_name);
      if (replaced != to->dirs.end()) {
        forget(replaced->second.get(), false);
        to->dirs.erase(replaced);
      }
      // A folder without a node, such as one whose watch failed, is watched at its new place
      // without Created events.
      if (moving) {
        moving->parent = to;
        moving->name = new_name;
        to->dirs[new_name] = std::move(moving);
      } else {
        add_quietly(to, new_name, dst);
      }
    }
    out.push_back({FsEvent::Type::Moved, decode(src), decode(dst), is_dir});
  }

  // Swapping empties the shared lists under the lock, and the slots then run without it.
  void emit_collected() {
    std::vector<FsEvent> events;
    std::vector<QString> lost;
    std::vector<QString> errors;
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.swap(out);
      lost.swap(overflowed);
      errors.swap(failures);
    }
    for (const auto &event : events)
      Q_EMIT q->fileSystemEvent(event);
    for (const auto &message : errors)
      Q_EMIT q->failed(message);
    for (const auto &root : lost)
      Q_EMIT q->overflowed(root);
  }

  // Reads what is available; answers false when nothing was there.
  bool read_batch() {
    // The alignment allows the bytes to be read in place as inotify_event.
    alignas(inotify_event) char buffer[64 * 1024];
    bool any = false;
    for (;;) {
      const ssize_t length = ::read(fd, buffer, sizeof buffer);
      if (length <= 0) {
        if (length < 0 && errno == EINTR)
          continue;
        break;
      }
      any = true;
      std::lock_guard<std::mutex> lock(mutex);
      for (char *at = buffer; at < buffer + length;) {
        const auto *event = reinterpret_cast<const inotify_event *>(at);
        handle(event);
        // The length includes the padding, so the step lands on the next header: 16 bytes of
        // header and a len of 16 advance by 32.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return any;
  }

  void run() {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (running) {
      bool waiting_pair;
      {
        std::lock_guard<std::mutex> lock(mutex);
        waiting_pair = !pending.empty();
      }
      // The short timeout applies while half a rename is waiting; otherwise the thread sleeps
      // until a descriptor is ready.
      const int ready = ::poll(fds, 2, waiting_pair ? MOVE_PAIRING_MS : -1);
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        qCCritical(lc).noquote() << "Cannot wait for file-system events:" << strerror(errno);
        break;
      }
      // Stopping goes before reading. Unread events stay in the kernel queue and are read after a
      // later start().
      if (fds[1].revents & POLLIN)
        break;
      if (ready == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        flush_pending_as_deletion();
      } else {
        read_batch();
      }
      emit_collected();
    }
    {
      // Half a rename still waiting at the end is reported as a deletion and not lost.
      std::lock_guard<std::mutex> lock(mutex);
      flush_pending_as_deletion();
    }
    emit_collected();
  }
};

FsWatcher::FsWatcher(QObject *parent) : QObject(parent), d(std::make_unique<Impl>(this)) {
  (void)fs_event_type_id;
}

// The thread uses the Impl, so it must be joined before that is destroyed.
FsWatcher::~FsWatcher() {
  stop();
}

void FsWatcher::watch(const QString &given) {
  // Cleaning makes "/r/" and "/r/." equal to "/r", so that watching the same root again does
  // nothing.
  const QString folder = QDir::cleanPath(QFileInfo(given).absoluteFilePath());
  const std::string path = QFile::encodeName(folder).toStdString();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw OSError(QString("Cannot watch '%1': not an existing folder").arg(folder), ENOENT);
  // Held during the whole setup. Without it the event thread could meet descriptors whose nodes
  // are not recorded yet and drop their events as unknown.
  std::lock_guard<std::mutex> lock(d->mutex);
  for (const auto &root : d->roots) {
    if (root->name == path)
      return;
  }
  qCInfo(lc).noquote() << "Watching" << folder;
  Node *root = d->watch_tree(path);
  if (!root)
    throw OSError(QString("Cannot watch '%1': it vanished").arg(folder), ENOENT);
}

void FsWatcher::start() {
  if (d->running.exchange(true))
    throw OSError("The file-system watcher is already running");
  uint64_t drain;
  // A wake-up left by an earlier stop() would end the new thread at its first poll. Reading an
  // eventfd sets its counter back to zero.
  while (::read(d->stop_fd, &drain, sizeof drain) > 0) {
  }
  d->thread = std::thread([this] { d->run(); });
}

// Does nothing when no thread was started. It must be called from another thread than the
// watcher's, which cannot join itself.
void FsWatcher::stop() {
  if (!d->thread.joinable())
    return;
  // The flag ends a thread busy with a batch, the write one asleep in poll.
  d->running = false;
  const uint64_t one = 1;
  if (::write(d->stop_fd, &one, sizeof one) < 0)
    qCWarning(lc).noquote() << "Cannot wake the watcher thread:" << strerror(errno);
  d->thread.join();
}

bool FsWatcher::is_running() const {
  return d->thread.joinable() && d->running;
}

QStringList FsWatcher::roots() const {
  std::lock_guard<std::mutex> lock(d->mutex);
  QStringList result;
  for (const auto &root : d->roots)
    result << decode(root->name);
  return result;
}

// Counts roots and sub-folders together: one root with two folders below it gives 3.
int FsWatcher::watch_count() const {
  std::lock_guard<std::mutex> lock(d->mutex);
  return static_cast<int>(d->by_wd.size());
}

} // namespace ovtessal
