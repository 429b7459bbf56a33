#!/usr/bin/python3
"""A seeded soak of a simulated fleet, on one target.

Several game directories, each shared by several simulated servers (the test build of the updater,
dist/TARGET/tests/), started in waves; kills at random instants, right after a module's last byte
left the update server and at the install's steps, or a step made to fail (the test build's hooks); an update server of its
own on 127.0.0.1:80 (updates.zub.test) whose answers follow a plan drawn from the seed: genuine newer
and older releases (scripts/publish, the test keys), releases that crash the server, foreign keys,
tampered and truncated bodies, stalls, refusals. Every module carries a label of its own in its
"ZUB main plugin LABEL loaded" line, so that each start tells which module it loaded.

After every wave each start is checked against what a fleet operator needs; the checks read the
files of the game directory and what the simulated server printed, not the updater's console lines:
  unsigned      a module the maker did not sign was loaded
  nothing       nothing loaded while a verified release lay on disk before and after the wave that is
                not withdrawn, or that had proven healthy there
  below         a release below one that had proven healthy on that directory was loaded
  withdrawn     a release that had proven healthy on that directory was withdrawn
  crash-loop    a release loaded again after more than the rollback count plus one failed starts of
                it in a row
  leftover      a temporary file, a start mark or an install under way left by a clean start that ran
                alone on its directory, or a state that does not match the pair at the load name
  hung          a start that did not end in time
The plan is the seed's: the same seed makes the same waves, answers, starts and kills (what happens
then still depends on timing). Expects to run in a private network namespace set up as the test
runs do (scripts/soak does).
"""

import argparse
import hashlib
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

INSTALL_STEPS = ["flush", "state-pending", "signature-to-previous", "module-to-previous", "signature-into-place",
                 "module-into-place", "state-installed", "state-rollback", "previous-module-back",
                 "previous-signature-back", "state-rolled-back"]
ROLLBACK_COUNT = 2          # ZUB_FAILED_STARTS_BEFORE_ROLLBACK
HEALTHY_AFTER_S = 1.5       # ZUB_HEALTHY_AFTER_MS of the test build
CRASH_AFTER_ACTIVATE_MS = 300
START_LIMIT_S = 60.0        # a start that runs longer has hung
ORDER_MARGIN_S = 0.3        # "ended before it began" with this much to spare
FIRST_TIMESTAMP = 2000000000

LABEL_LINE = re.compile(r"^ZUB main plugin ([a-z0-9]{3})(-crash-[a-z-]+)? loaded$")
UPDATER_DONE = re.compile(r"^\[sim\] Load (.*/)?zubplugin: ")
LOAD_COMMAND = re.compile(r"^\[sim\] ServerCommand: plugin_load ")
BASES = {"ok": ["", "v2", "v3"], "crash-load": ["crash-load"], "crash-after-activate": ["crash-after-activate"]}
BASE_VERSION = {"": b"1.0", "v2": b"2.0", "v3": b"3.0", "crash-load": b"2.0", "crash-after-activate": b"2.0"}


def main_module(target):
    name = "zubplugin_amd64" if target.endswith("x86_64") else "zubplugin_i486"
    return name, (".dll" if target.startswith("windows") else ".so")


# ---- Modules, releases and what the update server answers ----

class Module:
    def __init__(self, label, kind, data):
        self.label, self.kind, self.data = label, kind, data
        self.sha = hashlib.sha256(data).hexdigest()
        self.genuine = False  # some release signed by the maker covers exactly these bytes


class Release:
    """A signature and the module it was made over; genuine when the maker's keys signed it for the
    module's own name."""

    def __init__(self, name, timestamp, module, signer):
        self.name, self.timestamp, self.module, self.signer = name, timestamp, module, signer
        self.genuine = signer in ("maker", "backup")
        self.sig = b""

    def __str__(self):
        return "%s(%s %s%s)" % (self.name, self.module.kind, self.timestamp,
                                "" if self.signer == "maker" else " " + self.signer)


class Answer:
    """What the update server sends for the signature and the module while it is current."""

    def __init__(self, what, release=None, module=None, transfer="fast", cut=1.0, code=0):
        self.what, self.release, self.module, self.transfer, self.cut, self.code = what, release, module, transfer, cut, code

    def __str__(self):
        if self.what == "refuse":
            return "refuse %s" % self.code
        text = "%s %s" % (self.what, self.release)
        if self.transfer != "fast":
            text += " " + self.transfer
        if self.what == "tampered":
            text += " body " + self.module.label
        if self.what == "truncated":
            text += " cut %d%%" % int(self.cut * 100)
        return text


# ---- The plan ----

class StartPlan:
    def __init__(self, number, wave, directory, offset, args, kill):
        self.number, self.wave, self.directory, self.offset, self.args, self.kill = number, wave, directory, offset, args, kill

    def describe(self):
        kill = "" if self.kill is None else " kill %s %s" % self.kill
        return "start %d: dir %d +%.2fs %s%s" % (self.number, self.directory, self.offset, " ".join(self.args), kill)


