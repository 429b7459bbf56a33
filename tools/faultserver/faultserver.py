#!/usr/bin/python3
"""A misbehaving HTTP update server for the fault matrix.

Serves the files of --root (the good module and its signature) by their base name, and breaks the
requests that the chosen case names. The tls-* cases break the TLS handshake itself, on the raw
TCP level (no TLS is spoken): they read the ClientHello instead of a request. The case comes from --case or, read afresh for every
connection, from the first line of --control FILE (request cases only: black-hole, dns-black-hole
and dns-answers change the listeners and need --case). Standard library only.

  faultserver.py --root DIR --case NAME [--listen IP]... [--port 80] [--ready FILE] [--log FILE]
  faultserver.py --list          the cases, one a line, with what they do
"""

import argparse
import os
import posixpath
import re
import socket
import struct
import sys
import threading
import time

MAX_REQUEST_HEAD = 65536
HOLD_SECONDS = 60  # how long a stalled connection is held at most
SIGNATURE_SUFFIX = ".minisig"


class Connection:
    """One accepted connection and the request read from it."""

    def __init__(self, sock, server):
        self.sock = sock
        self.server = server
        self.path = ""

    def read_request(self):
        data = b""
        self.sock.settimeout(10)
        while b"\r\n\r\n" not in data and len(data) < MAX_REQUEST_HEAD:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        self.path = parts[1] if len(parts) >= 2 else ""
        self.server.log("request %s" % line)
        self.sock.settimeout(None)

    def read_client_hello(self):
        """The first TLS record (the ClientHello), read whole by its length."""
        self.sock.settimeout(10)
        data = b""
        while len(data) < 5 or len(data) < 5 + struct.unpack("!H", data[3:5])[0]:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
            if data[:1] != b"\x16":  # not a handshake record: nothing more to wait for
                break
        # A close without a byte is no request: the client gave up before its handshake.
        if not data:
            self.server.log("closed before a ClientHello")
        elif data[:1] == b"\x16" and len(data) > 5 and data[5:6] == b"\x01":
            self.server.log("request TLS ClientHello of %d bytes" % len(data))
        else:
            self.server.log("request not a ClientHello: %r" % data[:32])
        self.sock.settimeout(None)

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def hold(self):
        """Sends nothing more until the client gives up (or HOLD_SECONDS pass)."""
        self.sock.settimeout(HOLD_SECONDS)
        try:
            while self.sock.recv(4096):
                pass
        except OSError:
            pass

    def reset(self):
        """Closes with a TCP reset instead of an orderly end."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    # -- answers --

    def head(self, status="200 OK", length=None, extra=b""):
        text = b"HTTP/1.0 " + status.encode() + b"\r\n"
        if length is not None:
            text += b"Content-Length: %d\r\n" % length
        return text + extra + b"\r\n"

    def answer(self, body, status="200 OK", extra=b""):
        self.send(self.head(status, len(body), extra) + body)

    def redirect(self, location):
        self.answer(b"<html><body>moved</body></html>\n", "302 Found", b"Location: " + location + b"\r\n")

    def serve_file(self):
        """The file of --root with the request's base name, or a 404 page."""
        name = posixpath.basename(normalized(self.path))
        data = self.server.file(name)
        if data is None:
            self.answer(b"<html><body>404 Not Found</body></html>\n", "404 Not Found")
        else:
            self.answer(data)


def normalized(path):
    """The request path as a real server would read it: slashes merged, dot segments resolved."""
    path = re.sub("/+", "/", "/" + path.split("?", 1)[0])
    return posixpath.normpath(path)


def is_signature(path):
    return path.endswith(SIGNATURE_SUFFIX)


def is_module(path):
    return not is_signature(path) and (path.endswith(".so") or path.endswith(".dll"))


# ---- The cases. Each takes the connection after its request was read. ----
# A case handler returns nothing; the connection is closed after it (unless it reset it).

def good(conn):
    conn.serve_file()


def breaking(matches, broken):
    """Breaks the requests whose path matches; everything else is served as it is."""

    def handler(conn):
        if matches(normalized(conn.path)):
            broken(conn)
        else:
            conn.serve_file()

    handler.__doc__ = broken.__doc__
    return handler


def module_only(broken):
    return breaking(is_module, broken)


def signature_only(broken):
    return breaking(is_signature, broken)


