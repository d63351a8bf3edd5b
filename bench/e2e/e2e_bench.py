#!/usr/bin/env python3
"""End-to-end synchronization figures of the real client, beside a peer in the same run.

Starts the real `orvane-devserver` and `otessal console` of a build (nothing is built here) and
times what a user waits for: from the moment the folders are moved into the running client's
folder until the server holds every file (upload), and from the console's start until the local
folder holds every server file (download). Each round alternates the client and the peer, two Syncthing
instances on loopback (discovery, relays, NAT and reporting off) moving the same files between two
folders, so that both meet the same machine load. Prints every round, then medians and spreads.

  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build-release --target otessal orvane-devserver
  python3 bench/e2e/e2e_bench.py --build build-release [--files 10000] [--rounds 3]
      [--log-level DEBUG|INFO] [--no-peer] [--only upload|download|restart]

`--only save` times single saves in the running client's folder (`--saves N` files, each
written, then saved twice again): from the write until the server's change log has the file's
creation or modification; prints the median and the 95th percentile, the first saves apart.

`--only restart` uploads the tree, stops the client and times its next start until the full local
scan has finished, beside `find -printf '%s %T@'` over the same tree (try --files 100000).

The development run logs at DEBUG to its file, as the demo does; `--log-level INFO` gives the
packaged level.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

USER = "bench"
PASSWORD = "bench-password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_client(otessal, work):
    return subprocess.Popen(otessal + ["console"], cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def stop_client(client):
    """Ends the console as a user does (Ctrl+C), killing it only if it does not end within 60 s."""
    client.send_signal(signal.SIGINT)
    try:
        client.wait(60)
    except subprocess.TimeoutExpired:
        client.kill()


def make_tree(root, files, folders, size):
    payload = os.urandom(size)
    per_folder = max(1, files // folders)
    made = 0
    for f in range(folders):
        folder = os.path.join(root, "folder-%03d" % f)
        os.makedirs(folder, exist_ok=True)
        for i in range(per_folder):
            if made == files:
                break
            with open(os.path.join(folder, "file-%05d.bin" % made), "wb") as out:
                out.write(payload[:size - 8] + made.to_bytes(8, "little"))
            made += 1
    return made


def count_complete(root, size):
    n = 0
    for dirpath, _, names in os.walk(root):
        for name in names:
            if name.startswith(".") or name.endswith((".part", ".tmp")) or name.startswith("~"):
                continue
            try:
                if os.path.getsize(os.path.join(dirpath, name)) == size:
                    n += 1
            except OSError:
                pass
    return n


class DevServer:
    def __init__(self, build, work):
        self.data = os.path.join(work, "server")
        os.makedirs(self.data)
        self.out = open(os.path.join(work, "server.out"), "w+")
        env = dict(os.environ, ORVANE_DEVSERVER_PASSWORD=PASSWORD)
        self.proc = subprocess.Popen(
            [os.path.join(build, "orvane-devserver"), "--port", "0", "--data", self.data, "--user", USER,
             "--test-controls"], stdout=self.out, stderr=subprocess.DEVNULL, env=env, start_new_session=True)
        deadline = time.time() + 20
        self.base = None
        while time.time() < deadline and not self.base:
            self.out.seek(0)
            for word in self.out.read().split():
                if word.startswith("http://"):
                    self.base = word if word.endswith("/") else word + "/"
                    break
            time.sleep(0.05)
        if not self.base:
            raise RuntimeError("the development server did not start")

    def control(self, path, body=None, method="POST"):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + "__test__/" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            text = r.read()
            return json.loads(text) if text else None

    def last_event(self):
        events = self.control("events?since=999999999", method="GET")["events"]
        # The log answers the events after `since`; an empty answer means we must ask from 0.
        if events:
            return events[-1]["id"]
        every = self.control("events?since=0", method="GET")["events"]
        return every[-1]["id"] if every else 0

    def created_since(self, since):
        events = self.control("events?since=%d" % since, method="GET")["events"]
        created = sum(1 for e in events if e["name"] == "documentCreated" and e.get("principal") == USER)
        return created, (events[-1]["id"] if events else since)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def client_round(args, direction, work):
    server = DevServer(args.build, work)
    try:
        ws = server.control("documents/create", {"as": USER, "type": "Workspace", "title": "Bench"})
        server.control("sync-roots", {"as": USER, "doc": ws["uid"]})
        server.control("configuration", {"ui": "web", "delay": 1})
        local = os.path.join(work, "local")
        os.makedirs(local)
        folders = args.folders
        if direction == "download":
            src = os.path.join(work, "src")
            make_tree(src, args.files, folders, args.size)
            for folder in sorted(os.listdir(src)):
                f = server.control("documents/create", {"as": USER, "type": "Folder", "title": folder,
                                                        "parent": ws["uid"]})
                for name in sorted(os.listdir(os.path.join(src, folder))):
                    server.control("documents/create", {"as": USER, "title": name, "parent": f["uid"],
                                                        "size": args.size, "seed": hash(name) & 0xffff})
        home = os.path.join(work, "home")
        with open(os.path.join(work, "config.ini"), "w") as ini:
            ini.write("[DEFAULT]\nenv = bench\n\n[bench]\nfeature_synchronization = true\ndelay = 1\n"
                      "log_level_file = %s\n" % args.log_level)
        otessal = [os.path.join(args.build, "otessal"), "--ovtessal-home", home]
        subprocess.run(otessal + ["bind-server", "--local-folder", local, "--password", PASSWORD, USER,
                                  server.base], cwd=work, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        staging = os.path.join(work, "staging")
        if direction in ("upload", "restart"):
            make_tree(staging, args.files, folders, args.size)
        since = server.last_event()
        target = args.files + folders
        start = time.monotonic()
        client = start_client(otessal, work)
        try:
            if direction in ("upload", "restart"):
                # The files go into the synchronization root's folder, which the client makes at
                # its start; the folders are moved in at once, as a user drops them in.
                roots = []
                while not roots:
                    if client.poll() is not None or time.monotonic() - start > 60:
                        raise RuntimeError("the client did not make the root's folder")
                    time.sleep(0.01)
                    roots = [e.path for e in os.scandir(local) if e.is_dir() and not e.name.startswith(".")]
                root = roots[0]
                time.sleep(0.5)
                start = time.monotonic()
                for name in sorted(os.listdir(staging)):
                    os.rename(os.path.join(staging, name), os.path.join(root, name))
            created = 0
            while True:
                if direction in ("upload", "restart"):
                    more, since = server.created_since(since)
                    created += more
                    done = created >= target
                else:
                    done = count_complete(local, args.size) >= args.files
                if done:
                    break
                if client.poll() is not None:
                    raise RuntimeError("the client ended early with %d" % client.returncode)
                if time.monotonic() - start > args.timeout:
                    raise RuntimeError("%s did not finish within %d s" % (direction, args.timeout))
                time.sleep(0.05)
            elapsed = time.monotonic() - start
        finally:
            stop_client(client)
        if direction != "restart":
            return elapsed
        # A start over the synchronized tree, until its full local scan has finished, beside
        # `find` listing the same tree with the size and time of every file.
        log = os.path.join(home, "logs", "ovtessal.log")
        scans = lambda: open(log, errors="replace").read().count("Full scan finished")
        before = scans()
        start = time.monotonic()
        subprocess.run(["find", local, "-printf", "%s %T@\n"], stdout=subprocess.DEVNULL, check=True)
        find_seconds = time.monotonic() - start
        start = time.monotonic()
        client = start_client(otessal, work)
        try:
            while scans() == before:
                if client.poll() is not None or time.monotonic() - start > args.timeout:
                    raise RuntimeError("the restarted client did not finish its scan")
                time.sleep(0.02)
            return time.monotonic() - start, find_seconds
        finally:
            stop_client(client)
    finally:
        server.stop()


ST_CONFIG = """<configuration version="36">
{devices}
  <folder id="bench" label="bench" path="{path}" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="false">
{folder_devices}
  </folder>
  <gui enabled="true" tls="false"><address>127.0.0.1:{gui}</address><apikey>bench</apikey></gui>
  <options>
    <listenAddress>tcp://127.0.0.1:{listen}</listenAddress>
    <globalAnnounceEnabled>false</globalAnnounceEnabled>
    <localAnnounceEnabled>false</localAnnounceEnabled>
    <relaysEnabled>false</relaysEnabled>
    <natEnabled>false</natEnabled>
    <startBrowser>false</startBrowser>
    <urAccepted>-1</urAccepted>
    <crashReportingEnabled>false</crashReportingEnabled>
    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
  </options>
