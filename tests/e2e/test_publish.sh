# The maker's side: scripts/publish (the order it lays the files out in, keys with and without a
# password, with and without a terminal).
pub="$ZUB_RUN/publish"
mkdir -p "$pub"
publish="$ZUB_REPO/scripts/publish"
head -c 65536 /dev/urandom >"$pub/module.so"
verifies() {  # PUBLIC-KEY DIR: the pair in DIR verifies
  minisign -Vq -p "$1" -m "$2/zubplugin_i486.so" -x "$2/zubplugin_i486.so.minisig" >/dev/null 2>&1
}

# ---- The order: the module first, the signature last, each flushed before the next rename ----
wrap="$pub/wrap"
mkdir -p "$wrap"
for tool in mv sync; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexec %s "$@"\n' "$tool" "$pub/calls" "$(command -v "$tool")" >"$wrap/$tool"
  chmod +x "$wrap/$tool"
done
: >"$pub/calls"
PATH="$wrap:$PATH" "$publish" -s "$E2E_KEYS/maker.key" "$pub/module.so" "$pub/ordered" >/dev/null
order=$(awk '$1 == "mv" {n = split($NF, p, "/"); printf "mv:%s ", p[n]; next} {printf "%s ", $1}' "$pub/calls")
[ "$order" = "sync mv:zubplugin_i486.so sync mv:zubplugin_i486.so.minisig sync " ] &&
  record_result pass "publish: the module renamed first, the signature last, each flushed first" ||
  record_result fail "publish: the module renamed first, the signature last, each flushed first" "calls: $order"
verifies "$E2E_KEYS/maker.pub" "$pub/ordered" && [ -z "$(find "$pub/ordered" -name '.publish.*')" ] &&
  record_result pass "publish: a verified pair, no staging left" ||
  record_result fail "publish: a verified pair, no staging left"
# Published again at once: both files newer than before, so that a cache revalidating them by
# Last-Modified or ETag (time and size) takes the new ones.
times=$(stat -c %Y "$pub/ordered/zubplugin_i486.so" "$pub/ordered/zubplugin_i486.so.minisig")
"$publish" -s "$E2E_KEYS/maker.key" "$pub/module.so" "$pub/ordered" >/dev/null
paste <(echo "$times") <(stat -c %Y "$pub/ordered/zubplugin_i486.so" "$pub/ordered/zubplugin_i486.so.minisig") |
  awk '$2 <= $1 {bad = 1} END {exit bad}' &&
  record_result pass "publish: again within the second, both files get a later modification time" ||
  record_result fail "publish: again within the second, both files get a later modification time"

# ---- Keys with a password: asked on the terminal; without a terminal, only keys without one ----
password="correct horse $$"
printf '%s\n%s\n' "$password" "$password" | minisign -G -p "$pub/pw.pub" -s "$pub/pw.key" -f >/dev/null 2>&1 ||
  record_result fail "publish: a key with a password is made"
# Runs ARGS on a new pseudo-terminal, types PASSWORD at minisign's prompt; the terminal's text on
# stdout, ARGS' exit status (3 when no prompt came, 4 when it did not end within 60 s).
on_terminal() {  # PASSWORD ARGS...
  /usr/bin/python3 - "$@" <<'PY'
import os, pty, select, signal, sys, time
password, args = sys.argv[1], sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(args[0], args)
text, typed, deadline = b"", False, time.monotonic() + 60
while time.monotonic() < deadline:
    if not select.select([fd], [], [], 0.5)[0]:
        continue
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    text += chunk
    if not typed and b"Password:" in text:
        os.write(fd, password.encode() + b"\n")
        typed = True
else:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    sys.exit(4)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
sys.stdout.write(text.decode(errors="replace"))
sys.exit(status if typed else 3)
PY
}
for input in terminal redirected; do
  out="$pub/pw-$input"
  if [ $input = terminal ]; then
    text=$(on_terminal "$password" "$publish" -s "$pub/pw.key" "$pub/module.so" "$out")
  else  # standard input taken away from the terminal: the password is still asked there
    text=$(on_terminal "$password" sh -c 'exec "$@" </dev/null' sh "$publish" -s "$pub/pw.key" "$pub/module.so" "$out")
  fi
  status=$?
  [ $status = 0 ] && verifies "$pub/pw.pub" "$out" &&
    record_result pass "publish: key with a password, asked on the terminal (standard input $input)" ||
    { record_result fail "publish: key with a password, asked on the terminal (standard input $input)" "status $status"
      printf '%s\n' "$text" | sed 's/^/    | /'; }
done
# No terminal at all (a new session, standard input /dev/null): keys without a password sign, a key
# with one fails at once and publishes nothing.
setsid -w "$publish" -s "$E2E_KEYS/maker.key" "$pub/module.so" "$pub/no-tty" </dev/null >/dev/null 2>&1 &&
  verifies "$E2E_KEYS/maker.pub" "$pub/no-tty" &&
  record_result pass "publish: without a terminal, a key without a password signs" ||
  record_result fail "publish: without a terminal, a key without a password signs"
err=$(timeout 20 setsid -w "$publish" -s "$pub/pw.key" "$pub/module.so" "$pub/no-tty-pw" </dev/null 2>&1 >/dev/null)
status=$?
[ $status = 1 ] && [ -z "$(ls -A "$pub/no-tty-pw" 2>/dev/null)" ] && grep -qF "needs a terminal" <<<"$err" &&
  record_result pass "publish: without a terminal, a key with a password fails at once, nothing published" ||
  record_result fail "publish: without a terminal, a key with a password fails at once, nothing published" \
    "status $status: $err"
