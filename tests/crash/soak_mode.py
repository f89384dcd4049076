"""Soak mode of the crash rig: one agent, never killed, under steady load for --duration
seconds, while its resident memory, open descriptors and threads are sampled; then the same
drain and final checks as the crash run.

Load (each a default, each an option of crash_rig.py):
  - a job queued every second (quick, slow, children, fail, and big: 10 MiB of output), none
    while 8 are not done yet (counted as deferred);
  - 100 event posts a second from 8 senders on keep-alive connections, 1-3 events each;
  - a CVE report a minute;
  - thalon-lite restarted (SIGTERM, then started again) every duration/12 (5 minutes of an
    hour);
  - the ping interval set by `thalon-lite interval` every duration*7/60 (7 minutes of an hour)
    to 2 or 3 seconds in turn, and back to 1 second 2 minutes later (2/7 of the period);
    thalon-lite keeps it across its restarts.

Samples (every min(10, duration/60) seconds, from /proc/PID) go to soak-samples.csv in the
work folder: time (seconds since the load started), rss_kib (VmRSS), fds (entries of
/proc/PID/fd), threads (Threads). Samples go on while the agent drains and for a while after,
with nothing flowing (time > duration). soak-fds.txt counts the agent's descriptors by kind at
the end of the first window and when idle.

Flat means, with a warm-up W = duration/12 but at least min(120 s, duration/3), and a window
L = duration/6 (for an hour 5 and 10 minutes; --warmup sets W):
  - rss: the median of the samples in [duration-L, duration] is less than 1 % above the median
    of those in [W, W+L];
  - fds and threads: the median of [duration-L, duration] and every sample taken idle after the
    drain are at most the highest sample of [W, W+L].

The agent is never killed, so any job run twice, any result sent twice, or any job result lost
is a failure; an event or CVE report that arrived twice is counted, and a failure with
--strict.
"""

import collections
import http.client
import json
import os
import random
import signal
import socket
import sqlite3
import statistics
import threading
import time

from crash_rig import Fail, log

BULK_MARK = b"soak-bulk"
JOB_MIX = [("quick", 3), ("slow", 2), ("children", 1), ("fail", 2), ("big", 1)]
SLOW_INTERVALS = [2, 3]


TCP_STATES = {1: "ESTABLISHED", 2: "SYN_SENT", 3: "SYN_RECV", 4: "FIN_WAIT1", 5: "FIN_WAIT2",
              6: "TIME_WAIT", 7: "CLOSE", 8: "CLOSE_WAIT", 9: "LAST_ACK", 10: "LISTEN",
              11: "CLOSING"}


def socket_table(pid):
    """Socket inode -> "tcp LOCALPORT->REMOTEPORT STATE" (or "unix") in the process's network
    namespace."""
    out = {}
    for name in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, name)) as f:
                next(f)
                for line in f:
                    p = line.split()
                    lport = int(p[1].split(":")[1], 16)
                    rport = int(p[2].split(":")[1], 16)
                    state = TCP_STATES.get(int(p[3], 16), p[3])
                    if state == "LISTEN":
                        out[p[9]] = "tcp listening on %d" % lport
                    else:
                        peer = "event port" if lport == 3333 else "port %d" % rport
                        out[p[9]] = "tcp to %s %s" % (peer, state)
        except (OSError, StopIteration, IndexError, ValueError):
            pass
    try:
        with open("/proc/%d/net/unix" % pid) as f:
            next(f)
            for line in f:
                p = line.split()
                if len(p) >= 7:
                    out[p[6]] = "unix"
    except (OSError, StopIteration):
        pass
    return out