def module_response(conn, with_length=True):
    data = conn.server.file(posixpath.basename(normalized(conn.path))) or b""
    return conn.head(length=len(data) if with_length else None), data


def trickle(conn):
    """the whole response, one byte a second"""
    head, body = module_response(conn)
    for i, byte in enumerate(head + body):
        if not conn.send(bytes([byte])):
            return
        if i > 120:
            return
        time.sleep(1)


def stall_after_head(conn):
    """a head announcing the module, then silence"""
    head, _ = module_response(conn)
    conn.send(head)
    conn.hold()


def stall_before_head(conn):
    """the request read, then silence: not one byte"""
    conn.hold()


def close_in_head(conn):
    """half a head, then an orderly close"""
    conn.send(b"HTTP/1.0 200 OK\r\nContent-Le")


def close_in_body_with_length(conn):
    """a head with Content-Length, half the module, then an orderly close"""
    head, body = module_response(conn, with_length=True)
    conn.send(head + body[: len(body) // 2])


def close_in_body_without_length(conn):
    """a head without Content-Length, half the module, then an orderly close"""
    head, body = module_response(conn, with_length=False)
    conn.send(head + body[: len(body) // 2])


def reset_in_body(conn):
    """a head with Content-Length, half the module, then a reset (SO_LINGER 0)"""
    head, body = module_response(conn, with_length=True)
    conn.send(head + body[: len(body) // 2])
    time.sleep(0.2)  # the bytes reach the client before the reset does
    conn.reset()


def endless_body(conn):
    """a head without Content-Length, then bytes without end"""
    conn.send(conn.head())
    chunk = b"\x7fELF" + b"\0" * 65532
    end = time.monotonic() + HOLD_SECONDS
    while time.monotonic() < end and conn.send(chunk):
        pass


def endless_head(conn):
    """a status line and 1 MiB of header lines that never reach the empty line, then silence"""
    line = b"X-Filler: " + b"f" * 1012 + b"\r\n"
    data = b"HTTP/1.0 200 OK\r\n" + line * 1024
    if conn.send(data):
        conn.hold()


def huge_length(conn):
    """a head announcing 2000000000 bytes, a few of them, then silence"""
    conn.send(conn.head(length=2000000000) + b"\x7fELF")
    conn.hold()


def redirect_loop(conn):
    """a redirect to the very same URL"""
    conn.redirect(b"http://updates.zub.test" + conn.path.encode("latin-1"))


def redirect_chain(hops):
    """hops redirects (absolute URLs) before the module"""

    def handler(conn):
        path = normalized(conn.path)
        name = posixpath.basename(path)
        parts = path.split("/")
        step = int(parts[2]) if len(parts) > 3 and parts[1] == "hop" and parts[2].isdigit() else 0
        if step < hops:
            conn.redirect(b"http://updates.zub.test/hop/%d/%s" % (step + 1, name.encode()))
        else:
            conn.serve_file()

    handler.__doc__ = "%d redirects (absolute URLs) before the module" % hops
    return handler


RELATIVE_STEPS = [b"step1/%s", b"../step2/%s", b"/step3/%s", b"./step4/%s"]


def relative_chain(conn):
    """a chain of relative redirects (name, ../, /, ./) ending at the module"""
    path = normalized(conn.path)
    name = posixpath.basename(path).encode()
    step = 0
    for part in path.split("/"):
        if part.startswith("step") and part[4:].isdigit():
            step = int(part[4:])
    if step < len(RELATIVE_STEPS):
        conn.redirect(RELATIVE_STEPS[step] % name)
    else:
        conn.serve_file()


def long_location(conn):
    """a redirect whose Location is 3000 characters long, more than the updater's URL holds"""
    conn.redirect(b"http://updates.zub.test/" + b"a" * 3000 + b"/zubplugin_i486")


def location_with_cr(conn):
    """a redirect whose Location holds a CR and a second header behind it"""
    conn.redirect(b"http://updates.zub.test/other\rX-Injected: 1")


def location_with_lf(conn):
    """a redirect whose Location holds a bare LF and a second header behind it"""
    conn.redirect(b"http://updates.zub.test/other\nX-Injected: 1")


def garbage(length):
    """The same binary garbage every run; its first byte (0x73) is no TLS record type."""
    state = 0x2545F491
    data = bytearray()
    for _ in range(length):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        data.append((state >> 16) & 0xFF)
    return bytes(data)


def garbage_head(conn):
    """4 KiB of binary garbage instead of a head, then an orderly close"""
    conn.send(garbage(4096).replace(b"\r\n\r\n", b"\r\n\r."))


def on_tls(handler):
    """A case that answers the ClientHello instead of an HTTP request."""
    handler.reads_client_hello = True
    return handler


@on_tls
def tls_stall_after_hello(conn):
    """TLS: the ClientHello read, then silence: not one byte"""
    conn.hold()


@on_tls
def tls_stall_in_server_hello(conn):
    """TLS: the first 40 bytes of a 91-byte ServerHello record, then silence"""
    body = b"\x02\x00\x00\x52\x03\x03" + garbage(80)  # handshake type 2 (ServerHello), length 82
    conn.send(b"\x16\x03\x03" + struct.pack("!H", len(body)) + body[:35])
    conn.hold()


@on_tls
def tls_garbage(conn):
    """TLS: 4 KiB of binary garbage for the ClientHello, then silence (the client must see it)"""
    if conn.send(garbage(4096)):
        conn.hold()


def big_signature(conn):
    """a 1 MiB signature file"""
    conn.answer(b"untrusted comment: " + b"s" * (1024 * 1024) + b"\n")


def html_page(conn):
    """an HTML page with status 200 instead of the module"""
    conn.answer(b"<!DOCTYPE html>\n<html><head><title>Welcome</title></head>"
                b"<body><h1>It works!</h1></body></html>\n", extra=b"Content-Type: text/html\r\n")


def truncated_signature(conn):
    """the good signature file cut short in its second line"""
    data = conn.server.file(posixpath.basename(normalized(conn.path))) or b""
    conn.answer(data[: len(data) * 2 // 3])


CASES = {
    "good": good,
    "trickle": module_only(trickle),
    "stall-after-head": module_only(stall_after_head),
    "stall-before-head": module_only(stall_before_head),
    "close-in-head": module_only(close_in_head),
    "close-in-body-length": module_only(close_in_body_with_length),
    "close-in-body-nolength": module_only(close_in_body_without_length),
    "reset-in-body": module_only(reset_in_body),
    "endless-body": module_only(endless_body),
    "endless-head": module_only(endless_head),
    "huge-length": module_only(huge_length),
    "redirect-loop": module_only(redirect_loop),
    "redirects-10": redirect_chain(10),
    "redirects-11": redirect_chain(11),
    "redirects-relative": relative_chain,
    "location-too-long": module_only(long_location),
    "location-cr": module_only(location_with_cr),
    "location-lf": module_only(location_with_lf),
    "garbage-head": module_only(garbage_head),
    "signature-1mib": signature_only(big_signature),
    "html-instead-of-module": module_only(html_page),
    "signature-truncated": signature_only(truncated_signature),
    "signature-stall": signature_only(stall_before_head),
    "tls-stall-after-hello": tls_stall_after_hello,
    "tls-half-server-hello": tls_stall_in_server_hello,
    "tls-garbage": tls_garbage,
}
# Not request handlers: a listener that never accepts, its queue kept full (see black_hole), and
# the good server beside a name server that swallows every query (see dns_black_hole), or one that
# answers every A query with the server's own address (see dns_answers).
BLACK_HOLE = "black-hole"
DNS_BLACK_HOLE = "dns-black-hole"
DNS_ANSWERS = "dns-answers"


class Server:
    def __init__(self, args):
        self.args = args
        self.log_lock = threading.Lock()
        self.log_file = open(args.log, "a", buffering=1) if args.log else None

    def log(self, text):
        if self.log_file:
            with self.log_lock:
                self.log_file.write("%.3f %s\n" % (time.monotonic(), text))

    def case(self):
        if self.args.control:
            try:
                with open(self.args.control) as control:
                    return control.readline().strip() or "good"
            except OSError:
                return "good"
        return self.args.case

    def file(self, name):
        if not name or name.startswith("."):
            return None
        try:
            with open(os.path.join(self.args.root, name), "rb") as data:
                return data.read()
        except OSError:
            return None

    def handle(self, sock):
        conn = Connection(sock, self)
        try:
            name = self.case()
            handler = CASES.get(name, good)
            if getattr(handler, "reads_client_hello", False):
                conn.read_client_hello()
            else:
                conn.read_request()
            self.log("case %s path %s" % (name, conn.path))
            handler(conn)
        except OSError as error:
            self.log("connection error: %s" % error)
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def serve(self, listeners):
        for listener in listeners:
            threading.Thread(target=self.accept_loop, args=(listener,), daemon=True).start()
        while True:
            time.sleep(3600)

    def accept_loop(self, listener):
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=self.handle, args=(sock,), daemon=True).start()


def black_hole(address, port):
    """A listener whose accept queue is full and never drained: a further SYN gets no answer.

    Linux keeps backlog + 1 connections in the queue and drops SYNs beyond that, so connect()
    waits as on a host that has vanished. Returns the listener and the connections that fill it.
    """
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(0)
    fillers = []
    for _ in range(16):
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.settimeout(0.5)
        try:
            probe.connect((address, port))
        except socket.timeout:
            probe.close()
            return listener, fillers
        fillers.append(probe)
    raise RuntimeError("the accept queue of %s:%d does not fill up" % (address, port))


def dns_black_hole(address):
    """A UDP socket on the name server's port that reads every query and answers none."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))

    def swallow():
        while True:
            sock.recvfrom(4096)

    threading.Thread(target=swallow, daemon=True).start()
    return sock


def dns_answers(address):
    """A UDP name server that answers every A query with address, and any other with no record."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))

    def answer():
        while True:
            query, peer = sock.recvfrom(4096)
            if len(query) < 12:
                continue
            # The question: labels up to the root, then type and class.
            end = 12
            while end < len(query) and query[end] != 0:
                end += 1 + query[end]
            end += 5
            if end > len(query):
                continue
            question = query[12:end]
            qtype = struct.unpack("!H", question[-4:-2])[0]
            records = b""
            if qtype == 1:
                records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
            head = struct.pack("!HHHHHH", struct.unpack("!H", query[:2])[0], 0x8180, 1, 1 if records else 0, 0, 0)
            sock.sendto(head + question + records, peer)

    threading.Thread(target=answer, daemon=True).start()
    return sock


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", help="directory with the good module and signature")
    parser.add_argument("--case", default="good")
    parser.add_argument("--control", help="file whose first line names the case, read per connection")
    parser.add_argument("--listen", action="append", help="IPv4 address (default 127.0.0.1; repeatable)")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--ready", help="file created once every listener is up")
    parser.add_argument("--log", help="file that receives one line per request")
    parser.add_argument("--list", action="store_true", help="print the cases and exit")
    args = parser.parse_args()

    if args.list:
        for name, handler in CASES.items():
            print("%-24s %s" % (name, handler.__doc__ or "serves every file as it is"))
        print("%-24s %s" % (BLACK_HOLE, "connect never answered: a full accept queue, never accepted"))
        print("%-24s %s" % (DNS_BLACK_HOLE, "serves as good, and a name server on UDP 53 that never answers"))
        print("%-24s %s" % (DNS_ANSWERS, "serves as good, and a name server on UDP 53 naming this server"))
        return 0
    addresses = args.listen or ["127.0.0.1"]
    if args.case not in (BLACK_HOLE, DNS_BLACK_HOLE, DNS_ANSWERS) and args.case not in CASES and not args.control:
        parser.error("unknown case %s (see --list)" % args.case)

    server = Server(args)
    if args.case == BLACK_HOLE and not args.control:
        held = [black_hole(address, args.port) for address in addresses]
        server.log("black hole on %s, %d connections fill the queue" % (addresses, sum(len(f) for _, f in held)))
        if args.ready:
            open(args.ready, "w").close()
        while True:
            time.sleep(3600)

    if not args.root:
        parser.error("--root is required")
    if args.case == DNS_BLACK_HOLE:
        server.name_servers = [dns_black_hole(address) for address in addresses]
        server.log("name server black hole on %s" % addresses)
    if args.case == DNS_ANSWERS:
        server.name_servers = [dns_answers(address) for address in addresses]
        server.log("name server on %s" % addresses)
    listeners = []
    for address in addresses:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, args.port))
        listener.listen(64)
        listeners.append(listener)
    if args.ready:
        open(args.ready, "w").close()
    server.serve(listeners)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
