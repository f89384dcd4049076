"""Disk-fault modes of the crash rig: the same traffic and the same final checks as the crash
run, with the agent's file calls failing instead of the agent being killed."""

import collections
import os
import re
import subprocess
import time

from crash_rig import Fail, log

# libfiu's POSIX preload: each point fails at random with the given probability and errno.
ENOSPC, EIO, EMFILE = 28, 5, 24
FAULTS = [
    ("posix/io/rw/write", 0.03, ENOSPC),
    ("posix/io/rw/pwrite", 0.03, EIO),
    ("posix/io/sync/fsync", 0.05, EIO),
    ("posix/io/sync/fdatasync", 0.05, EIO),
    ("posix/io/oc/open", 0.05, EMFILE),
    ("posix/io/dir/rename", 0.05, EIO),
    ("posix/io/dir/unlink", 0.05, EIO),
]


def failure_kinds(text):
    """The agent's ERROR and WARNING lines, with numbers and paths taken out, counted by kind."""
    kinds = collections.Counter()
    for line in text.splitlines():
        m = re.search(r"(KESTOR|KODO) (ERROR|WARNING): (.*)", line)
        text = m.group(3) if m else None
        if not m and re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \w+\.\w+: ", line):
            text = line[20:]  # the plain logger's lines (the trace log's rotator)
        if text is None:
            continue
        t = re.sub(r"(?<=[\s'\"])/[^\s:'\"]+", "PATH", text)
        t = re.sub(r"\d+", "N", t)
        kinds[t[:160]] += 1
    return kinds


def agent_log_since(rig, offset):
    with open(rig.path("agent.log"), "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace")


def report_kinds(rig, title, text):
    kinds = failure_kinds(text)
    with open(rig.path("failure-lines.txt"), "a") as f:
        f.write("==== %s\n" % title)
        for k, n in kinds.most_common():
            f.write("%6d  %s\n" % (n, k))
    print("  %s: %d error/warning lines of %d kinds (listed in %s)" %
          (title, sum(kinds.values()), len(kinds), rig.path("failure-lines.txt")))
    return kinds


def finish(rig, title, extra_problems, strict_once):
    """The same agent process drains the spool and the event cache; the CVE reports it has
    found go up one at a time, each after its random delay of up to a minute, so it is given
    time for them and then one restart takes the rest in its start-up pass."""
    rig.end_traffic()
    rig.thalon.start()
    t0 = time.time()
    drained = None
    while time.time() - t0 < rig.a.drain_limit:
        if not rig.agent.alive():
            break
        # Temporary files whose rename and then removal both failed stay until the next
        # start, which removes them (checked after the restart below).
        if rig.drained(include_cve=False, ignore_tmp=True):
            drained = time.time() - t0
            tmp = [n for n in rig.leftovers(False) if os.path.basename(n).startswith(".tmp-")]
            if tmp:
                log("temporary files left for the next start to remove: %s" % ", ".join(tmp))
            break
        time.sleep(1)
    if drained is None:
        log("the agent did not drain within %d s; left: %s" %
            (rig.a.drain_limit, rig.leftovers(True)[:10]))
        extra_problems.append("the agent did not drain its spool and event cache within %d s "
                              "after the faults stopped" % rig.a.drain_limit)
    else:
        log("spool and event cache drained in %.0f s by the same agent" % drained)
    t1 = time.time()
    while time.time() - t1 < 75 and rig.agent.alive() and not rig.drained(include_cve=True):
        time.sleep(1)
    left = [n for n in os.listdir(rig.cve_dir) if n.endswith(".json")]
    log("%d CVE reports still waiting for their turn in the same agent; one restart takes them"
        % len(left))
    rig.agent.kill()
    if rig.drain(rig.a.drain_limit) is None:
        extra_problems.append("did not drain after a restart: %s" % rig.leftovers(True)[:10])
    rig.agent.kill()
    rig.thalon.stop()
    problems, counts = rig.verify()
    print("==== %s: seed %d" % (title, rig.a.seed))
    for c in counts:
        print("  " + c)
    if strict_once:
        # Without kills, a job runs to its end once and its result reaches thalon-lite once.
        # A job file whose removal fails after its submitted marker was removed still runs a
        # second time (a known fault, docs/reliability.md): counted always, a failure with
        # --strict.
        twice = re.search(r"\((\d+) of them to the end twice\)", counts[0])
        resent = re.search(r"(\d+) result deliveries ignored", counts[0])
        for m, what in ((twice, "jobs ran to their end twice"), (resent, "results were sent twice")):
            if m and int(m.group(1)):
                line = "%s %s under disk faults" % (m.group(1), what)
                if rig.a.strict:
                    problems.append(line)
                else:
                    log("known: " + line)
    return problems + extra_problems


