#!/usr/bin/env python3
"""Crash and disk-fault rig: the built agent against the built thalon-lite, with everything
flowing at once (signed jobs, local event posts, CVE reports), while the agent is killed or its
disk fails. At the end it checks, from thalon-lite's store and the agent's folders, that
nothing was lost, duplicated, corrupted or left behind, and prints the counts.

Modes:
  crash   SIGKILL the agent N times (random moments from a fixed seed, and aimed ones) and
          restart it on the same folders; thalon-lite goes up and down meanwhile.
  faults  run the agent under libfiu's POSIX preload with random write/fsync/open/rename/unlink
          failures, then switch them off and let everything drain.
  fullfs  the agent's data folder on a small tmpfs that fills up, then is remounted read-only,
          then gets its space back.
  soak    one agent, never killed, under steady load for --duration seconds while its memory,
          descriptors and threads are sampled (soak_mode.py).

Run through run.sh, which puts it in a private network namespace (the agent binds
127.0.0.1:3333).
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import random
import re
import signal
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

# The failure stored for a job whose tool ran to its end in an agent that stopped before the
# job's result was stored.
LOST_RESULT = ("job %d ran, but the agent stopped before its result was stored: its outcome and "
               "log are lost, and it is not run again")

# The modes whose disk faults may keep a tool from starting or a job's output from being kept.
DISK_MODES = ("faults", "fullfs")

KILL_KINDS = ["random", "job_success", "result_file", "event_200", "cve_upload"]


def log(msg):
    sys.stdout.write(time.strftime("%H:%M:%S ") + msg + "\n")
    sys.stdout.flush()


class Fail(Exception):
    pass


class Thalon:
    """thalon-lite on a fixed loopback port, started and stopped by the rig."""

    def __init__(self, rig):
        self.rig = rig
        self.proc = None
        self.port = rig.port
        self.starts = 0
        self.lock = threading.Lock()

    def up(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self):
        with self.lock:
            if self.up():
                return
            self.starts += 1
            logf = open(self.rig.path("thalon.log"), "ab")
            logf.write(b"==== start %d\n" % self.starts)
            logf.flush()
            interval = [] if self.rig.serve_interval is None else ["-i", str(self.rig.serve_interval)]
            self.proc = subprocess.Popen(
                [self.rig.thalon_bin, "-d", self.rig.thalon_data, "serve", "-p", str(self.port),
                 *interval, "--resend-after", str(self.rig.resend_after)],
                stdout=logf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                cwd=self.rig.work)
            logf.close()
            deadline = time.time() + 20
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    raise Fail("thalon-lite exited at start; see thalon.log")
                try:
                    c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                    c.request("GET", "/")
                    c.getresponse().read()
                    c.close()
                    break
                except OSError:
                    time.sleep(0.05)
            else:
                raise Fail("thalon-lite did not come up")
            # The admin socket comes up with the listener; give it a moment.
            time.sleep(0.05)

    def stop(self, kill=False):
        with self.lock:
            if self.proc is None:
                return
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
                try:
                    self.proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None

    def admin(self, *args, timeout=20):
        try:
            r = subprocess.run([self.rig.thalon_bin, "-d", self.rig.thalon_data, *args],
                               capture_output=True, text=True, timeout=timeout,
                               stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return 1, ""
        return r.returncode, r.stdout + r.stderr


class Agent:
    """One `rovuduv launch` process at a time; its merged output goes to agent.log and past
    the rig's line hooks."""

    def __init__(self, rig):
        self.rig = rig
        self.proc = None
        self.starts = 0
        self.hooks = []  # functions of one line
        self.reader = None
        self.exits = {}

    def start(self, prefix=None, env_extra=None):
        self.starts += 1
        env = {
            "PATH": self.rig.tool_dir + ":/usr/bin:/bin",
            "KESTOR_CFG_PATH": self.rig.cfg,
            "KESTOR_HOME": self.rig.home,
            "LANG": "C",
            "TZ": "UTC",
        }
        if env_extra:
            env.update(env_extra)
        argv = list(prefix or []) + [self.rig.agent_bin, "launch", "--cve-path", self.rig.cve_dir,
                                     "--cve-up-delay", "1"] + self.rig.agent_flags
        for attempt in range(30):
            try:
                self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                             stdin=subprocess.DEVNULL, cwd=self.rig.home, env=env)
                break
            except OSError as e:
                # The program being rebuilt under the rig: wait for the new one.
                if attempt == 29:
                    raise Fail("cannot start the agent: %s" % e)
                time.sleep(1)
        self.rig.agent_log.write(b"==== start %d pid %d\n" % (self.starts, self.proc.pid))
        proc = self.proc

        skip = self.rig.agent_log_skip

        def read():
            for raw in proc.stdout:
                if skip is not None and skip in raw:
                    continue  # bulk output of a job, relayed by the agent: not kept
                self.rig.agent_log.write(raw)
                line = raw.decode("utf-8", "replace")
                for hook in list(self.hooks):
                    try:
                        hook(line)
                    except Exception as e:  # a reader that stopped would block the agent
                        log("agent output hook failed: %r" % e)
            self.rig.agent_log.flush()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        return self.proc

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        rc = self.proc.wait()
        self.reader.join(timeout=10)
        pid = self.proc.pid
        self.proc = None
        return pid

    def reap_exit(self):
        """The agent ended by itself: note its status."""
        rc = self.proc.wait()
        self.reader.join(timeout=10)
        self.exits[rc] = self.exits.get(rc, 0) + 1
        self.proc = None
        return rc