class Soak:
    def __init__(self, rig):
        self.rig = rig
        a = rig.a
        self.duration = a.duration
        # The agent's resident memory takes one to two minutes to settle under this load (all
        # kinds of jobs run, the senders' connections and thalon-lite's restarts come round):
        # a short run's warm-up is not cut below that.
        self.warmup = a.warmup if a.warmup is not None else max(a.duration / 12,
                                                                  min(120.0, a.duration / 3))
        self.window = a.duration / 6
        self.thalon_every = a.thalon_every or a.duration / 12
        self.interval_every = a.interval_every or a.duration * 7 / 60
        self.sample_every = a.sample_every or min(10.0, a.duration / 60)
        self.lock = threading.Lock()
        self.problems = []
        self.t0 = None
        # Jobs.
        self.job_funcs = collections.Counter()
        self.jobs_deferred = 0
        self.jobs_refused = 0  # `job add` failed (thalon-lite restarting)
        # Posts.
        self.next_post = None
        self.post_n = 0
        self.latencies = []
        self.posts_late = 0  # slots given up because the senders were over a second behind
        self.post_errors = collections.Counter()  # kinds of "no answer"
        # Thalon-lite and the interval.
        self.restarts = 0
        self.downtime = 0.0
        self.interval_sets = []  # (time, seconds)
        self.adjusted = []  # the agent's "adjusting ping interval" lines
        # Samples: (t, rss_kib, fds, threads).
        self.samples = []
        self.csv = None

    def now(self):
        """Seconds since the load started (0 before it)."""
        return time.time() - self.t0 if self.t0 is not None else 0.0

    # ------------------------------------------------------------ load
    def backlog(self):
        """Jobs of the host not done yet, read from thalon-lite's store (WAL: readers never
        block it)."""
        try:
            store = os.path.join(self.rig.thalon_data, "thalon-lite.db")
            db = sqlite3.connect("file:%s?mode=ro" % store, uri=True, timeout=5)
            try:
                (n,) = db.execute("SELECT count(*) FROM jobs WHERE host = ? AND state != 'done'",
                                  (self.rig.host,)).fetchone()
            finally:
                db.close()
            return n
        except sqlite3.Error:
            return None

    def job_loop(self):
        rig = self.rig
        rng = random.Random(rig.a.seed + 11)
        funcs = [f for f, w in JOB_MIX for _ in range(w)]
        period = 1 / rig.a.job_rate
        due = time.time()
        while True:
            due += period
            if rig.stop_traffic.wait(max(0.0, due - time.time())):
                return
            if time.time() - due > 5 * period:
                due = time.time()  # a slow admin call: go on from now, no burst
            waiting = self.backlog()
            if waiting is None or waiting >= rig.a.job_backlog:
                self.jobs_deferred += 1
                continue
            func = rng.choice(funcs)
            if rig.add_job(func, rng.uniform(0.2, 1.0),
                           "--var", "CRASH_BIG_BYTES=%d" % rig.a.big_bytes):
                self.job_funcs[func] += 1
            else:
                self.jobs_refused += 1

    def post_slot(self):
        """The next post's number and moment, on one schedule shared by the senders."""
        with self.lock:
            now = time.time()
            nxt = self.next_post + 1 / self.rig.a.post_rate
            if nxt < now - 1.0:
                self.posts_late += int((now - 1.0 - nxt) * self.rig.a.post_rate)
                nxt = now - 1.0
            self.next_post = nxt
            self.post_n += 1
            return self.post_n, nxt

    def sender(self, idx):
        rig = self.rig
        rng = random.Random(rig.a.seed + 100 + idx)
        conn = None
        used = 0
        while True:
            n, at = self.post_slot()
            if rig.stop_traffic.wait(max(0.0, at - time.time())):
                break
            refs = ["e%d.%d" % (n, i) for i in range(rng.randint(1, 3))]
            body = json.dumps([{"type": "soak", "source": "rig", "created": int(time.time()),
                                "reference": r, "info": {"n": n}, "file": []} for r in refs])
            started = time.time()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", 3333, timeout=30)
                    used = 0
                used += 1
                conn.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                status = resp.status
                if resp.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                status = "no answer"
                with self.lock:
                    self.post_errors[type(e).__name__] += 1
                    if sum(self.post_errors.values()) <= 5:
                        log("post %d: no answer after %.3f s on a connection used %d times: %r"
                            % (n, time.time() - started, used, e))
                if conn is not None:
                    conn.close()
                conn = None
            took = time.time() - started
            with rig.lock:
                rig.posts += 1
                if status == 200:
                    rig.posts_200.update(refs)
                    self.latencies.append(took)
                else:
                    rig.posts_other[status] = rig.posts_other.get(status, 0) + 1
        if conn is not None:
            conn.close()

    def cve_loop(self):
        rng = random.Random(self.rig.a.seed + 3)
        n = 0
        while not self.rig.stop_traffic.wait(self.rig.a.cve_every):
            n += 1
            self.rig.write_report(rng, n)

    def thalon_loop(self):
        rig = self.rig
        while not rig.stop_traffic.wait(self.thalon_every):
            t = time.time()
            rig.thalon.stop(kill=False)
            rig.thalon_flips += 1
            try:
                rig.thalon.start()
            except Fail as e:
                self.fail("thalon-lite did not start again: %s" % e)
                return
            self.restarts += 1
            self.downtime += time.time() - t

    def set_interval(self, value):
        """`thalon-lite interval`, tried for a while when thalon-lite is restarting."""
        for _ in range(20):
            rc, _ = self.rig.thalon.admin("interval", str(value))
            if rc == 0:
                self.interval_sets.append((self.now(), value))
                return True
            if self.rig.stop_traffic.wait(0.5):
                return False
        return True

    def interval_loop(self):
        """Every interval_every seconds the interval goes to 2 or 3 s (in turn) for 2/7 of the
        period, then back to 1 s: one job goes out per ping, so the job rate holds."""
        rig = self.rig
        hold = self.interval_every * 2 / 7
        i = 0
        while not rig.stop_traffic.wait(self.interval_every - hold):
            if not self.set_interval(SLOW_INTERVALS[i % len(SLOW_INTERVALS)]):
                return
            i += 1
            if rig.stop_traffic.wait(hold):
                return
            if not self.set_interval(1):
                return

    def on_line(self, line):
        if "adjusting ping interval to" in line:
            self.adjusted.append((self.now(), line.split("adjusting ping interval to ")[-1].split()[0]))

    # ------------------------------------------------------------ samples
    def sample(self):
        pid = self.rig.agent.proc.pid
        rss = threads = None
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Threads:"):
                        threads = int(line.split()[1])
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            return None
        if rss is None or threads is None:
            return None
        s = (round(self.now(), 1), rss, fds, threads)
        self.samples.append(s)
        self.csv.write("%.1f,%d,%d,%d\n" % s)
        self.csv.flush()
        return s

    def note_fds(self, title):
        """What the agent's descriptors are, counted by kind, into soak-fds.txt: to tell what a
        count that did not come back holds."""
        pid = self.rig.agent.proc.pid
        kinds = collections.Counter()
        try:
            names = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            return
        sockets = socket_table(pid)
        for n in names:
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, n))
            except OSError:
                continue
            if target.startswith("socket:["):
                kinds["socket: " + sockets.get(target[8:-1], "other")] += 1
            else:
                kinds[target.split(":")[0] + ":" if ":[" in target else target] += 1
        with open(self.rig.path("soak-fds.txt"), "a") as f:
            f.write("==== %s (%.0f s): %d\n" % (title, self.now(), sum(kinds.values())))
            for k, v in sorted(kinds.items()):
                f.write("%4d  %s\n" % (v, k))

    def fail(self, text):
        with self.lock:
            self.problems.append(text)
        log("FAILURE: " + text)

    # ------------------------------------------------------------ analysis
    def window_of(self, lo, hi):
        return [s for s in self.samples if lo <= s[0] <= hi]

    def verdict(self, idle):
        """Lines saying whether the agent stayed flat, and the problems if not."""
        base = self.window_of(self.warmup, self.warmup + self.window)
        final = self.window_of(self.duration - self.window, self.duration)
        lines, problems = [], []
        if len(base) < 3 or len(final) < 3:
            problems.append("too few samples for a verdict (%d in the warm-up window, %d at the end)"
                            % (len(base), len(final)))
            return lines, problems
        lines.append("windows: after a warm-up of %.0f s, [%.0f, %.0f] s (%d samples) against the "
                     "last [%.0f, %.0f] s (%d samples); idle after the drain: %d samples"
                     % (self.warmup, self.warmup, self.warmup + self.window, len(base),
                        self.duration - self.window, self.duration, len(final), len(idle)))
        b = statistics.median(s[1] for s in base)
        f = statistics.median(s[1] for s in final)
        growth = (f - b) / b * 100
        # The least-squares slope of every sample after the warm-up, for the record.
        after = [s for s in self.samples if self.warmup <= s[0] <= self.duration]
        slope = 0.0
        if len(after) >= 2:
            mt = statistics.mean(s[0] for s in after)
            mr = statistics.mean(s[1] for s in after)
            den = sum((s[0] - mt) ** 2 for s in after)
            if den:
                slope = sum((s[0] - mt) * (s[1] - mr) for s in after) / den * 3600
        ok = growth < 1.0
        lines.append("rss: median %d KiB -> %d KiB, %+.2f %% (limit +1 %%): %s; slope after warm-up "
                     "%+.0f KiB/hour; highest %d KiB" % (b, f, growth, "flat" if ok else "GROWS",
                                                           slope, max(s[1] for s in self.samples)))
        if not ok:
            problems.append("resident memory grew %.2f %% (median %d KiB -> %d KiB)" % (growth, b, f))
        for col, name in ((2, "fds"), (3, "threads")):
            top = max(s[col] for s in base)
            fm = statistics.median(s[col] for s in final)
            idle_max = max((s[col] for s in idle), default=None)
            ok = fm <= top and (idle_max is None or idle_max <= top)
            lines.append("%s: warm-up window %d-%d, last window median %g, idle after the drain %s: %s"
                         % (name, min(s[col] for s in base), top, fm,
                            "-" if idle_max is None else "%d-%d" % (min(s[col] for s in idle), idle_max),
                            "back to the warm-up level" if ok else "ABOVE the warm-up level"))
            if not ok:
                problems.append("%s did not return to the warm-up level (at most %d): last window "
                                "median %g, idle %s" % (name, top, fm, idle_max))
        return lines, problems

    def table(self):
        period = self.duration / 12
        rows = ["%8s %10s %10s %8s %8s %8s %8s" % ("until s", "rss KiB", "rss max", "fds",
                                                    "fds max", "threads", "thr max")]
        k = 0
        while k * period < (self.samples[-1][0] if self.samples else 0):
            part = [s for s in self.samples if k * period <= s[0] < (k + 1) * period]
            k += 1
            if not part:
                continue
            end = k * period
            label = "%.0f" % end if end <= self.duration + 1e-6 else "%.0f*" % end
            rows.append("%8s %10d %10d %8g %8d %8g %8d" % (
                label, statistics.median(s[1] for s in part), max(s[1] for s in part),
                statistics.median(s[2] for s in part), max(s[2] for s in part),
                statistics.median(s[3] for s in part), max(s[3] for s in part)))
        return rows