</configuration>
"""


def save_round(args, work):
    """The latencies (seconds) of single saves: first saves (creations) and later saves."""
    server = DevServer(args.build, work)
    try:
        ws = server.control("documents/create", {"as": USER, "type": "Workspace", "title": "Bench"})
        server.control("sync-roots", {"as": USER, "doc": ws["uid"]})
        server.control("configuration", {"ui": "web", "delay": 1})
        local = os.path.join(work, "local")
        os.makedirs(local)
        home = os.path.join(work, "home")
        with open(os.path.join(work, "config.ini"), "w") as ini:
            ini.write("[DEFAULT]\nenv = bench\n\n[bench]\nfeature_synchronization = true\ndelay = 1\n"
                      "log_level_file = %s\n" % args.log_level)
        otessal = [os.path.join(args.build, "otessal"), "--ovtessal-home", home]
        subprocess.run(otessal + ["bind-server", "--local-folder", local, "--password", PASSWORD, USER,
                                  server.base], cwd=work, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        client = start_client(otessal, work)
        first, later = [], []
        try:
            start = time.monotonic()
            roots = []
            while not roots:
                if client.poll() is not None or time.monotonic() - start > 60:
                    raise RuntimeError("the client did not make the root's folder")
                time.sleep(0.01)
                roots = [e.path for e in os.scandir(local) if e.is_dir() and not e.name.startswith(".")]
            root = roots[0]
            time.sleep(2)
            since = server.last_event()
            for i in range(args.saves):
                for version in range(3):
                    with open(os.path.join(root, "save-%03d.txt" % i), "w") as out:
                        out.write("save %d of file %d\n" % (version, i))
                    start = time.monotonic()
                    while True:
                        events = server.control("events?since=%d" % since, method="GET")["events"]
                        mine = [e for e in events if e.get("principal") == USER and
                                e["name"] in ("documentCreated", "documentModified")]
                        if events:
                            since = events[-1]["id"]
                        if mine:
                            break
                        if time.monotonic() - start > 60:
                            raise RuntimeError("a save did not reach the server within 60 s")
                        time.sleep(0.005)
                    (first if version == 0 else later).append(time.monotonic() - start)
                    # Apart from the next save by more than the poll delay, as a user's saves are.
                    time.sleep(1.5)
        finally:
            stop_client(client)
        # The client's own saves never come back down.
        downloads = len(server.control("requests?since=0&path=/tessalfiles/", method="GET")["requests"])
        return first, later, downloads
    finally:
        server.stop()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def peer_round(args, work):
    homes = [os.path.join(work, "st-a"), os.path.join(work, "st-b")]
    folders = [os.path.join(work, "a"), os.path.join(work, "b")]
    ids = []
    for home in homes:
        subprocess.run(["syncthing", "generate", "--home=" + home, "--no-default-folder"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ids.append(subprocess.run(["syncthing", "serve", "--home=" + home, "--device-id"], check=True,
                                  capture_output=True, text=True).stdout.strip())
    ports = [(free_port(), free_port()) for _ in homes]
    for i, home in enumerate(homes):
        devices = "\n".join(
            '  <device id="%s" name="%s" compression="never"><address>tcp://127.0.0.1:%d</address></device>'
            % (ids[j], "ab"[j], ports[j][0]) for j in range(2))
        folder_devices = "\n".join('    <device id="%s"></device>' % d for d in ids)
        with open(os.path.join(home, "config.xml"), "w") as out:
            out.write(ST_CONFIG.format(devices=devices, folder_devices=folder_devices, path=folders[i],
                                       gui=ports[i][1], listen=ports[i][0]))
    os.makedirs(folders[1])
    make_tree(folders[0], args.files, args.folders, args.size)
    env = dict(os.environ, STNOUPGRADE="1", STNODEFAULTFOLDER="1")
    start = time.monotonic()
    procs = [subprocess.Popen(["syncthing", "serve", "--home=" + h, "--no-browser", "--no-restart",
                               "--no-upgrade"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=env, start_new_session=True) for h in homes]
    try:
        while count_complete(folders[1], args.size) < args.files:
            if time.monotonic() - start > args.timeout:
                raise RuntimeError("the peer did not finish within %d s" % args.timeout)
            time.sleep(0.05)
        return time.monotonic() - start
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()


def describe(values):
    med = statistics.median(values)
    spread = (max(values) - min(values)) / med * 100 if med else 0
    return med, spread


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-release")
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--folders", type=int, default=100)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--log-level", default="DEBUG")
    parser.add_argument("--only", choices=["upload", "download", "restart", "save"])
    parser.add_argument("--saves", type=int, default=10)
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--timeout", type=int, default=600)
    parser.add_argument("--keep", help="keep each round's folders (server, home and logs) under this folder")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.only == "save":
        # The peer has no counterpart of a single save reaching a server: the figures stand alone,
        # to be compared between two builds run alternately.
        print("saves: %d files, each written then saved twice, log level %s, load %s" %
              (args.saves, args.log_level, os.getloadavg()), flush=True)
        first, later = [], []
        for r in range(args.rounds):
            with tempfile.TemporaryDirectory(prefix="e2e-") as work:
                if args.keep:
                    work = os.path.join(os.path.abspath(args.keep), "save-%d" % (r + 1))
                    shutil.rmtree(work, ignore_errors=True)
                    os.makedirs(work)
                f, l, downloads = save_round(args, work)
            first += f
            later += l
            print("round %d  first saves median %.0f ms, p95 %.0f ms; later saves median %.0f ms, p95 %.0f ms; "
                  "%d downloads" % (r + 1, 1000 * statistics.median(f), 1000 * percentile(f, 0.95),
                                    1000 * statistics.median(l), 1000 * percentile(l, 0.95), downloads), flush=True)
        every = first + later
        print("all saves (%d): median %.0f ms, p95 %.0f ms, max %.0f ms" %
              (len(every), 1000 * statistics.median(every), 1000 * percentile(every, 0.95), 1000 * max(every)))
        print("load after: %s" % (os.getloadavg(),))
        return
    if not args.no_peer and shutil.which("syncthing") is None:
        sys.exit("syncthing is not installed (apt-get install syncthing), or pass --no-peer")

    directions = [args.only] if args.only else ["upload", "download"]
    results = {d: [] for d in directions}
    peer = []
    print("files %d x %d B in %d folders, client log level %s, load %s" %
          (args.files, args.size, args.folders, args.log_level, os.getloadavg()), flush=True)
    for r in range(args.rounds):
        for direction in directions:
            with tempfile.TemporaryDirectory(prefix="e2e-") as work:
                if args.keep:
                    work = os.path.join(os.path.abspath(args.keep), "%s-%d" % (direction, r + 1))
                    shutil.rmtree(work, ignore_errors=True)
                    os.makedirs(work)
                seconds = client_round(args, direction, work)
            if direction == "restart":
                seconds, find_seconds = seconds
                results[direction].append(seconds / find_seconds)
                print("round %d  client restart  %.2f s until the full scan finished, find %.2f s: %.2f x find"
                      % (r + 1, seconds, find_seconds, seconds / find_seconds), flush=True)
                continue
            results[direction].append(args.files / seconds)
            print("round %d  client %-8s %8.0f files/s  (%.2f s)" % (r + 1, direction, args.files / seconds,
                                                                      seconds), flush=True)
        if not args.no_peer:
            with tempfile.TemporaryDirectory(prefix="e2e-") as work:
                seconds = peer_round(args, work)
            peer.append(args.files / seconds)
            print("round %d  peer              %8.0f files/s  (%.2f s)" % (r + 1, args.files / seconds, seconds),
                  flush=True)
    print()
    peer_med = describe(peer)[0] if peer else None
    for direction in directions:
        med, spread = describe(results[direction])
        if direction == "restart":
            print("client restart  median %8.2f x find  spread %4.1f %%" % (med, spread))
            continue
        ratio = " = %.2f x peer" % (med / peer_med) if peer_med else ""
        print("client %-8s median %8.0f files/s  spread %4.1f %%%s" % (direction, med, spread, ratio))
    if peer:
        med, spread = describe(peer)
        print("peer            median %8.0f files/s  spread %4.1f %%" % (med, spread))
    print("load after: %s" % (os.getloadavg(),))


if __name__ == "__main__":
    main()