class Rig:
    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.build = os.path.abspath(a.build)
        self.source = os.path.abspath(a.source)
        self.agent_bin = os.path.join(self.build, "rovuduv")
        self.thalon_bin = os.path.join(self.build, "thalon-lite")
        self.tool_dir = os.path.join(self.source, "tests", "crash", "tool")
        self.work = os.path.abspath(a.work) if a.work else tempfile.mkdtemp(
            prefix="rovuduv-soak-" if a.mode == "soak" else "rovuduv-crash-")
        os.makedirs(self.work, exist_ok=True)
        self.home = self.path("agent")  # KESTOR_HOME: spool and event cache
        self.cfg = self.home  # KESTOR_CFG_PATH: identity and trace log
        self.thalon_data = self.path("thalon")
        self.cve_dir = self.path("cve")
        self.runs_file = self.path("runs.log")
        self.tag = "crashrig-%d-%d" % (os.getpid(), a.seed)
        self.resend_after = a.resend_after
        self.serve_interval = 1  # thalon-lite's -i at each start; None: what its store holds
        self.agent_log_skip = None  # bytes: agent output lines holding them stay out of agent.log
        self.agent_flags = []
        self.job_extra_vars = []  # more --var arguments of every job
        self.cve_pause = (0.5, 2.5)  # seconds between two reports written
        self.port = 0
        self.stop_traffic = threading.Event()
        self.lock = threading.Lock()
        # What the rig sent.
        self.jobs_added = 0
        self.posts = 0
        self.posts_200 = set()  # references answered 200
        self.posts_other = {}  # status -> count
        self.reports = {}  # name -> sha256 of the whole content
        self.kill_counts = {k: 0 for k in KILL_KINDS}
        self.aimed_missed = {k: 0 for k in KILL_KINDS}
        self.tool_survivors = 0
        self.grandchild_survivors = 0
        self.agent_survivors = 0
        self.thalon_flips = 0
        self.trigger = threading.Event()
        self.kind = None
        self.agent = None
        self.thalon = None
        self.agent_log = None
        self.thalon_paused = threading.Event()

    def path(self, *p):
        return os.path.join(self.work, *p)

    # ---------------------------------------------------------------- set-up
    def setup(self):
        for d in (self.home, self.cfg, self.thalon_data, self.cve_dir):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.home, 0o700)
        os.chmod(self.cfg, 0o700)
        os.chmod(self.thalon_data, 0o700)
        open(self.runs_file, "a").close()
        os.chmod(self.runs_file, 0o666)
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.agent_log = open(self.path("agent.log"), "ab", buffering=0)
        self.thalon = Thalon(self)
        self.thalon.start()
        rc, out = self.thalon.admin("enroll", "--out", self.cfg)
        if rc != 0:
            raise Fail("enroll failed: " + out)
        with open(os.path.join(self.cfg, "identity.json")) as f:
            self.host = json.load(f)["host_uuid"]
        self.agent = Agent(self)
        self.agent.hooks.append(self.on_line)

    # ---------------------------------------------------------------- traffic
    def job_loop(self):
        rng = random.Random(self.a.seed + 1)
        funcs = ["quick", "quick", "slow", "children", "fail"]
        while not self.stop_traffic.is_set():
            time.sleep(rng.uniform(0.3, 1.0))
            if not self.thalon.up():
                continue
            rc, out = self.thalon.admin("jobs", self.host, "--json")
            if rc != 0:
                continue
            try:
                waiting = sum(1 for j in json.loads(out) if j.get("state") != "done")
            except ValueError:
                continue
            if waiting >= 4:
                continue
            func = rng.choice(funcs)
            self.add_job(func, rng.uniform(0.5, 2))

    def add_job(self, func, sleep, *extra_vars):
        """Queues the next job (token t<number>) running the test tool's function `func`, which
        sleeps `sleep` seconds when it is "slow"; true when thalon-lite took it."""
        with self.lock:
            n = self.jobs_added + 1
        rc, _ = self.thalon.admin(
            "job", "add", self.host, "--package", "crash", "--function", func,
            "--var", "CRASH_TOKEN=t%d" % n, "--var", "CRASH_RUNS=" + self.runs_file,
            "--var", "CRASH_TAG=" + self.tag, "--var", "CRASH_SLEEP=%.1f" % sleep,
            *self.job_extra_vars, *extra_vars, "--json")
        if rc == 0:
            with self.lock:
                self.jobs_added = n
        return rc == 0

    def event_loop(self):
        rng = random.Random(self.a.seed + 2)
        n = 0
        while not self.stop_traffic.is_set():
            time.sleep(rng.uniform(0.05, 0.3))
            n += 1
            refs = ["e%d.%d" % (n, i) for i in range(rng.randint(1, 3))]
            body = json.dumps([{"type": "crash", "source": "rig", "created": int(time.time()),
                                "reference": r, "info": {"n": n}, "file": []} for r in refs])
            status = None
            try:
                c = http.client.HTTPConnection("127.0.0.1", 3333, timeout=30)
                c.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
                resp = c.getresponse()
                resp.read()
                status = resp.status
                c.close()
            except (OSError, http.client.HTTPException):
                status = "no answer"
            with self.lock:
                self.posts += 1
                if status == 200:
                    self.posts_200.update(refs)
                else:
                    self.posts_other[status] = self.posts_other.get(status, 0) + 1
            if status == 200 and self.kind == "event_200":
                self.trigger.set()

    def cve_loop(self):
        rng = random.Random(self.a.seed + 3)
        n = 0
        while not self.stop_traffic.is_set():
            time.sleep(rng.uniform(*self.cve_pause))
            n += 1
            self.write_report(rng, n)

    def write_report(self, rng, n):
        """Report number n into the CVE folder, put in place by a rename or written in place in
        pieces; noted in self.reports once it is there whole."""
        name = "r%05d.json" % n
        payload = {"report": n, "pad": base64.b64encode(rng.randbytes(rng.randint(10, 40000))).decode()}
        data = json.dumps(payload).encode()
        dest = os.path.join(self.cve_dir, name)
        try:
            if rng.random() < 0.6:
                tmp = os.path.join(self.cve_dir, ".w-" + name + ".part")
                with open(tmp, "wb") as f:
                    f.write(data)
                    f.flush()
                    os.fsync(f.fileno())
                os.rename(tmp, dest)
            else:
                # Written in place, in pieces, under its final name.
                with open(dest, "wb") as f:
                    step = max(1, len(data) // 4)
                    for i in range(0, len(data), step):
                        f.write(data[i:i + step])
                        f.flush()
                        time.sleep(rng.uniform(0.05, 0.4))
        except OSError as e:
            # A full or read-only disk: the report was not put in place.
            log("cve writer: %s" % e)
            for p in (dest, os.path.join(self.cve_dir, ".w-" + name + ".part")):
                try:
                    os.unlink(p)
                except OSError:
                    pass
            return
        with self.lock:
            self.reports[name] = hashlib.sha256(data).hexdigest()

    def thalon_loop(self):
        rng = random.Random(self.a.seed + 4)
        while not self.stop_traffic.is_set():
            if self.stop_traffic.wait(rng.uniform(4, 12)):
                break
            if self.thalon_paused.is_set():
                continue
            self.thalon.stop(kill=rng.random() < 0.5)
            self.thalon_flips += 1
            self.stop_traffic.wait(rng.uniform(1, 5))
            self.thalon.start()

    def result_watch(self):
        submit = os.path.join(self.home, "data", "submit")
        seen = set()
        while not self.stop_traffic.is_set():
            if self.kind != "result_file":
                time.sleep(0.05)
                try:
                    seen = set(os.listdir(submit))
                except OSError:
                    seen = set()
                continue
            try:
                names = set(os.listdir(submit))
            except OSError:
                names = set()
            if any(n.endswith(".result") and n not in seen for n in names):
                self.trigger.set()
            seen = names
            time.sleep(0.002)

    def on_line(self, line):
        k = self.kind
        if k == "job_success" and re.search(r"job \d+ was successful", line):
            self.trigger.set()
        elif k == "cve_upload" and "new CVE report detected" in line:
            self.trigger.set()

    # ---------------------------------------------------------------- processes
    def tagged_processes(self):
        """Processes whose environment carries this run's tag: the tool and its children."""
        found = []
        needle = ("CRASH_TAG=" + self.tag).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
                if needle not in env:
                    continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().split(b"\0")
                found.append((int(pid), cmd))
            except OSError:
                continue
        return found

    def check_survivors(self, agent_pid):
        time.sleep(0.3)
        if os.path.exists("/proc/%d" % agent_pid):
            try:
                with open("/proc/%d/stat" % agent_pid) as f:
                    if f.read().split()[2] != "Z":
                        self.agent_survivors += 1
            except OSError:
                pass
        for pid, cmd in self.tagged_processes():
            is_tool = any(c.endswith(b"/kodo") for c in cmd)
            if is_tool:
                self.tool_survivors += 1
                log("tool process %d of a killed agent still runs: %s" % (pid, cmd))
            else:
                self.grandchild_survivors += 1
            try:
                os.kill(pid, signal.SIGKILL)  # a process of this run's own jobs
            except OSError:
                pass

    # ---------------------------------------------------------------- phases
    def start_traffic(self):
        self.threads = [threading.Thread(target=f, daemon=True) for f in
                        (self.job_loop, self.event_loop, self.cve_loop, self.result_watch)]
        if self.a.flip_thalon:
            self.threads.append(threading.Thread(target=self.thalon_loop, daemon=True))
        for t in self.threads:
            t.start()

    def end_traffic(self):
        self.stop_traffic.set()
        for t in self.threads:
            t.join(timeout=60)

    def kill_phase(self):
        kills = 0
        rng = self.rng
        while kills < self.a.kills:
            if not self.agent.alive():
                if self.agent.proc is not None:
                    self.agent.reap_exit()
                    time.sleep(1)
                self.agent.start()
            kind = KILL_KINDS[kills % len(KILL_KINDS)] if rng.random() < 0.7 else "random"
            self.trigger.clear()
            self.kind = kind
            limit = rng.uniform(0.2, 6) if kind == "random" else 12
            if kind == "random":
                deadline = time.time() + limit
                while time.time() < deadline and self.agent.alive():
                    time.sleep(0.01)
                hit = True
            else:
                deadline = time.time() + limit
                hit = False
                while time.time() < deadline and self.agent.alive():
                    if self.trigger.wait(0.01):
                        hit = True
                        break
                if hit and kind == "cve_upload":
                    time.sleep(rng.uniform(0, 0.03))
            self.kind = None
            if not self.agent.alive():
                continue  # ended by itself (thalon-lite down at start, say): start again
            pid = self.agent.kill()
            kills += 1
            if hit:
                self.kill_counts[kind] += 1
            else:
                self.aimed_missed[kind] += 1
            self.check_survivors(pid)
            if kills % 10 == 0:
                log("kills %d (jobs %d, posts %d, reports %d)" % (kills, self.jobs_added, self.posts,
                                                                  len(self.reports)))
        return kills

    def drain(self, limit):
        """Thalon up, the agent running without faults, until every job is done, the spool,
        the event cache and the CVE folder are empty; returns the seconds it took."""
        self.thalon.start()
        if not self.agent.alive():
            if self.agent.proc is not None:
                self.agent.reap_exit()
            self.agent.start()
        t0 = time.time()
        while time.time() - t0 < limit:
            if not self.agent.alive():
                self.agent.reap_exit()
                self.agent.start()
            if self.drained():
                return time.time() - t0
            time.sleep(1)
        return None

    def drained(self, include_cve=True, ignore_tmp=False):
        rc, out = self.thalon.admin("jobs", self.host, "--json")
        if rc != 0:
            return False
        try:
            if any(j.get("state") != "done" for j in json.loads(out)):
                return False
        except ValueError:
            return False
        return not self.leftovers(include_cve=include_cve, ignore_tmp=ignore_tmp)

    def leftovers(self, include_cve, ignore_tmp=False):
        data = os.path.join(self.home, "data")
        left = []
        for sub in ("process", "submit", "events"):
            d = os.path.join(data, sub)
            if os.path.isdir(d):
                left += [os.path.join(sub, n) for n in os.listdir(d)]
        for n in os.listdir(data):
            if n.startswith("job_") or n.startswith(".tmp"):
                left.append(n)
        if include_cve:
            left += [n for n in os.listdir(self.cve_dir) if n.endswith(".json")]
        if ignore_tmp:
            left = [n for n in left if not os.path.basename(n).startswith(".tmp-")]
        return left

    # ---------------------------------------------------------------- checks
    def verify(self):
        """Everything from thalon-lite's store and the folders; returns (ok, lines)."""
        problems = []
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.thalon_data, "thalon-lite.db"),
                            uri=True)
        jobs = db.execute("SELECT id, function, vars, state, send_count FROM jobs WHERE host = ?",
                          (self.host,)).fetchall()
        results = {}
        for job, success, logtext, err in db.execute(
                "SELECT job, success, log, err FROM results"):
            results.setdefault(job, []).append((success, logtext, err))
        events = {}
        for (ref,) in db.execute("SELECT reference FROM events WHERE host = ?", (self.host,)):
            events[ref] = events.get(ref, 0) + 1
        uploaded = {}
        for (blob,) in db.execute("SELECT report FROM cve_reports WHERE host = ?", (self.host,)):
            h = hashlib.sha256(bytes(blob)).hexdigest()
            uploaded[h] = uploaded.get(h, 0) + 1
        db.close()

        runs = {}
        ends = {}
        with open(self.runs_file) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 3:
                    problems.append("a torn line in the runs log: %r" % line)
                    continue
                what, token, _ = parts
                if what == "start":
                    runs[token] = runs.get(token, 0) + 1
                else:
                    ends[token] = ends.get(token, 0) + 1

        ran_twice = 0
        completed_twice = 0
        lost = 0
        lost_logs = 0
        not_started = []
        for job_id, func, vars_text, state, send_count in jobs:
            token = re.search(r"CRASH_TOKEN=(t\d+)", vars_text) or re.search(r'"(t\d+)"', vars_text)
            token = token.group(1) if token else None
            if state != "done":
                problems.append("job %d is %s, not done" % (job_id, state))
            got = results.get(job_id, [])
            if len(got) != 1:
                problems.append("job %d has %d results" % (job_id, len(got)))
                continue
            success, logtext, err = got[0]
            if token is None or runs.get(token, 0) == 0:
                if self.a.mode in DISK_MODES and not success and err:
                    # A disk fault kept the tool from starting: the job failed, reported once.
                    not_started.append("job %d: %s" % (job_id, err))
                    continue
                problems.append("job %d (%s) never ran" % (job_id, token))
                continue
            want_success = func != "fail"
            if not success and LOST_RESULT % job_id == err:
                # The tool ran to its end, the agent stopped before the result was stored.
                lost += 1
                if ends.get(token, 0) == 0:
                    problems.append("job %d is reported as run to its end, but its tool never ended"
                                    % job_id)
            elif (self.a.mode in DISK_MODES and not success and want_success
                  and err.startswith("cannot keep the output of")):
                # The tool ran well, its output could not be kept: the job failed, saying so.
                not_started.append("job %d: %s" % (job_id, err))
            elif bool(success) != want_success:
                problems.append("job %d (%s %s) has success=%s: %s" % (job_id, token, func, success, err))
            elif token not in logtext:
                if self.a.mode in DISK_MODES and logtext == "":
                    lost_logs += 1  # its output could not be kept; the agent says so
                else:
                    problems.append("job %d has a result log %r without its token" % (job_id, logtext))
            if runs[token] > 1:
                ran_twice += 1
            if ends.get(token, 0) > 1:
                completed_twice += 1

        missing_events = sorted(r for r in self.posts_200 if r not in events)
        if missing_events:
            problems.append("%d events answered 200 never arrived (%s ...)" %
                            (len(missing_events), ", ".join(missing_events[:5])))
        dup_events = sum(1 for r in self.posts_200 if events.get(r, 0) > 1)

        # Reports: each arrived whole, or is still in the folder; nothing arrived that the rig
        # did not write whole.
        wrote = set(self.reports.values())
        for h in uploaded:
            if h not in wrote:
                problems.append("a CVE report arrived that was never written whole (%s)" % h[:12])
        still = [n for n in os.listdir(self.cve_dir) if n.endswith(".json")]
        for name, h in self.reports.items():
            if h not in uploaded and name not in still:
                problems.append("CVE report %s neither arrived nor is in the folder" % name)
        dup_reports = sum(1 for h in wrote if uploaded.get(h, 0) > 1)

        left = self.leftovers(include_cve=False)
        if left:
            problems.append("left over in the spool/cache: %s" % ", ".join(sorted(left)[:10]))
        stray = [n for n in os.listdir(self.cve_dir) if not n.endswith(".json")]
        if stray:
            problems.append("left over in the CVE folder: %s" % ", ".join(stray[:10]))
        if self.agent_survivors:
            problems.append("%d killed agents still ran" % self.agent_survivors)
        if self.tool_survivors:
            problems.append("%d tool processes of killed agents still ran" % self.tool_survivors)

        with open(self.path("agent.log"), "rb") as f:
            text = f.read()
            said = text.count(b"cannot keep the output of") + text.count(b"cannot read the output of job")
        if lost_logs > said:
            problems.append("%d job logs are empty, the agent said %d times that it could not keep "
                            "a job's output" % (lost_logs, said))
        for line in not_started:
            log("failed by a disk fault: " + line)
        with open(self.path("thalon.log"), errors="replace") as f:
            tl = f.read()
        resent_results = len(re.findall(r"ignored: already recorded", tl))

        # The same numbers for the modes that judge them (soak_mode.py).
        self.verify_stats = {
            "jobs": len(jobs), "lost_in_kill": lost, "not_started": len(not_started),
            "lost_logs": lost_logs, "ran_twice": ran_twice, "completed_twice": completed_twice,
            "resent_results": resent_results, "missing_events": len(missing_events),
            "dup_events": dup_events, "dup_reports": dup_reports, "reports_still": len(still),
        }
        counts = [
            "jobs: %d queued, %d done with exactly one result (%d of them: tool ran to its end, "
            "result lost in a kill; %d failed by a disk fault around the tool's run; %d whose log a "
            "disk fault took, each said on a line); %d ran more than "
            "once (%d of them to the end twice); %d result deliveries ignored as already recorded"
            % (len(jobs), sum(1 for j in jobs if len(results.get(j[0], [])) == 1), lost,
               len(not_started), lost_logs, ran_twice,
               completed_twice, resent_results),
            "events: %d posts, %d events answered 200, %d arrived, %d missing, %d arrived more "
            "than once; other answers: %s" % (self.posts, len(self.posts_200),
                                               len(self.posts_200) - len(missing_events),
                                               len(missing_events), dup_events,
                                               json.dumps({str(k): v for k, v in self.posts_other.items()})),
            "CVE reports: %d written, %d arrived whole, %d still in the folder, %d arrived more "
            "than once" % (len(self.reports), len(set(uploaded) & wrote), len(still), dup_reports),
            "processes: %d grandchildren of the tool outlived a killed agent (ended by the rig); "
            "%d tool processes; %d agents" % (self.grandchild_survivors, self.tool_survivors,
                                             self.agent_survivors),
            "thalon-lite: %d starts, %d stops" % (self.thalon.starts, self.thalon_flips),
            "agent: %d starts, exits on its own: %s" % (self.agent.starts, json.dumps(
                {str(k): v for k, v in self.agent.exits.items()})),
        ]
        return problems, counts

    def close(self):
        if self.agent and self.agent.proc is not None:
            self.agent.kill()
        for pid, _ in self.tagged_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.thalon:
            self.thalon.stop()