def run(rig):
    a = rig.a
    soak = Soak(rig)
    rig.agent_log_skip = BULK_MARK
    rig.setup()
    # thalon-lite starts with an interval of 1 s; later starts keep what `interval` set.
    rig.serve_interval = None
    rig.agent.hooks.append(soak.on_line)
    soak.csv = open(rig.path("soak-samples.csv"), "w")
    soak.csv.write("time,rss_kib,fds,threads\n")
    log("soak: %d s; a job every %.2f s (backlog at most %d), %g posts/s from %d senders, a CVE "
        "report every %g s, thalon-lite restarted every %.0f s, ping interval changed every %.0f s, "
        "a sample every %g s" % (a.duration, 1 / a.job_rate, a.job_backlog, a.post_rate,
                                 a.post_threads, a.cve_every, soak.thalon_every, soak.interval_every,
                                 soak.sample_every))
    rig.agent.start()
    # The load starts once the agent takes event posts (it binds its port after its start-up
    # calls to thalon-lite).
    deadline = time.time() + 60
    while True:
        if not rig.agent.alive():
            raise Fail("the agent ended at its start with status %s" % rig.agent.reap_exit())
        try:
            socket.create_connection(("127.0.0.1", 3333), timeout=1).close()
            break
        except OSError:
            if time.time() > deadline:
                raise Fail("the agent did not take event posts within 60 s of its start")
            time.sleep(0.1)
    soak.t0 = time.time()
    soak.next_post = soak.t0
    threads = [threading.Thread(target=f, daemon=True) for f in
               (soak.job_loop, soak.cve_loop, soak.thalon_loop, soak.interval_loop)]
    threads += [threading.Thread(target=soak.sender, args=(i,), daemon=True)
                for i in range(a.post_threads)]
    rig.threads = threads
    for t in threads:
        t.start()

    next_sample = soak.t0
    noted = False
    next_note = soak.t0 + max(60.0, a.duration / 12)
    while soak.now() < a.duration:
        if not rig.agent.alive():
            rc = rig.agent.reap_exit()
            soak.fail("the agent ended during the soak, at %.0f s, with status %s" % (soak.now(), rc))
            break
        if time.time() >= next_sample:
            soak.sample()
            next_sample += soak.sample_every
            if not noted and soak.now() >= soak.warmup + soak.window:
                soak.note_fds("end of the first window")
                noted = True
        if time.time() >= next_note:
            next_note += max(60.0, a.duration / 12)
            s = soak.samples[-1] if soak.samples else (0, 0, 0, 0)
            log("%.0f s: %d jobs, %d posts (%d answered 200), %d reports; rss %d KiB, %d fds, "
                "%d threads" % (soak.now(), rig.jobs_added, rig.posts,
                                rig.posts - sum(rig.posts_other.values()), len(rig.reports),
                                s[1], s[2], s[3]))
        time.sleep(max(0.0, min(1.0, next_sample - time.time())))
    load_end = soak.now()
    rig.end_traffic()
    posts_done = rig.posts
    log("load over at %.0f s; draining with the same agent" % load_end)

    # The drain: thalon-lite up at an interval of 1 s, the same agent, nothing new.
    problems = []
    idle = []
    if rig.agent.alive():
        rig.thalon.start()
        for _ in range(20):
            if rig.thalon.admin("interval", "1")[0] == 0:
                break
            time.sleep(0.5)
        t = time.time()
        drained = None
        while time.time() - t < a.drain_limit and rig.agent.alive():
            if time.time() >= next_sample:
                soak.sample()
                next_sample += soak.sample_every
            if rig.drained(include_cve=False):
                drained = time.time() - t
                break
            time.sleep(1)
        if drained is None:
            problems.append("the agent did not drain its spool and event cache within %d s: %s"
                            % (a.drain_limit, rig.leftovers(False)[:10]))
        else:
            log("spool and event cache drained in %.0f s" % drained)
        # CVE reports go up each after a random delay of up to a minute.
        t = time.time()
        while time.time() - t < 90 and rig.agent.alive() and not rig.drained(include_cve=True):
            if time.time() >= next_sample:
                soak.sample()
                next_sample += soak.sample_every
            time.sleep(1)
        # Idle: nothing flows; what the agent holds now is what it keeps.
        idle_for = max(3 * soak.sample_every, 30.0)
        t = time.time()
        while time.time() - t < idle_for and rig.agent.alive():
            s = soak.sample()
            if s:
                idle.append(s)
            time.sleep(soak.sample_every)
        if rig.agent.alive():
            soak.note_fds("idle after the drain")
    if rig.agent.alive():
        # The service manager's stop.
        proc = rig.agent.proc
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(timeout=30)
        except Exception:
            rc = "none in 30 s"
            proc.kill()
            proc.wait()
        rig.agent.reader.join(timeout=10)
        rig.agent.proc = None
        log("agent stopped by SIGTERM: status %s" % rc)
    else:
        if rig.agent.proc is not None:
            rc = rig.agent.reap_exit()
            soak.fail("the agent ended with status %s" % rc)
    rig.thalon.stop()
    soak.csv.close()

    checks, counts = rig.verify()
    problems = soak.problems + problems + checks
    st = rig.verify_stats
    for key, what in (("ran_twice", "jobs ran more than once"),
                      ("completed_twice", "jobs ran to their end twice"),
                      ("resent_results", "results were sent twice (ignored by thalon-lite as already "
                                         "recorded)"),
                      ("lost_in_kill", "jobs have the result of a run lost in a stop"),
                      ("not_started", "jobs failed to start or to keep their output"),
                      ("lost_logs", "job logs are empty")):
        if st[key]:
            problems.append("%d %s, with the agent never killed" % (st[key], what))
    for key, what in (("dup_events", "events"), ("dup_reports", "CVE reports")):
        if st[key]:
            line = "%d %s arrived more than once" % (st[key], what)
            if a.strict:
                problems.append(line)
            else:
                log("counted, not a failure without --strict: " + line)
    adjusted = len(soak.adjusted)

    lines, flat_problems = soak.verdict(idle)
    problems += flat_problems
    lat = sorted(soak.latencies)

    def pct(p):
        return lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else 0

    print("==== soak: seed %d, %d s of load, samples in %s" % (a.seed, a.duration,
                                                              rig.path("soak-samples.csv")))
    print("  every %.0f s (*: after the load, draining and idle):" % (a.duration / 12))
    for r in soak.table():
        print("    " + r)
    print("  flatness: %s" % ("FLAT" if not flat_problems else "NOT FLAT"))
    for line in lines:
        print("    " + line)
    print("  load achieved:")
    print("    jobs: %d queued in %.0f s (%.2f/s, asked %.2f/s); %d slots deferred by the backlog "
          "limit of %d, %d adds refused; by function: %s"
          % (rig.jobs_added, load_end, rig.jobs_added / load_end, a.job_rate, soak.jobs_deferred,
             a.job_backlog, soak.jobs_refused,
             ", ".join("%s %d" % (f, soak.job_funcs[f]) for f, _ in JOB_MIX)))
    print("    posts: %d in %.0f s (%.1f/s, asked %g/s), %d slots given up; latency of the 200s "
          "p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (posts_done, load_end, posts_done / load_end, a.post_rate, soak.posts_late,
             pct(0.5), pct(0.99), lat[-1] * 1000 if lat else 0))
    if soak.post_errors:
        print("    posts without an answer, by kind: %s" % dict(soak.post_errors))
    print("    CVE reports: %d; thalon-lite restarts: %d (%.1f s down in all); ping interval set "
          "%d times (%s), the agent adjusted it %d times (%s)"
          % (len(rig.reports), soak.restarts, soak.downtime, len(soak.interval_sets),
             " ".join("%.0fs:%d" % x for x in soak.interval_sets), adjusted,
             " ".join("%.0fs:%s" % x for x in soak.adjusted)))
    print("  final counts:")
    for c in counts:
        print("    " + c)
    return problems