class WavePlan:
    def __init__(self, number):
        self.number = number
        self.answers = []   # (seconds into the wave, Answer)
        self.starts = []
        self.damage = []    # directories whose installed module gets a byte changed before the wave


class Plan:
    """Everything the seed decides, drawn before anything runs."""

    def __init__(self, seed, starts, dirs, servers):
        self.rng = random.Random(seed)
        self.modules = []
        self.releases = []
        self.newest = FIRST_TIMESTAMP
        self.used_timestamps = set()
        self.labels = 0
        self.waves = []
        self.latest_genuine = None
        self.answered_after_crash = None
        self.stories = []
        count = 0
        while count < starts:
            wave = self.make_wave(len(self.waves) + 1, dirs, servers, count, starts)
            count += len(wave.starts)
            self.waves.append(wave)

    def label(self):
        self.labels += 1
        n = self.labels
        alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
        return alphabet[n // 1296 % 26] + alphabet[n // 36 % 36] + alphabet[n % 36]

    def module(self, kind):
        base = self.rng.choice(BASES[kind])
        module = Module(self.label(), kind, b"")
        module.base = base
        self.modules.append(module)
        return module

    def release(self, kind="ok", signer="maker", older=False):
        if older:
            for _ in range(100):
                timestamp = self.rng.randrange(FIRST_TIMESTAMP + 1, self.newest)
                if timestamp not in self.used_timestamps:
                    break
        else:
            self.newest += 100
            timestamp = self.newest
        self.used_timestamps.add(timestamp)
        release = Release("r%02d" % (len(self.releases) + 1), timestamp, self.module(kind), signer)
        if release.genuine:
            release.module.genuine = True
        self.releases.append(release)
        return release

    def pick(self, table):
        total = sum(weight for weight, _ in table)
        point = self.rng.uniform(0, total)
        for weight, value in table:
            point -= weight
            if point <= 0:
                return value
        return table[-1][1]

    def answer(self, first, second=False):
        """One answer of the update server. A second answer of a wave is often a new release that is slow
        to come (its download holds the install lock while the wave's other servers run); after a
        release that crashes, a newer one often follows soon, as a maker ships a fix."""
        rng = self.rng
        crashed = self.latest_genuine is not None and self.latest_genuine.module.kind != "ok"
        if first:  # the first wave installs a first release somewhere
            what = "new"
        elif second and rng.random() < 0.4:
            what = "new-slow"
        elif crashed and self.latest_genuine is not self.answered_after_crash and rng.random() < 0.5:
            what = "new"
        else:
            what = self.pick([(22, "new"), (25, "current"), (7, "older"), (6, "foreign"), (6, "tampered"),
                              (6, "truncated"), (3, "sig-truncated"), (3, "wrong-file"), (12, "refuse")])
        if crashed:
            self.answered_after_crash = self.latest_genuine
        if what == "current" and self.latest_genuine is None:
            what = "new"
        if what in ("new", "new-slow"):
            kind = "ok" if first else self.pick([(60, "ok"), (20, "crash-load"), (20, "crash-after-activate")])
            release = self.release(kind, self.pick([(85, "maker"), (15, "backup")]))
            self.latest_genuine = release
            if what == "new":
                transfer = self.pick([(70, "fast"), (15, "slow"), (7, "stall"), (8, "trickle")])
            else:
                transfer = self.pick([(40, "slow"), (30, "stall"), (30, "trickle")])
            return Answer("serve", release, transfer=transfer)
        if what == "current":
            return Answer("serve", self.latest_genuine, transfer=self.pick([(80, "fast"), (20, "slow")]))
        if what == "older":
            return Answer("serve", self.release("ok", "maker", older=True))
        if what == "foreign":
            return Answer("serve", self.release(self.pick([(70, "ok"), (30, "crash-load")]), "foreign"))
        if what == "wrong-file":
            return Answer("serve", self.release("ok", "wrong-file"))
        if what == "tampered":
            release = self.release("ok")
            return Answer("tampered", release, module=self.module("ok"))
        if what == "truncated":
            return Answer("truncated", self.release("ok"), cut=round(rng.uniform(0.05, 0.98), 2))
        if what == "sig-truncated":
            return Answer("sig-truncated", self.release("ok"))
        return Answer("refuse", code=self.pick([(40, 503), (25, 404), (35, "reset")]))

    def random_start(self):
        rng = self.rng
        mode = self.pick([(55, "run"), (25, "crash"), (8, "quit"), (12, "long")])
        if mode == "run":
            args = ["--run-ms", str(rng.choice([150, 600, 2200]))]
        elif mode == "long":
            args = ["--run-ms", "3000"]
        elif mode == "crash":
            args = ["--crash-after-ms", str(rng.choice([30, 300, 1000, 2500]))]
        else:
            args = ["--quit-before-activate"]
        kill = self.pick([(66, None), (18, "at"), (8, "body"), (6, "die"), (2, "fail")])
        if kill == "at":
            kill = ("at", round(rng.uniform(0.2, 7.0), 2))
        elif kill == "body":
            kill = ("body", round(rng.uniform(0, 0.08), 3))
        elif kill in ("die", "fail"):
            kill = (kill, rng.choice(INSTALL_STEPS))
        return args, kill

    def story(self, dirs):
        """A few waves that put one directory through a sequence the guard must get right; the other
        directories go on at random beside it. Each wave: (answers, the directory's starts), an answer
        being a kind for answer_of, a start (offset, arguments or None for a random one)."""
        rng = self.rng
        directory = rng.randrange(dirs)
        if rng.random() < 0.5:
            # A new release on trial: a healthy start of it and one that dies at once, while a third
            # server downloads a newer release slowly and holds the install lock meanwhile.
            switch = round(rng.uniform(0.6, 1.0), 2)
            waves = [([(0.0, "new-fast"), (switch, "new-slow")],
                      [(0.0, ["--run-ms", str(rng.choice([1200, 2200]))]), (0.0, ["--crash-after-ms", "30"]),
                       (round(switch + rng.uniform(0.1, 0.3), 2), None)]),
                     ([(0.0, "no-new")], [(0.0, None), (round(rng.uniform(0, 1), 2), None)]),
                     ([(0.0, "no-new")], [(0.0, ["--run-ms", "600"])])]
        else:
            # A release that crashes in Load, a newer one over it before its trial ended, which fails
            # its trial too; then starts without a newer release.
            waves = [([(0.0, "new-crash-load")], [(0.0, ["--run-ms", "600"])]),
                     ([(0.0, "new-any-fast")], [(0.0, ["--crash-after-ms", "30"]), (0.5, ["--crash-after-ms", "30"])])]
            for _ in range(rng.randrange(2, 4)):
                waves.append(([(0.0, "no-new")], [(0.0, ["--run-ms", "600"]), (round(rng.uniform(0.5, 1.5), 2), None)]))
        return directory, waves

    def answer_of(self, kind):
        if kind == "any":
            return self.answer(False)
        if kind == "no-new":
            return self.pick([(30, Answer("refuse", code=503)), (30, Answer("serve", self.latest_genuine)),
                              (20, Answer("serve", self.release("ok", "foreign"))),
                              (20, Answer("serve", self.release("ok", "maker", older=True)))])
        transfer = "fast"
        if kind == "new-fast":
            release = self.release("ok")
        elif kind == "new-slow":
            release = self.release("ok")
            transfer = self.pick([(50, "trickle"), (50, "stall")])
        elif kind == "new-crash-load":
            release = self.release("crash-load")
        else:
            release = self.release(self.pick([(50, "ok"), (50, "crash-after-activate")]))
        self.latest_genuine = release
        return Answer("serve", release, transfer=transfer)

    def make_wave(self, number, dirs, servers, done, wanted):
        rng = self.rng
        wave = WavePlan(number)
        if not self.stories and number > 2 and rng.random() < 0.15:
            directory, waves = self.story(dirs)
            self.stories = [(directory, w) for w in waves]
        told = None
        if self.stories:
            told, (answers, starts) = self.stories.pop(0)
            wave.answers = [(at, self.answer_of(kind)) for at, kind in answers]
            for offset, args in starts:
                if done + len(wave.starts) >= wanted:
                    break
                kill = None
                if args is None:
                    args, kill = self.random_start()
                wave.starts.append(StartPlan(done + len(wave.starts) + 1, number, told, offset, args, kill))
        else:
            wave.answers.append((0.0, self.answer(number == 1)))
            if number > 1 and rng.random() < 0.5:
                wave.answers.append((round(rng.uniform(0.3, 2.5), 2), self.answer(False, second=True)))
        chosen = [d for d in range(dirs) if d != told and rng.random() < 0.5]
        if not chosen and told is None:
            chosen = [rng.randrange(dirs)]
        if number > 1:
            wave.damage = [d for d in chosen if rng.random() < 0.03]
        for directory in chosen:
            count = min(servers, self.pick([(30, 1), (35, 2), (35, 3)]))
            for i in range(count):
                if done + len(wave.starts) >= wanted:
                    return wave
                offset = 0.0 if i == 0 and rng.random() < 0.5 else round(rng.uniform(0, 2.5), 2)
                args, kill = self.random_start()
                wave.starts.append(StartPlan(done + len(wave.starts) + 1, number, directory, offset, args, kill))
        return wave


# ---- Making the releases ----

def labelled(data, base, label):
    """The base module with its version text replaced by the label, everywhere it is printed."""
    old = b"ZUB main plugin " + BASE_VERSION[base]
    new = b"ZUB main plugin " + label.encode()
    if old not in data:
        raise RuntimeError("no %r in the %s module" % (old, base or "sample"))
    return data.replace(old, new)


def make_releases(plan, repo, target, work):
    name, suffix = main_module(target)
    sample = os.path.join(repo, "dist", target, "sample")
    keys = os.path.join(repo, "tests", "fixtures", "e2e")
    foreign = os.path.join(work, "foreign")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", foreign + ".pub", "-s", foreign + ".key"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bases = {}
    for module in plan.modules:
        if module.base not in bases:
            with open(os.path.join(sample, module.base, name + suffix), "rb") as f:
                bases[module.base] = f.read()
        module.data = labelled(bases[module.base], module.base, module.label)
        module.sha = hashlib.sha256(module.data).hexdigest()
    for release in plan.releases:
        folder = os.path.join(work, "releases", release.name)
        os.makedirs(folder, exist_ok=True)
        source = os.path.join(folder, "build" + suffix)
        with open(source, "wb") as f:
            f.write(release.module.data)
        own = name + suffix
        if release.signer == "foreign":
            subprocess.run(["minisign", "-S", "-s", foreign + ".key", "-m", source, "-x",
                            os.path.join(folder, own + ".minisig"), "-t", "timestamp:%d\tfile:%s" % (release.timestamp, own)],
                           check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            key = "backup.key" if release.signer == "backup" else "maker.key"
            # Signed for another of the maker's files: the other width's module.
            other = ("zubplugin_i486" if "amd64" in name else "zubplugin_amd64") + suffix
            comment = "timestamp:%d\tfile:%s" % (release.timestamp, other if release.signer == "wrong-file" else own)
            subprocess.run([os.path.join(repo, "scripts", "publish"), "-s", os.path.join(keys, key), "-t", comment,
                            source, folder], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(os.path.join(folder, own + ".minisig"), "rb") as f:
            release.sig = f.read()


# ---- The update server ----

class UpdateServer:
    def __init__(self, soak, file_name):
        self.soak = soak
        self.file_name = file_name
        self.answer = Answer("refuse", code=503)
        self.lock = threading.Lock()
        self.log = open(os.path.join(soak.work, "requests.log"), "a", buffering=1)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 80))
        self.listener.listen(128)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def set_answer(self, answer):
        with self.lock:
            self.answer = answer

    def accept_loop(self):
        while True:
            sock, peer = self.listener.accept()
            threading.Thread(target=self.handle, args=(sock, peer), daemon=True).start()

    def handle(self, sock, peer):
        try:
            sock.settimeout(10)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = sock.recv(4096)
                if not chunk:
                    return
                data += chunk
            path = data.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1") if b" " in data else ""
            with self.lock:
                answer = self.answer
            name = path.rsplit("/", 1)[-1]
            self.log.write("%.3f %d %s: %s\n" % (time.monotonic(), peer[1], name, answer))
            if answer.what == "refuse":
                if answer.code == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                else:
                    body = b"<html><body>%d</body></html>\n" % answer.code
                    sock.sendall(b"HTTP/1.0 %d Refused\r\nContent-Length: %d\r\n\r\n" % (answer.code, len(body)) + body)
                return
            release = answer.release
            if name == self.file_name + ".minisig":
                sig = release.sig
                if answer.what == "sig-truncated":
                    sig = sig[: len(sig) * 2 // 3]
                sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(sig) + sig)
            elif name == self.file_name:
                body = (answer.module or release.module).data
                sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
                if answer.what == "truncated":
                    sock.sendall(body[: int(len(body) * answer.cut)])
                elif not self.send_body(sock, body, answer.transfer):
                    return
                else:
                    self.soak.module_sent(peer[1])
            else:
                sock.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        except (OSError, IndexError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    @staticmethod
    def send_body(sock, body, transfer):
        """fast; slow: the whole body in about 3.5 s (within the budget, the lock held meanwhile);
        trickle: in about 9 s (beyond it); stall: a third of it, then nothing. True when all was sent."""
        if transfer == "fast":
            sock.sendall(body)
            return True
        if transfer == "stall":
            sock.sendall(body[: len(body) // 3])
            sock.settimeout(20)
            try:
                while sock.recv(4096):
                    pass
            except OSError:
                pass
            return False
        seconds = 3.5 if transfer == "slow" else 9.0
        step = max(1, len(body) // int(seconds * 10))
        for offset in range(0, len(body), step):
            sock.sendall(body[offset:offset + step])
            time.sleep(0.1)
        return True


# ---- One start of a simulated server ----

class Start:
    def __init__(self, plan, root):
        self.plan = plan
        self.root = root
        self.proc = None
        self.lines = []
        self.began = self.ended = None
        self.rc = None
        self.killed_at = None
        self.kill_reason = ""
        self.label = None
        self.loaded_at = None
        self.activated_at = None
        self.load_command = False
        self.updater_done = False
        self.hung = False
        self.kill_after_body = plan.kill[1] if plan.kill and plan.kill[0] == "body" else None

    def kill(self, reason):
        if self.proc is None or self.ended is not None or self.killed_at is not None:
            return
        self.killed_at = time.monotonic()
        self.kill_reason = reason
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass

    def read(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\r\n").rstrip("\r")
            self.lines.append((now - self.began, line))
            match = LABEL_LINE.match(line)
            if match and self.label is None:
                self.label, self.loaded_at = match.group(1), now
            elif line == "[sim] ServerActivate" and self.activated_at is None:
                self.activated_at = now
            elif LOAD_COMMAND.match(line):
                self.load_command = True
            elif UPDATER_DONE.match(line):
                self.updater_done = True

    def run(self, command, env):
        self.began = time.monotonic()
        self.proc = subprocess.Popen(command, cwd=self.root, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        reader = threading.Thread(target=self.read, daemon=True)
        reader.start()
        if self.plan.kill and self.plan.kill[0] == "at":
            threading.Timer(self.plan.kill[1], self.kill, args=("at %.2fs" % self.plan.kill[1],)).start()
        try:
            self.rc = self.proc.wait(timeout=START_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.hung = True
            self.kill("hung")
            self.rc = self.proc.wait()
        self.ended = time.monotonic()
        reader.join(timeout=3)

    # What the start amounts to for the crash-loop guard.
    def outcome(self):
        if self.label is None:
            return "none"
        clean = self.rc == 0 and self.killed_at is None
        if self.activated_at is None:
            return "neutral" if clean else "failed"
        alive = self.ended - self.activated_at
        if clean or alive >= HEALTHY_AFTER_S + 0.5:
            return "healthy"
        if alive < HEALTHY_AFTER_S - 0.3:
            return "failed"
        return "unsure"

    def healthy_at(self):
        """When a healthy start became so: at its Unload, or once the healthy time had passed."""
        clean = self.rc == 0 and self.killed_at is None
        due = self.activated_at + HEALTHY_AFTER_S
        return min(self.ended, due) if clean else due

    def summary(self):
        if self.hung:
            end = "hung"
        elif self.killed_at is not None:
            end = "killed(%s)" % self.kill_reason
        else:
            end = "rc=%s" % self.rc
        return "%s %s %s" % (self.label or "-", self.outcome(), end)


# ---- The game directories ----

def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def signature_timestamp(sig):
    match = re.search(rb"trusted comment: timestamp:(\d+)", sig or b"")
    return int(match.group(1)) if match else None


class Snapshot:
    """The files of one game directory at one instant: the pairs, the state, what lies beside them."""

    def __init__(self, soak, root):
        addons = os.path.join(root, "cstrike", "addons")
        name = soak.file_name
        self.pairs = {}
        for slot, module, sig in (("load", name, name + ".minisig"),
                                  ("previous", name + ".previous", name + ".minisig.previous")):
            data, signature = read_file(os.path.join(addons, module)), read_file(os.path.join(addons, sig))
            if data is None and signature is None:
                continue
            release = soak.by_signature.get(signature)
            sha = hashlib.sha256(data).hexdigest() if data is not None else None
            module_label = soak.by_sha.get(sha)
            genuine = release is not None and release.genuine and sha == release.module.sha
            self.pairs[slot] = {"release": release if genuine else None, "timestamp": signature_timestamp(signature),
                                "module": module_label.label if module_label else ("none" if data is None else "unknown"),
                                "signature": release.name if release else ("none" if signature is None else "unknown")}
        self.state = None
        text = read_file(os.path.join(addons, name + ".state"))
        if text is not None:
            self.state = {}
            for line in text.decode("latin-1").splitlines():
                key, _, value = line.partition("=")
                self.state[key] = value
        names = sorted(os.listdir(addons))
        self.temporaries = [n for n in names if n.startswith(name + ".tmp-")]
        self.marks = [n for n in names if n.startswith(name + ".trial-")]

    def withdrawn(self):
        text = (self.state or {}).get("withdrawn", "")
        return {int(t) for t in text.split(",") if t.isdigit()}

    def verified(self, withdrawn):
        """The genuine releases on disk that are not withdrawn."""
        return {p["release"].timestamp for p in self.pairs.values() if p["release"] and p["release"].timestamp not in withdrawn}

    def describe(self):
        parts = []
        for slot, pair in sorted(self.pairs.items()):
            parts.append("%s=%s/%s(ts %s)" % (slot, pair["signature"], pair["module"], pair["timestamp"]))
        if self.state is not None:
            keys = ("floor", "installed_timestamp", "previous_timestamp", "on_trial", "failed_starts", "withdrawn",
                    "pending")
            parts.append("state " + " ".join("%s=%s" % (k, self.state[k]) for k in keys if k in self.state))
        else:
            parts.append("no state")
        if self.temporaries:
            parts.append("tmp " + ",".join(self.temporaries))
        if self.marks:
            parts.append("marks " + ",".join(self.marks))
        return "; ".join(parts)


class Soak:
    def __init__(self, args):
        self.args = args
        self.repo = args.repo
        self.target = args.platform
        self.work = args.work
        name, suffix = main_module(self.target)
        self.file_name = name + suffix
        self.violations = []
        self.history = {}         # directory: finished Starts
        self.damaged_at = {}      # directory: when its module was last damaged
        self.reported = set()      # one report of a fault that lasts
        self.withdrawn_at = {}     # (directory, release): when its state first showed it withdrawn
        self.counts = {}

    def count(self, key):
        self.counts[key] = self.counts.get(key, 0) + 1

    def command(self, args):
        dist = os.path.join(self.repo, "dist", self.target)
        if self.target.startswith("windows"):
            script = '. "$1/scripts/lib.sh"; set_wine_command "$2"; shift 2; exec "${WINE_COMMAND[@]}" "$@"'
            return ["bash", "-c", script, "start", self.repo, self.target,
                    os.path.join(dist, "simserver", "srcds_sim.exe")] + args
        script = '. "$1/scripts/lib.sh"; shift; in_target_root "$@"'
        return ["bash", "-c", script, "start", self.repo, self.target, os.path.join(dist, "simserver", "srcds_sim")] + args

    def make_roots(self):
        self.roots = []
        updater = read_file(os.path.join(self.repo, "dist", self.target, "tests",
                                         "zubplugin" + main_module(self.target)[1]))
        vdf = read_file(os.path.join(self.repo, "addons", "zubplugin.vdf"))
        for d in range(self.args.dirs):
            root = os.path.join(self.work, "game-%d" % d)
            addons = os.path.join(root, "cstrike", "addons")
            os.makedirs(addons)
            with open(os.path.join(addons, "zubplugin" + main_module(self.target)[1]), "wb") as f:
                f.write(updater)
            with open(os.path.join(addons, "zubplugin.vdf"), "wb") as f:
                f.write(vdf)
            self.roots.append(root)
            self.history[d] = []

    # The module's last byte has left the server: a start that is to die then dies.
    def module_sent(self, port):
        waiting = [s for s in self.running
                   if s.kill_after_body is not None and s.proc is not None and s.killed_at is None and s.ended is None]
        if not waiting:
            return
        inode = None
        try:
            with open("/proc/net/tcp") as table:
                for line in table.readlines()[1:]:
                    fields = line.split()
                    if int(fields[1].split(":")[1], 16) == port and fields[2].endswith(":0050"):
                        inode = "socket:[%s]" % fields[9]
        except OSError:
            return
        if inode is None:
            return
        groups = {s.proc.pid: s for s in waiting}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    group = int(f.read().rsplit(")", 1)[1].split()[2])
                if group not in groups:
                    continue
                for fd in os.listdir("/proc/%s/fd" % entry):
                    if os.readlink("/proc/%s/fd/%s" % (entry, fd)) == inode:
                        start = groups[group]
                        delay = start.kill_after_body
                        start.kill_after_body = None
                        threading.Timer(delay, start.kill, args=("%.3fs after the module's last byte" % delay,)).start()
                        self.count("killed after the module's last byte")
                        return
            except (OSError, ValueError, IndexError):
                continue

    def violation(self, rule, wave, start, text, before=None, after=None):
        where = "wave %d" % wave.number
        if start is not None:
            where += ", start %d (dir %d)" % (start.plan.number, start.plan.directory)
        entry = "VIOLATION %s [seed %s, %s]: %s" % (rule, self.args.seed, where, text)
        self.violations.append(entry)
        print(entry, flush=True)
        if start is not None:
            print("    plan: %s" % start.plan.describe())
            print("    start: %s" % start.summary())
        if before is not None:
            print("    before the wave: %s" % before.describe())
        if after is not None:
            print("    after the wave:  %s" % after.describe())
        if start is not None:
            for offset, line in start.lines[-40:]:
                print("    | %6.2f %s" % (offset, line))
        sys.stdout.flush()

    def release_of(self, label):
        module = self.by_label.get(label)
        if module is None or not module.genuine:
            return None
        return self.genuine_release_of_module[module.label]

    def healthy_releases(self, directory, start=None, before=None):
        """The timestamps of the releases that proved healthy on the directory before the start began, or
        before the instant (since its module was last damaged). A release counts only when it proved
        healthy before it was withdrawn: a rollback that came first was the guard's to make."""
        since = self.damaged_at.get(directory, -1)
        cutoff = (start.began if start is not None else before) - ORDER_MARGIN_S
        found = set()
        for other in self.history[directory]:
            if other.ended < cutoff and other.ended > since and other.outcome() == "healthy":
                release = self.release_of(other.label)
                withdrawn = self.withdrawn_at.get((directory, release.timestamp)) if release else None
                if release is not None and (withdrawn is None or other.healthy_at() < withdrawn - ORDER_MARGIN_S):
                    found.add(release.timestamp)
        return found

    def healthy_floor(self, directory, start):
        """The newest release that proved healthy on the directory before the start began."""
        return max(self.healthy_releases(directory, start), default=0)

    def failed_in_a_row(self, directory, start, release):
        """Failed starts of release in a row, ended before the start began; none once a start of it was
        healthy on the directory (from then on its crashes are not the guard's to end)."""
        earlier = sorted((s for s in self.history[directory] if s.ended < start.began - ORDER_MARGIN_S),
                         key=lambda s: s.ended)
        if any(self.release_of(s.label) is release and s.outcome() in ("healthy", "unsure") for s in earlier):
            return 0
        failed = 0
        for other in reversed(earlier):
            outcome = other.outcome()
            if outcome in ("none", "neutral"):
                continue
            if self.release_of(other.label) is not release or outcome != "failed":
                break
            failed += 1
        return failed

    def check(self, wave, starts, before, after):
        for start in starts:
            d = start.plan.directory
            if start.hung:
                self.violation("hung", wave, start, "did not end within %d s" % START_LIMIT_S, before[d], after[d])
            if start.label is not None:
                module = self.by_label.get(start.label)
                if module is None or not module.genuine:
                    self.violation("unsigned", wave, start, "loaded %s, a module the maker did not sign" % start.label,
                                   before[d], after[d])
                    continue
                release = self.release_of(start.label)
                floor = self.healthy_floor(d, start)
                if release.timestamp < floor and (d, "below", release.name, floor) not in self.reported:
                    self.reported.add((d, "below", release.name, floor))
                    self.violation("below", wave, start, "loaded release %d, below release %d that had proven healthy"
                                   % (release.timestamp, floor), before[d], after[d])
                failed = self.failed_in_a_row(d, start, release)
                if failed >= ROLLBACK_COUNT + 1 and (d, "crash-loop", release.name) not in self.reported:
                    self.reported.add((d, "crash-loop", release.name))
                    self.violation("crash-loop", wave, start, "loaded release %d again after %d failed starts of it in a row"
                                   % (release.timestamp, failed), before[d], after[d])
            elif start.load_command and start.rc == 0 and start.killed_at is None:
                self.violation("unsigned", wave, start, "a load command, but the module at its name did not load",
                               before[d], after[d])
            elif start.updater_done and not start.load_command:
                # Withdrawn releases aside (a first release that failed its first starts), unless one had
                # proven healthy here.
                withdrawn = after[d].withdrawn() - self.healthy_releases(d, start)
                kept = before[d].verified(withdrawn) & after[d].verified(withdrawn)
                if kept and (d, "nothing", tuple(sorted(kept))) not in self.reported:
                    self.reported.add((d, "nothing", tuple(sorted(kept))))
                    self.violation("nothing", wave, start, "nothing loaded, though release %s lay on disk before and after"
                                   % ",".join(str(t) for t in sorted(kept)), before[d], after[d])
        # A release that proved healthy is never withdrawn.
        for d in {s.plan.directory for s in starts}:
            lost = (after[d].withdrawn() - before[d].withdrawn()) & self.healthy_releases(d, before=time.monotonic())
            if lost:
                self.violation("withdrawn", wave, None, "dir %d: release %s withdrawn, though it had proven healthy there"
                               % (d, ",".join(str(t) for t in sorted(lost))), before[d], after[d])
        # A clean start alone on its directory leaves nothing behind, and a state that matches the files.
        for d in {s.plan.directory for s in starts}:
            mine = [s for s in starts if s.plan.directory == d]
            if len(mine) != 1 or d in wave.damage:
                continue
            start = mine[0]
            if start.rc != 0 or start.killed_at is not None or start.plan.kill is not None:
                continue
            snap, problems = after[d], []
            if snap.temporaries:
                problems.append("temporary files " + ",".join(snap.temporaries))
            if snap.marks:
                problems.append("start marks " + ",".join(snap.marks))
            state = snap.state
            load = snap.pairs.get("load")
            if load is not None or state is not None:
                if state is None:
                    problems.append("no state beside the installed pair")
                else:
                    if state.get("pending", "none") != "none":
                        problems.append("an install under way (pending=%s)" % state.get("pending"))
                    if load is not None and load["release"] is not None and \
                            state.get("installed_timestamp") != str(load["timestamp"]):
                        problems.append("state says installed %s, the signature at the load name %s"
                                        % (state.get("installed_timestamp"), load["timestamp"]))
            if load is not None and load["release"] is None and start.label is not None:
                problems.append("the pair at the load name is not one the maker signed")
            if problems:
                self.violation("leftover", wave, start, "after a clean start alone: " + "; ".join(problems),
                               before[d], after[d])

    def damage(self, directory):
        path = os.path.join(self.roots[directory], "cstrike", "addons", self.file_name)
        data = read_file(path)
        if not data:
            return False
        with open(path, "r+b") as f:
            f.seek(len(data) // 2)
            f.write(bytes([255 - data[len(data) // 2]]))
        self.damaged_at[directory] = time.monotonic()
        return True

    def watch_withdrawals(self, dirs):
        name = self.file_name + ".state"
        for d in dirs:
            text = read_file(os.path.join(self.roots[d], "cstrike", "addons", name)) or b""
            match = re.search(rb"^withdrawn=([0-9,]*)$", text, re.M)
            for value in (match.group(1).split(b",") if match else []):
                if value.isdigit():
                    self.withdrawn_at.setdefault((d, int(value)), time.monotonic())

    def run_wave(self, wave, env):
        for d in wave.damage:
            if self.damage(d):
                self.count("modules damaged")
        dirs = sorted({s.directory for s in wave.starts})
        before = {d: Snapshot(self, self.roots[d]) for d in dirs}
        starts = [Start(plan, self.roots[plan.directory]) for plan in wave.starts]
        self.running = starts
        began = wave.began = time.monotonic()
        self.server.set_answer(wave.answers[0][1])

        def switch(answer):
            self.server.set_answer(answer)

        timers = [threading.Timer(at, switch, args=(answer,)) for at, answer in wave.answers[1:]]
        threads = []
        for start in starts:
            start_env = dict(env)
            if start.plan.kill and start.plan.kill[0] in ("die", "fail"):
                start_env["ZUB_TEST_INSTALL_%s_AT" % start.plan.kill[0].upper()] = start.plan.kill[1]
            thread = threading.Timer(start.plan.offset, start.run,
                                     args=(self.command(start.plan.args), start_env))
            threads.append(thread)
        for timer in timers + threads:
            timer.start()
        # When each release is withdrawn, as the state files show it (read every 50 ms).
        while any(thread.is_alive() for thread in threads):
            self.watch_withdrawals(dirs)
            time.sleep(0.05)
        for thread in threads:
            thread.join()
        self.watch_withdrawals(dirs)
        for timer in timers:
            timer.cancel()
        after = {d: Snapshot(self, self.roots[d]) for d in dirs}
        for start in starts:
            self.history[start.plan.directory].append(start)
            self.count("starts")
            self.count("outcome " + start.outcome())
            if start.killed_at is not None:
                self.count("killed")
            if start.plan.kill and start.plan.kill[0] in ("die", "fail") and not start.updater_done:
                self.count("died at an install step")
        for d in dirs:
            new = after[d].withdrawn() - before[d].withdrawn()
            for _ in new:
                self.count("releases withdrawn")
        answers = " -> ".join("%s%s" % ("" if at == 0 else "@%.1fs " % at, answer) for at, answer in wave.answers)
        print("wave %d (%.1f s): %s | %s" % (wave.number, time.monotonic() - began, answers,
                                             ", ".join("%d:%s" % (s.plan.number, s.summary()) for s in starts)),
              flush=True)
        self.check(wave, starts, before, after)

    def run(self):
        started = time.monotonic()
        plan = Plan(self.args.seed, self.args.starts, self.args.dirs, self.args.servers)
        make_releases(plan, self.repo, self.target, self.work)
        self.by_label = {m.label: m for m in plan.modules}
        self.by_sha = {m.sha: m for m in plan.modules}
        self.by_signature = {r.sig: r for r in plan.releases}
        self.genuine_release_of_module = {r.module.label: r for r in plan.releases if r.genuine}
        self.make_roots()
        prepared = time.monotonic() - started
        self.server = UpdateServer(self, self.file_name)
        self.running = []
        env = dict(os.environ)
        env["ZUB_SAMPLE_CRASH_AFTER_MS"] = str(CRASH_AFTER_ACTIVATE_MS)
        # The test build's clock, when it reads one: a little after the newest release of the plan.
        env.setdefault("ZUB_TEST_WALL_CLOCK", str(max(r.timestamp for r in plan.releases) + 100000))
        print("soak %s: seed %s, %d starts in %d waves on %d directories, %d releases made in %.1f s"
              " (replay: scripts/soak --seed %s --starts %d --platform %s)" % (
                  self.target, self.args.seed, self.args.starts, len(plan.waves), self.args.dirs, len(plan.releases),
                  prepared, self.args.seed, self.args.starts, self.target), flush=True)
        done = 0
        for wave in plan.waves:
            if self.args.max_seconds and time.monotonic() - started > self.args.max_seconds:
                print("soak %s: time limit of %d s reached after %d of %d waves" % (
                    self.target, self.args.max_seconds, done, len(plan.waves)), flush=True)
                break
            self.run_wave(wave, env)
            done += 1
        counts = ", ".join("%s %d" % (k, v) for k, v in sorted(self.counts.items()))
        print("soak %s: seed %s: %d starts, %d violations in %d s (%s)" % (
            self.target, self.args.seed, self.counts.get("starts", 0), len(self.violations),
            time.monotonic() - started, counts), flush=True)
        return 1 if self.violations else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--platform", required=True)
    parser.add_argument("--work", required=True, help="an empty directory the build root can see")
    parser.add_argument("--seed", required=True)
    parser.add_argument("--starts", type=int, default=300)
    parser.add_argument("--dirs", type=int, default=6)
    parser.add_argument("--servers", type=int, default=3, help="servers per directory at most, in a wave")
    parser.add_argument("--max-seconds", type=int, default=0)
    parser.add_argument("--plan", action="store_true", help="print the plan only")
    args = parser.parse_args()
    if args.plan:
        plan = Plan(args.seed, args.starts, args.dirs, args.servers)
        for wave in plan.waves:
            print("wave %d: %s%s" % (wave.number, " -> ".join("@%.1fs %s" % (at, a) for at, a in wave.answers),
                                     " damage %s" % wave.damage if wave.damage else ""))
            for start in wave.starts:
                print("  " + start.describe())
        return 0
    return Soak(args).run()


if __name__ == "__main__":
    sys.exit(main())