def run_crash(rig):
    rig.setup()
    rig.start_traffic()
    t0 = time.time()
    kills = rig.kill_phase()
    rig.end_traffic()
    took = time.time() - t0
    log("kill phase over: %d kills in %.0f s; draining" % (kills, took))
    drained = rig.drain(rig.a.drain_limit)
    if drained is None:
        log("did not drain within %d s; left: %s" % (rig.a.drain_limit, rig.leftovers(True)[:10]))
    else:
        log("drained in %.0f s" % drained)
    rig.agent.kill()
    rig.thalon.stop()
    problems, counts = rig.verify()
    print("==== crash run: seed %d, %d kills (%s; aimed kills whose moment did not come in 12 s: %s)"
          % (rig.a.seed, kills, ", ".join("%s %d" % (k, v) for k, v in rig.kill_counts.items()),
             ", ".join("%s %d" % (k, v) for k, v in rig.aimed_missed.items() if v) or "none"))
    for c in counts:
        print("  " + c)
    return problems


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    p.add_argument("--mode", choices=["crash", "faults", "fullfs", "soak"], default="crash")
    p.add_argument("--kills", type=int, default=20)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--work", default="")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    p.add_argument("--resend-after", type=int, default=None,
                   help="thalon-lite's --resend-after (default 15 s; soak mode 120 s)")
    p.add_argument("--drain-limit", type=int, default=150)
    p.add_argument("--fault-seconds", type=int, default=60)
    p.add_argument("--fault-probability", type=float, default=0.05,
                   help="chance that one descriptor-relative file call fails (faults mode)")
    p.add_argument("--strict", action="store_true",
                   help="faults mode: a job run twice or a result sent twice fails the run; soak mode: an "
                        "event or CVE report that arrived twice does too")
    p.add_argument("--no-flip", dest="flip_thalon", action="store_false",
                   help="keep thalon-lite up the whole time")
    soak = p.add_argument_group("soak mode (the periods default to fractions of --duration: "
                                "5 and 7 minutes of an hour)")
    soak.add_argument("--duration", type=int, default=3600, help="seconds of load")
    soak.add_argument("--job-rate", type=float, default=1.0, help="jobs queued per second")
    soak.add_argument("--job-backlog", type=int, default=8,
                      help="no job is queued while this many are not done (counted as deferred)")
    soak.add_argument("--big-bytes", type=int, default=10 * 1024 * 1024,
                      help="output of the `big` jobs")
    soak.add_argument("--post-rate", type=float, default=100, help="event posts per second")
    soak.add_argument("--post-threads", type=int, default=8,
                      help="senders, each on its own keep-alive connection")
    soak.add_argument("--cve-every", type=float, default=60, help="seconds between two CVE reports")
    soak.add_argument("--thalon-every", type=float, default=None,
                      help="seconds between two restarts of thalon-lite (default duration/12)")
    soak.add_argument("--interval-every", type=float, default=None,
                      help="seconds between two slow spells of the ping interval (default duration*7/60)")
    soak.add_argument("--warmup", type=float, default=None,
                      help="seconds left out before the first window of the flatness verdict "
                           "(default duration/12, at least min(120, duration/3))")
    soak.add_argument("--sample-every", type=float, default=None,
                      help="seconds between two samples of the agent (default min(10, duration/60))")
    a = p.parse_args()
    if a.resend_after is None:
        a.resend_after = 120 if a.mode == "soak" else 15
    rig = Rig(a)
    log("work folder %s" % rig.work)
    problems = ["interrupted"]
    try:
        if a.mode == "crash":
            problems = run_crash(rig)
        elif a.mode == "soak":
            import soak_mode
            problems = soak_mode.run(rig)
        else:
            import fault_modes
            problems = fault_modes.run(rig, a.mode)
    except Fail as e:
        problems = [str(e)]
    finally:
        rig.close()
    if problems:
        print("FAILED:")
        for pr in problems:
            print("  " + pr)
        print("logs kept in %s" % rig.work)
        return 1
    print("all checks passed")
    if a.mode == "soak":
        print("samples and logs kept in %s" % rig.work)
    elif not a.keep and not a.work:
        shutil.rmtree(rig.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