FIU_LIBS = "/usr/lib/fiu"


def build_shim(rig):
    """Compiles fault_shim.c (the descriptor-relative calls libfiu does not reach)."""
    out = rig.path("fault_shim.so")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_shim.c")
    r = subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", out, src, "-ldl", "-lpthread"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise Fail("cannot build the fault shim: " + r.stderr)
    return out


def run_fiu(rig):
    rig.setup()
    # The faults are the agent's own: the tool's runs go without the preloads.
    rig.job_extra_vars = ["--var", "LD_PRELOAD=", "--var", "FIU_ENABLE=",
                          "--var", "ROVUDUV_FAULT_PROBABILITY=0"]
    rig.cve_pause = (3, 8)
    shim = build_shim(rig)
    switch = rig.path("faults-on")
    open(switch, "w").close()
    # What fiu-run -x sets, with the shim beside libfiu's POSIX preload.
    enable = "\n".join("enable_random name=%s,probability=%s,failinfo=%d" % f for f in FAULTS)
    env = {
        "FIU_ENABLE": enable,
        "FIU_CTRL_FIFO": rig.path("fiu-ctrl"),
        "LD_PRELOAD": "%s/fiu_run_preload.so %s/fiu_posix_preload.so %s" % (FIU_LIBS, FIU_LIBS, shim),
        "FIU_PRNG_SEED": str(rig.a.seed),
        "ROVUDUV_FAULT_PROBABILITY": str(rig.a.fault_probability),
        "ROVUDUV_FAULT_SEED": str(rig.a.seed),
        "ROVUDUV_FAULT_SWITCH": switch,
    }
    rig.start_traffic()
    offset = os.path.getsize(rig.path("agent.log"))
    rig.agent.start(env_extra=env)
    t0 = time.time()
    restarts = 0
    while time.time() - t0 < rig.a.fault_seconds:
        if not rig.agent.alive():
            rc = rig.agent.reap_exit()
            restarts += 1
            log("agent under faults ended with status %s; started again" % rc)
            time.sleep(1)
            env["FIU_PRNG_SEED"] = env["ROVUDUV_FAULT_SEED"] = str(rig.a.seed + restarts)
            rig.agent.start(env_extra=env)
        time.sleep(0.5)
    faulty_text = agent_log_since(rig, offset)
    # The faults stop; the same process goes on without them.
    os.unlink(switch)
    if rig.agent.alive():
        pid = rig.agent.proc.pid
        for name, _, _ in FAULTS:
            r = subprocess.run(["fiu-ctrl", "-f", rig.path("fiu-ctrl"), "-c", "disable name=%s" % name,
                                str(pid)], capture_output=True, text=True)
            if r.returncode != 0:
                log("fiu-ctrl: %s" % (r.stdout + r.stderr).strip())
        log("faults switched off in agent %d" % pid)
    problems = finish(rig, "disk faults (libfiu and the shim, %d s)" % rig.a.fault_seconds, [],
                      strict_once=True)
    report_kinds(rig, "failure lines under faults", faulty_text)
    return problems


