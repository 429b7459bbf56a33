#!/usr/bin/python3
"""A simulated fleet through a phased rollout, a bad release and its pull, on one update host.

Game directories each shared by several simulated servers (the test build of the updater,
dist/TARGET/tests/, of both widths of a system under names of their own, as the README lays them out)
start against the update host (nginx on updates.zub.test, started by the caller, whose access log is
given) with the test build's clock (ZUB_TEST_WALL_CLOCK) set to each round's time:

  first     release R1, no rollout: every server has nothing installed and takes it at once
  rollout   release R2 signed with a 72 h rollout; rounds at 0, 6, 12, 24, 36, 48, 60 and 72 h; one
            directory is a canary (ZUB_ROLLOUT=front); one more joins after 6 h with nothing installed
            (and ZUB_ROLLOUT=back): it takes R2 at once
  crash     release R3, 72 h rollout, crashes every server a moment after its map starts; after 12 h
            the servers whose turn came crash twice and the crash-loop guard rolls it back; then the
            maker pulls it (scripts/publish --pull) and at the next round every server leaves it
  report    scripts/fleet-report over each phase's part of the access log, against the starts made

The harness is each server's restart loop: a start that crashes is started again, at most three
times a round. The places the servers drew are kept in their state files (rollout_place=N); before
the rollout they are replaced by an even spread, so that the share after each round is the schedule's
own and not the luck of twenty draws.

Each check prints "ok NAME" or "FAIL NAME: WHY"; the story (the share per round, the report) is
printed between them. Exit status 1 when a check failed.
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import time

HOUR = 3600
PERIOD_H = 72
FIRST = 2000000000              # R1's timestamp; the rest follow it
ROLLOUT_HOURS = [0, 6, 12, 24, 36, 48, 60, 72]
CRASH_ROUND_H = 12              # the crash phase's first round, hours after R3
FRESH_JOINS_H = 6
ROLLBACK_COUNT = 2              # the test build's failed starts before a rollback
MAX_STARTS = 3                  # the restart loop's: two crashes and the rollback start
RUN_MS = "400"
# The crashing release's rounds run longer than its crash comes, also on a slow machine.
CRASH_RUN_MS = "2000"
CRASH_AFTER_MS = "150"

LOADED = re.compile(r"^ZUB main plugin (\S+) loaded$")
WAITING = re.compile(r"^\[ZUB Updater\] Release .*\((\d+)\) reaches this server in .*rollout.*"
                     r"\bat (\d{4}-\d{2}-\d{2} \d{2}:\d{2}(?::\d{2})?)")
ROLLED_BACK = re.compile(r"^\[ZUB Updater\] Rolled back release ")


def main_module(target):
    name = "zubplugin_amd64" if target.endswith("x86_64") else "zubplugin_i486"
    return name + (".dll" if target.startswith("windows") else ".so")


def bits(target):
    return "64" if target.endswith("x86_64") else "32"


def suffix(target):
    return ".dll" if target.startswith("windows") else ".so"


def crashed(rc):
    """A start that ended without its clean exit: 0, or 1 when the other width's updater (beside it in
    the directory, as on a real server) failed to load."""
    return rc not in (0, 1)


def read_state(path):
    state = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                state[key] = value
    except OSError:
        pass
    return state


def number(text, default=0):
    try:
        return int(text)
    except (TypeError, ValueError):
        return default


class Server:
    def __init__(self, number, directory, target, env):
        self.number, self.directory, self.target, self.env = number, directory, target, env
        self.name = "server %d (%s, %s)" % (number, os.path.basename(directory.root), target)

    @property
    def state_path(self):
        return os.path.join(self.directory.root, "cstrike", "addons", main_module(self.target) + ".state")

    @property
    def module_path(self):
        return os.path.join(self.directory.root, "cstrike", "addons", main_module(self.target))


class Directory:
    def __init__(self, root, system):
        self.root, self.system, self.servers = root, system, []


class Start:
    """One start: the User-Agent it should have sent (from the state it began with), what it loaded."""

    def __init__(self, server, clock, phase):
        self.server, self.clock, self.phase = server, clock, phase
        self.lines, self.rc, self.loaded = [], None, None
        self.waiting = None   # (release, turn text) when it said it waits
        self.rolled_back = False


class Fleet:
    def __init__(self, args):
        self.args = args
        self.repo = args.repo
        self.work = args.work
        self.docroot = args.docroot
        self.failed = 0
        self.starts = []
        self.phase_log = {}   # phase -> (first byte, last byte) of the access log
        self.modules = {}     # target -> {timestamp: module}
        self.crashes = {}      # state file -> its starts in a row that crashed

    # ---- Output ----
    def check(self, ok, name, why=""):
        if ok:
            print("ok %s" % name, flush=True)
        else:
            self.failed += 1
            print("FAIL %s: %s" % (name, why), flush=True)
        return ok

    def say(self, text):
        print("  " + text, flush=True)

    # ---- The fleet ----
    def dist(self, target, *path):
        return os.path.join(self.repo, "dist", target, *path)

    def make_directory(self, index, system, targets):
        root = os.path.join(self.work, "game-%02d" % index)
        addons = os.path.join(root, "cstrike", "addons")
        os.makedirs(addons)
        for target in targets:
            shutil.copy(self.dist(target, "tests", "zubplugin" + suffix(target)),
                        os.path.join(addons, "zubupdater" + bits(target) + suffix(target)))
            shutil.copy(os.path.join(self.repo, "addons", "zubupdater%s.vdf" % bits(target)), addons)
        return Directory(root, system)

    def make_fleet(self):
        systems = {}
        for target in self.args.platform:
            systems.setdefault(target.split("-")[0], []).append(target)
        order = sorted(systems)
        self.directories, self.servers = [], []
        count = self.args.servers
        index = 0
        while len(self.servers) < count:
            system = order[index % len(order)]
            targets = systems[system]
            directory = self.make_directory(index, system, targets)
            # The first directory is a canary, one server that its operator put at the front.
            env = {"ZUB_ROLLOUT": "front"} if index == 0 else {}
            for k in range(1 if index == 0 else min(3, count - len(self.servers))):
                server = Server(len(self.servers) + 1, directory, targets[(index + k) % len(targets)], env)
                directory.servers.append(server)
                self.servers.append(server)
            self.directories.append(directory)
            index += 1
        # One more, with nothing installed, that joins during the rollout at the back.
        system = order[0]
        self.fresh = self.make_directory(index, system, systems[system])
        for target in systems[system]:
            server = Server(len(self.servers) + len(self.fresh.servers) + 1, self.fresh, target, {"ZUB_ROLLOUT": "back"})
            self.fresh.servers.append(server)
        self.say("%d servers in %d game directories (%s), a canary directory (%s), and %d servers "
                 "that join with nothing installed (%s)" % (
                     len(self.servers), len(self.directories), ", ".join(self.args.platform),
                     os.path.basename(self.directories[0].root), len(self.fresh.servers),
                     os.path.basename(self.fresh.root)))

    # ---- Releases ----
    def publish(self, timestamp, kind, rollout=None):
        for target in self.args.platform:
            module = self.dist(target, "sample", *([kind] if kind else []), main_module(target))
            comment = "timestamp:%d\tfile:%s" % (timestamp, main_module(target))
            if rollout:
                comment += "\trollout:%dh" % rollout
            subprocess.run([os.path.join(self.repo, "scripts", "publish"), "-s", self.args.key, "-t", comment, module,
                            self.docroot], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            with open(module, "rb") as f:
                self.modules.setdefault(target, {})[timestamp] = f.read()

    # ---- Starts ----
    def command(self, server, args):
        target = server.target
        if target.startswith("windows"):
            script = '. "$1/scripts/lib.sh"; set_wine_command "$2"; shift 2; exec "${WINE_COMMAND[@]}" "$@"'
            return ["bash", "-c", script, "start", self.repo, target, self.dist(target, "simserver", "srcds_sim.exe")] + args
        script = '. "$1/scripts/lib.sh"; shift; in_target_root "$@"'
        return ["bash", "-c", script, "start", self.repo, target, self.dist(target, "simserver", "srcds_sim")] + args

    def expected_agent(self, server, state, clock):
        """The release and state this start reports, from what the server holds on disk and said before."""
        installed = number(state.get("installed_timestamp"))
        if state.get("on_trial") == "yes" and self.crashes.get(server.state_path, 0) >= ROLLBACK_COUNT:
            # The guard rolls the release back before the start asks for anything.
            return number(state.get("previous_timestamp")), "rolled-back", installed
        withdrawn = [number(w) for w in state.get("withdrawn", "").split(",") if number(w) > installed]
        if withdrawn:
            return installed, ("rolled-back" if installed else "withdrawn"), max(withdrawn)
        # The release it waited for, while it still waits by this start's clock (its turn forgets it).
        waiting = number(state.get("rollout_waiting"))
        if waiting > installed and self.turn(server, waiting, number(state.get("rollout_waiting_period")) // HOUR) > clock:
            return installed, "waiting", waiting
        return installed, ("trial" if installed and state.get("on_trial") == "yes" else "healthy"), None

    def start_once(self, server, clock, phase):
        start = Start(server, clock, phase)
        start.agent = self.expected_agent(server, read_state(server.state_path), clock)
        env = dict(os.environ, ZUB_TEST_WALL_CLOCK=str(clock), ZUB_SAMPLE_CRASH_AFTER_MS=CRASH_AFTER_MS)
        env.pop("ZUB_ROLLOUT", None)
        env.update(server.env)
        run_ms = CRASH_RUN_MS if phase == "crash" else RUN_MS
        proc = subprocess.run(self.command(server, ["--run-ms", run_ms]), cwd=server.directory.root, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        start.rc = proc.returncode
        start.lines = proc.stdout.decode("utf-8", "replace").replace("\r", "").splitlines()
        for line in start.lines:
            match = LOADED.match(line)
            if match:
                start.loaded = match.group(1)
            match = WAITING.match(line)
            if match:
                start.waiting = (int(match.group(1)), match.group(2), line)
            if ROLLED_BACK.match(line):
                start.rolled_back = True
        state = read_state(server.state_path)
        start.installed = number(state.get("installed_timestamp"))
        self.crashes[server.state_path] = self.crashes.get(server.state_path, 0) + 1 if crashed(start.rc) else 0
        return start

    def run_directory(self, directory, clock, phase):
        """The servers of one directory one after another, each under its restart loop."""
        done = []
        for server in directory.servers:
            for _ in range(MAX_STARTS):
                start = self.start_once(server, clock, phase)
                done.append(start)
                if not crashed(start.rc):
                    break
        return done

    def round(self, clock, phase, directories=None):
        directories = self.directories if directories is None else directories
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(directories)) as pool:
            results = list(pool.map(lambda d: self.run_directory(d, clock, phase), directories))
        starts = [s for r in results for s in r]
        self.starts += starts
        return starts

    def settled_log_size(self):
        """The access log's size once it holds a signature request for every start so far: a host may
        write a request's line after the server that made it has exited."""
        size, deadline = -1, time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(self.args.access_log, "rb") as f:
                    data = f.read()
            except OSError:
                data = b""
            if len(re.findall(rb"\.minisig HTTP", data)) >= len(self.starts) and len(data) == size:
                break
            size = len(data)
            time.sleep(0.2)
        return max(size, 0)

    def mark_log(self, phase, begin):
        end = self.settled_log_size()
        self.phase_log[phase] = (begin, end)
        return end

    # ---- The phases ----
    def last_starts(self, starts):
        """Each server's last start of a round."""
        last = {}
        for s in starts:
            last[s.server.number] = s
        return last

    def release_of(self, server, start):
        """The release whose module the server has in place after START (by its bytes)."""
        try:
            with open(server.module_path, "rb") as f:
                data = f.read()
        except OSError:
            return None
        found = [t for t, m in self.modules[server.target].items() if m == data]
        return start.installed if start.installed in found else (max(found) if found else None)

    def first_phase(self):
        r1 = FIRST
        self.publish(r1, "")
        starts = self.round(r1 + 60, "first")
        last = self.last_starts(starts)
        bad = [s.server.name for s in last.values() if s.installed != r1 or s.loaded != "1.0"]
        self.check(not bad, "first release, no rollout: every server with nothing installed takes it at once",
                   ", ".join(bad))
        places = {}
        for directory in self.directories:
            for server in directory.servers:
                places[server.state_path] = read_state(server.state_path).get("rollout_place")
        bad = [p for p, v in places.items() if not re.fullmatch(r"0|[1-9][0-9]{0,5}", v or "")]
        self.check(not bad, "each server drew a place, kept in its state file (rollout_place=0..999999)",
                   "; ".join("%s: %r" % (os.path.relpath(p, self.work), places[p]) for p in bad))
        return r1

    def spread_places(self):
        """Even places in [0,1) for the state files of the fleet, in a random order (the seed's)."""
        weight = {}
        for s in self.servers:
            if "ZUB_ROLLOUT" not in s.env:
                weight[s.state_path] = weight.get(s.state_path, 0) + 1
        paths = sorted(weight)
        random.Random(self.args.seed).shuffle(paths)
        # Each state file at the middle of its servers' share of the fleet.
        total, before, places = sum(weight.values()), 0, []
        for path in paths:
            places.append(int((before + weight[path] / 2) * 1000000 / total))
            before += weight[path]
        self.spread = dict(zip(paths, places))
        for path, place in zip(paths, places):
            with open(path, encoding="utf-8") as f:
                lines = [l for l in f.read().splitlines() if not l.startswith("rollout_place=")]
            lines.append("rollout_place=%d" % place)
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")

    def turn(self, server, release, period_h):
        """When RELEASE reaches SERVER by its place and setting."""
        setting = server.env.get("ZUB_ROLLOUT")
        if setting == "front":
            return release
        place = 1000000 if setting == "back" else number(read_state(server.state_path).get("rollout_place"))
        return release + place * period_h * HOUR // 1000000

    def rollout_phase(self, r1):
        r2 = r1 + 10 * HOUR
        self.spread_places()
        self.publish(r2, "v3", rollout=PERIOD_H)
        self.say("release %d (3.0) published with a %d h rollout" % (r2, PERIOD_H))
        self.say("%-9s %-40s %s" % ("hours", "servers running it", "share"))
        ahead, late, lines, shares, canary = [], [], [], {}, None
        fresh_checked = False
        for hours in ROLLOUT_HOURS:
            clock = r2 + hours * HOUR + (60 if hours == 0 else 0)
            directories = list(self.directories)
            if hours >= FRESH_JOINS_H:
                directories.append(self.fresh)
            starts = self.round(clock, "rollout", directories)
            last = self.last_starts(starts)
            for s in last.values():
                server = s.server
                turn = self.turn(server, r2, PERIOD_H)
                runs = s.loaded == "3.0" and self.release_of(server, s) == r2
                if server.directory is self.fresh:
                    continue
                if abs(clock - turn) < 2:
                    continue  # on its turn's second: either is right
                if clock < turn and (runs or s.installed == r2):
                    ahead.append("%s at %d h (turn at %.1f h)" % (server.name, hours, (turn - r2) / HOUR))
                if clock > turn and not runs:
                    late.append("%s at %d h (turn at %.1f h)" % (server.name, hours, (turn - r2) / HOUR))
                if clock < turn:
                    # Its own line says when: the minute of its turn.
                    want = self.utc(turn)
                    if not s.waiting or s.waiting[0] != r2 or s.waiting[1] != want:
                        lines.append("%s at %d h: wanted a line with its turn %s, got %s" % (
                            server.name, hours, want, s.waiting[2] if s.waiting else "none"))
            if hours == 0:
                canary = [s for s in last.values() if s.server.directory is self.directories[0]]
            fleet = [s for s in last.values() if s.server.directory is not self.fresh]
            running = sum(1 for s in fleet if s.loaded == "3.0")
            shares[hours] = running / len(fleet)
            bar = "#" * round(40 * shares[hours])
            self.say("%-9s %-40s %3d of %d" % ("%d h" % hours, bar, running, len(fleet)))
            if hours == FRESH_JOINS_H and not fresh_checked:
                fresh_checked = True
                fresh = [s for s in last.values() if s.server.directory is self.fresh]
                bad = [s.server.name for s in fresh if s.loaded != "3.0" or s.installed != r2]
                self.check(fresh and not bad, "a server with nothing installed takes the release at once "
                           "(at %d h, at the back of the rollout)" % hours, ", ".join(bad))
        self.check(not ahead, "no server runs the release ahead of its place", "; ".join(ahead))
        self.check(not late, "every server runs the release once its turn has come", "; ".join(late))
        self.check(not lines, "each waiting server's own line names its turn", "; ".join(lines[:5]))
        self.check(0.25 <= shares[24] <= 0.42, "about a third of the fleet runs it after 24 h",
                   "%.0f%%" % (100 * shares[24]))
        self.check(canary and all(s.loaded == "3.0" and s.installed == r2 for s in canary),
                   "the canary (ZUB_ROLLOUT=front) takes it at once", "%s" % [(s.loaded, s.installed) for s in canary or []])
        self.check(shares[72] == 1.0, "all of the fleet runs it after 72 h", "%.0f%%" % (100 * shares[72]))
        moved = ["%s: %s, was %d" % (os.path.relpath(p, self.work), read_state(p).get("rollout_place"), place)
                 for p, place in self.spread.items() if read_state(p).get("rollout_place") != str(place)]
        self.check(not moved, "each state file keeps its place through the waits and the install", "; ".join(moved))
        self.directories.append(self.fresh)
        return r2

    def crash_phase(self, r2):
        r3 = r2 + (PERIOD_H + 8) * HOUR
        self.publish(r3, "crash-after-activate", rollout=PERIOD_H)
        self.say("release %d (crashes its servers) published with a %d h rollout" % (r3, PERIOD_H))
        clock = r3 + CRASH_ROUND_H * HOUR
        starts = self.round(clock, "crash")
        by_server = {}
        for s in starts:
            by_server.setdefault(s.server.number, []).append(s)
        hit = [n for n, ss in by_server.items() if self.turn(ss[0].server, r3, PERIOD_H) <= clock]
        bad, guarded = [], set()
        for n, ss in by_server.items():
            server = ss[0].server
            if n in hit and server.state_path not in guarded:
                # The first server of its state file: the crash and the guard's second failed start,
                # then the release before again.
                guarded.add(server.state_path)
                if not (len(ss) == 3 and crashed(ss[0].rc) and crashed(ss[1].rc) and not crashed(ss[2].rc) and ss[2].rolled_back
                        and ss[2].loaded == "3.0" and self.release_of(server, ss[2]) == r2):
                    bad.append("%s: %s" % (server.name, [(s.rc, s.loaded, s.rolled_back) for s in ss]))
            elif n in hit:
                # The others of that file: the release it withdrew is never installed.
                if not (len(ss) == 1 and not crashed(ss[0].rc) and ss[0].loaded == "3.0" and self.release_of(server, ss[0]) == r2):
                    bad.append("%s: %s" % (server.name, [(s.rc, s.loaded) for s in ss]))
            elif not (len(ss) == 1 and not crashed(ss[0].rc) and ss[0].loaded == "3.0" and ss[0].waiting
                      and ss[0].waiting[0] == r3):
                bad.append("%s: %s" % (server.name, [(s.rc, s.loaded, s.waiting) for s in ss]))
        self.say("after %d h: %d of %d servers met it: the first of each game directory and width crashed twice "
                 "and the release was rolled back" % (CRASH_ROUND_H, len(hit), len(by_server)))
        self.check(hit and len(hit) < len(by_server) and not bad,
                   "the crashing release: rolled back on the servers it reached, the rest wait", "; ".join(bad))

        out = subprocess.run([os.path.join(self.repo, "scripts", "publish"), "--pull", "-s", self.args.key, self.docroot],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        text = out.stdout.decode("utf-8", "replace")
        for line in text.splitlines():
            self.say("maker: " + line)
        pulled = {}
        for target in self.args.platform:
            comment = subprocess.run(["minisign", "-VQ", "-p", self.args.pub, "-m",
                                      os.path.join(self.docroot, main_module(target))],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode()
            pulled[target] = number(re.search(r"timestamp:(\d+)", comment).group(1) if "timestamp:" in comment else 0)
            self.modules[target][pulled[target]] = self.modules[target][r2]
        self.check(out.returncode == 0 and all(t > r3 for t in pulled.values()),
                   "the maker's one command pulls it: the release before, signed again after it", text.strip())
        return r3, pulled, set(hit)

    def after_pull(self, r3, pulled, hit):
        clock = r3 + (CRASH_ROUND_H + 1) * HOUR
        starts = self.round(clock, "pull")
        bad = []
        for s in self.last_starts(starts).values():
            if not (not crashed(s.rc) and s.loaded == "3.0" and s.installed == pulled[s.server.target] and
                    self.release_of(s.server, s) == pulled[s.server.target]):
                bad.append("%s: rc %s, loaded %s, installed %s" % (s.server.name, s.rc, s.loaded, s.installed))
        crashes = [s.server.name for s in starts if crashed(s.rc)]
        self.check(not bad and not crashes, "at the next start every server leaves the bad release "
                   "(%d rolled back, %d that were waiting)" % (len(hit), len(self.last_starts(starts)) - len(hit)),
                   "; ".join(bad + crashes))
        starts = self.round(clock + HOUR, "pull")
        bad = [s.server.name for s in starts if crashed(s.rc) or s.installed != pulled[s.server.target] or s.waiting]
        self.check(not bad, "and stays on it, healthy, at the start after", "; ".join(bad))

    # ---- The report ----
    @staticmethod
    def utc(t):
        return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))

    def expected_report(self, starts):
        rows, newest, waiting, rollbacks = {}, {}, {}, {}
        states = ["healthy", "trial", "rolled-back", "withdrawn", "waiting"]
        for s in starts:
            target = s.server.target
            installed, state, about = s.agent
            row = rows.setdefault(target, {}).setdefault(installed, [0] * 6)
            row[0] += 1
            row[1 + states.index(state)] += 1
            for t in (installed or None, about):
                if t is not None and t > newest.get(target, -1):
                    newest[target] = t
            if state == "waiting":
                waiting.setdefault(target, {}).setdefault(about, 0)
                waiting[target][about] += 1
        lines = []
        for target in sorted(rows, key=lambda t: ["linux-i686", "linux-x86_64", "windows-i686", "windows-x86_64"].index(t)):
            for release in sorted(rows[target], key=lambda r: r if r else -1, reverse=True):
                lines.append("\t".join(map(str, ["release", target, release or "none"] + rows[target][release])))
            top = newest[target]
            lines.append("\t".join(map(str, ["rollout", target, top, rows[target].get(top, [0])[0],
                                             sum(r[0] for r in rows[target].values()),
                                             waiting.get(target, {}).get(top, 0)])))
            backs = sum(1 for s in starts if s.server.target == target and s.agent[1] in ("rolled-back", "withdrawn")
                        and s.agent[2] == top)
            if backs:
                lines.append("rollback\t%s\t%d\t127.0.0.1\t%d" % (target, top, backs))
        return lines

    def report_phase(self, phases, title):
        begin, end = self.phase_log[phases[0]][0], self.phase_log[phases[-1]][1]
        part = os.path.join(self.work, "access-%s.log" % phases[0])
        with open(self.args.access_log, "rb") as f:
            f.seek(begin)
            data = f.read(end - begin)
        with open(part, "wb") as f:
            f.write(data)
        report = os.path.join(self.repo, "scripts", "fleet-report")
        window = ["--since", "@%d" % (self.began - 60), "--hours", "48"]
        table = subprocess.run([report] + window + [part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for line in table.stdout.decode("utf-8", "replace").splitlines():
            print("    " + line)
        tsv = subprocess.run([report, "--tsv"] + window + [part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        got, got_starts = [], None
        for line in tsv.stdout.decode("utf-8", "replace").splitlines():
            fields = line.split("\t")
            if fields[0] in ("release", "rollout"):
                got.append(line)
            elif fields[0] == "rollback":
                got.append("\t".join(fields[:4] + [fields[6]]))
            elif fields[0] == "lines":
                got_starts = number(fields[3])
        starts = [s for s in self.starts if s.phase in phases]
        want = self.expected_report(starts)
        diff = [("- " + l) for l in want if l not in got] + [("+ " + l) for l in got if l not in want]
        self.check(got == want and got_starts == len(starts),
                   "fleet-report over the %s tells it start for start (%d starts)" % (title, len(starts)),
                   "report starts %d; %s" % (got_starts, " | ".join(diff)))

    def run(self):
        self.began = int(time.time())
        os.makedirs(self.work, exist_ok=True)
        self.make_fleet()
        mark = self.mark_log("start", 0)
        r1 = self.first_phase()
        mark = self.mark_log("first", mark)
        r2 = self.rollout_phase(r1)
        mark = self.mark_log("rollout", mark)
        r3, pulled, hit = self.crash_phase(r2)
        mark = self.mark_log("crash", mark)
        self.after_pull(r3, pulled, hit)
        self.mark_log("pull", mark)
        self.say("the update host's log over the rollout's rounds:")
        self.report_phase(["rollout"], "rollout")
        self.say("over the round of the crashing release:")
        self.report_phase(["crash"], "crashing release's round")
        self.say("over the two rounds after the pull:")
        self.report_phase(["pull"], "rounds after the pull")
        self.say("%d starts in all" % len(self.starts))
        return 1 if self.failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repo", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--docroot", required=True, help="the update host's files")
    parser.add_argument("--access-log", required=True, help="the update host's access log")
    parser.add_argument("--key", required=True, help="the maker's secret key (without a password)")
    parser.add_argument("--pub", required=True, help="its public key")
    parser.add_argument("--platform", action="append", required=True)
    parser.add_argument("--servers", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    sys.exit(Fleet(args).run())


if __name__ == "__main__":
    main()
