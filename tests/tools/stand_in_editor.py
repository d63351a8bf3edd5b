#!/usr/bin/env python3
"""A desktop editor stand-in for the Direct Edit tests.

Started through xdg-open as the handler of the test types. Its control folder ($STANDIN_DIR)
tells it what to do and keeps what it did:
  mode     one of: none (only record the start), inplace (write the file in place), rename (write a
           temporary file beside it, then rename it over the file), hold (keep the file open until
           the file "release" appears, then write in place when "content" exists), lockfile (create
           "~$<name>" beside the file, hold the file until "release", write it, remove the lock file)
  content  the bytes to write (the file's own content when absent)
  starts   one JSON line per start: arguments, start time (seconds), process id
  done     one JSON line per end
"""
import json
import os
import sys
import time

ctl = os.environ.get("STANDIN_DIR", "")


def read(name, default=None):
    try:
        with open(os.path.join(ctl, name), "rb") as f:
            return f.read()
    except OSError:
        return default


def record(name, entry):
    with open(os.path.join(ctl, name), "a") as f:
        f.write(json.dumps(entry) + "\n")


def wait_release(limit=120):
    end = time.time() + limit
    while time.time() < end and read("release") is None:
        time.sleep(0.05)


def main():
    start = time.time()
    path = sys.argv[1] if len(sys.argv) > 1 else ""
    if path.startswith("file://"):
        from urllib.parse import unquote
        path = unquote(path[len("file://"):])
    mode = (read("mode", b"none") or b"none").decode().strip()
    record("starts", {"args": sys.argv[1:], "path": path, "start": start, "pid": os.getpid(), "mode": mode})
    content = read("content")
    if content is None and os.path.exists(path):
        with open(path, "rb") as f:
            content = f.read()
    folder, name = os.path.split(path)
    if mode == "inplace":
        with open(path, "wb") as f:
            f.write(content)
    elif mode == "rename":
        tmp = os.path.join(folder, ".standin-" + name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(content)
        os.replace(tmp, path)
    elif mode == "hold":
        with open(path, "rb"):
            wait_release()
        if read("content") is not None:
            with open(path, "wb") as f:
                f.write(content)
    elif mode == "lockfile":
        # As an office suite does: a lock file beside the document while it is open.
        lock = os.path.join(folder, "~$" + name)
        with open(lock, "wb") as f:
            f.write(b"standin")
        with open(path, "rb"):
            wait_release()
        with open(path, "wb") as f:
            f.write(content)
        os.remove(lock)
    record("done", {"path": path, "end": time.time(), "mode": mode})


if __name__ == "__main__":
    main()