def sh(*argv):
    r = subprocess.run(list(argv), capture_output=True, text=True)
    if r.returncode != 0:
        raise Fail("%s: %s" % (" ".join(argv), (r.stdout + r.stderr).strip()))


def remount_ro(path, opts):
    """A read-only remount, tried again while a file is open for writing there for a moment."""
    for _ in range(200):
        r = subprocess.run(["mount", "-o", opts, path], capture_output=True, text=True)
        if r.returncode == 0:
            return
        time.sleep(0.01)
    raise Fail("cannot remount %s read-only: %s" % (path, (r.stdout + r.stderr).strip()))


def fill(path):
    """Writes `path` until the file system is full; returns the bytes written."""
    n = 0
    with open(path, "wb", buffering=0) as f:
        chunk = b"\0" * 65536
        while True:
            try:
                n += f.write(chunk)
            except OSError:
                break
        # The last bytes too.
        while True:
            try:
                if f.write(b"\0" * 512) <= 0:
                    break
                n += 512
            except OSError:
                break
    return n


def run_fullfs(rig):
    """The spool and event cache (KESTOR_HOME) on a tmpfs of 4 MiB, the identity and the trace
    log (KESTOR_CFG_PATH, --trace) on one of 1 MiB: both fill up, get their space back, the
    spool's is remounted read-only under the running agent, then both are read-only at start."""
    rig.cfg = rig.path("cfg")
    for d, size in ((rig.home, "4m"), (rig.cfg, "1m")):
        os.makedirs(d, exist_ok=True)
        sh("mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", d)
    rig.agent_flags = ["--trace"]
    problems = []
    try:
        rig.setup()
        rig.cve_pause = (3, 8)
        rig.start_traffic()
        rig.agent.start()
        phases = []

        def phase(name, seconds):
            off = os.path.getsize(rig.path("agent.log"))
            log("phase: %s (%d s)" % (name, seconds))
            t0 = time.time()
            while time.time() - t0 < seconds:
                if not rig.agent.alive():
                    rc = rig.agent.reap_exit()
                    log("agent ended with status %s during %s; started again" % (rc, name))
                    time.sleep(1)
                    rig.agent.start()
                time.sleep(0.5)
            phases.append((name, agent_log_since(rig, off)))

        phase("normal", 10)
        fillers = [os.path.join(d, "filler") for d in (rig.home, rig.cfg)]
        for f in fillers:
            log("filled %s with %d bytes" % (os.path.dirname(f), fill(f)))
        phase("full", 25)
        for f in fillers:
            os.unlink(f)
        phase("space back", 10)
        # Nothing there is held open for long, so the spool's file system can be remounted
        # read-only under the running agent.
        remount_ro(rig.home, "remount,ro")
        phase("spool and event cache read-only", 20)
        sh("mount", "-o", "remount,rw", rig.home)
        phase("spool and event cache writable again", 10)
        # The trace log is held open: that file system is made read-only with the agent
        # stopped, and the agent started on both read-only.
        rig.agent.kill()
        remount_ro(rig.home, "remount,ro")
        remount_ro(rig.cfg, "remount,ro")
        rig.agent.start()
        phase("all read-only from the start", 10)
        rig.agent.kill()
        sh("mount", "-o", "remount,rw", rig.home)
        sh("mount", "-o", "remount,rw", rig.cfg)
        rig.agent.start()
        phase("writable again", 5)
        problems = finish(rig, "full and read-only disk (tmpfs of 4 and 1 MiB)", [],
                          strict_once=False)
        for name, text in phases:
            report_kinds(rig, "failure lines while %s" % name, text)
    finally:
        rig.close()
        for d in (rig.home, rig.cfg):
            subprocess.run(["umount", "-l", d], capture_output=True)
    return problems


def run(rig, mode):
    if mode == "faults":
        return run_fiu(rig)
    return run_fullfs(rig)
