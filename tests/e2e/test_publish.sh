# The maker's side: scripts/publish (the order it lays the files out in, the names it gives the four
# builds, the files it refuses to sign, keys with and without a password, with and without a
# terminal, a missing key) and the sample caching edge
# deploy/nginx-cache-edge.conf in front of the update server.
pub="$ZUB_RUN/publish"
mkdir -p "$pub"
publish="$ZUB_REPO/scripts/publish"
# Random bytes behind the header of a module (scripts/publish names a module by its header and looks
# for the name CreateInterface in it): an ELF shared object of class 1 (32-bit) or 2 (64-bit) with
# program headers of the given types (default a dynamic segment and a loadable one), or a PE DLL, for
# MACHINE (4 hex digits); "none" is no module at all.
fake_module() {  # FILE elf1|elf2|pe|none MACHINE [SEGMENT-TYPES]
  /usr/bin/python3 - "$@" <<'PY'
import os, struct, sys
path, kind, machine = sys.argv[1], sys.argv[2], int(sys.argv[3], 16)
types = [int(t) for t in (sys.argv[4] if len(sys.argv) > 4 else "2 1").split()]
head = b""
if kind.startswith("elf"):
    wide = kind == "elf2"
    size, entry = (64, 56) if wide else (52, 32)
    head = b"\x7fELF" + bytes([2 if wide else 1, 1, 1]) + bytes(9) + struct.pack("<HHI", 3, machine, 1)
    head += struct.pack("<QQQIHHHHHH" if wide else "<IIIIHHHHHH", 0, size, 0, 0, size, entry, len(types), 0, 0, 0)
    head += b"".join(struct.pack("<I", t) + bytes(entry - 4) for t in types)
elif kind == "pe":
    head = b"MZ" + bytes(58) + struct.pack("<I", 64) + b"PE\0\0" + struct.pack("<H", machine) + bytes(16)
    head += struct.pack("<H", 0x2000)
with open(path, "wb") as out:
    out.write(head + b"CreateInterface\0" + os.urandom(65536))
PY
}
fake_module "$pub/module.so" elf1 0003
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

# ---- One call with the four builds: each pair under the name of its format and width ----
four=() names=()
while read -r target name; do
  four+=("$ZUB_REPO/dist/$target/sample/$name") names+=("$name")
done <<ROWS
windows-x86_64 zubplugin_amd64.dll
linux-i686 zubplugin_i486.so
linux-x86_64 zubplugin_amd64.so
windows-i686 zubplugin_i486.dll
ROWS
: >"$pub/calls"
PATH="$wrap:$PATH" "$publish" -s "$E2E_KEYS/maker.key" "${four[@]}" "$pub/four" >/dev/null
bad= got=$(ls -A "$pub/four" 2>/dev/null | sort | paste -sd ' ')
[ "$got" = "$(printf '%s\n' "${names[@]}" "${names[@]/%/.minisig}" | sort | paste -sd ' ')" ] || bad="files: $got;"
for i in "${!four[@]}"; do
  name=${names[$i]}
  comment=$(minisign -VQ -p "$E2E_KEYS/maker.pub" -m "$pub/four/$name" 2>&1) && cmp -s "${four[$i]}" "$pub/four/$name" &&
    [ "$(tr '\t' '\n' <<<"$comment" | sed -n 's/^file://p')" = "$name" ] || bad="$bad $name: $comment;"
done
# Each module renamed before its signature, every rename right after a flush.
awk '$1 == "mv" {n = split($NF, p, "/"); f = p[n]; if (prev != "sync") bad = 1; at[f] = NR} {prev = $1}
  END {for (f in at) if (f ~ /\.minisig$/ && !(at[substr(f, 1, length(f) - 8)] < at[f])) bad = 1; exit bad}' "$pub/calls" ||
  bad="$bad order: $(awk '{print $1, $NF}' "$pub/calls" | paste -sd ' ')"
[ -z "$bad" ] && record_result pass "publish: one call lays out the four builds, each signed for its own name" ||
  record_result fail "publish: one call lays out the four builds, each signed for its own name" "$bad"

# A file that is not a module a server could load, or the updater itself, alone or beside a good
# module: refused with its reason, nothing published, no output folder made.
refused() {  # WHAT FILE REASON
  local what=$1 file=$2 reason=$3 call err status
  for call in alone beside; do
    modules=("$file"); [ $call = alone ] || modules=("$pub/module.so" "$file")
    err=$("$publish" -s "$E2E_KEYS/maker.key" "${modules[@]}" "$pub/wrong-out" 2>&1 >/dev/null)
    status=$?
    [ $status = 2 ] && [ ! -e "$pub/wrong-out" ] && grep -qF "publish: $file $reason" <<<"$err" &&
      record_result pass "publish: $what refused ($call)" ||
      record_result fail "publish: $what refused ($call)" "status $status: $err"
  done
}
while IFS='|' read -r what kind machine segments reason; do
  fake_module "$pub/wrong" "$kind" "$machine" "$segments"
  refused "$what" "$pub/wrong" "$reason"
done <<ROWS
an ARM ELF shared object|elf1|0028|2 1|is an ELF file but not a shared object for i386 or x86-64
an x86-64 ELF of the 32-bit class|elf1|003e|2 1|is an ELF file but not a shared object for i386 or x86-64
an i386 ELF with a program interpreter|elf1|0003|6 3 2 1|is a program (it names a program interpreter)
an x86-64 ELF with a program interpreter|elf2|003e|3 1 2|is a program (it names a program interpreter)
an ELF shared object without a dynamic segment|elf2|003e|1|is a shared object without a dynamic segment
an ARM64 DLL|pe|aa64||is a DLL for machine 0xaa64
a file that is no module|none|0000||is neither an ELF shared object nor a PE DLL
ROWS
refused "a position-independent executable (/bin/ls)" /bin/ls "is a program (it names a program interpreter)"
refused "a shared object without CreateInterface" "$(dist_dir linux-i686)/simserver/libtier0_srv.so" \
  "does not export CreateInterface"
for target in $ZUB_ALL_TARGETS; do
  sfx=$(module_suffix "$target")
  if [ "$(target_os "$target")" = linux ]; then
    refused "the simulated server ($target)" "$(dist_dir "$target")/simserver/srcds_sim" "is a program"
  else
    refused "the simulated server ($target)" "$(dist_dir "$target")/simserver/srcds_sim.exe" "is not a PE DLL"
  fi
  for build in zubplugin tests/zubplugin tests/https/zubplugin; do
    refused "the updater's own build $build$sfx ($target)" "$(dist_dir "$target")/$build$sfx" \
      "is a build of the updater itself"
  done
done

# A key file that is not there: said so, before anything else; no output folder made.
err=$("$publish" -s "$pub/no-such.key" "$pub/module.so" "$pub/no-key-out" 2>&1 >/dev/null)
status=$?
[ $status = 2 ] && [ ! -e "$pub/no-key-out" ] && grep -qF "publish: secret key $pub/no-such.key: no such file" <<<"$err" &&
  ! grep -qF terminal <<<"$err" && record_result pass "publish: a missing key file is named as missing" ||
  record_result fail "publish: a missing key file is named as missing" "status $status: $err"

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
# The output folder (two levels of it here) was made for the call: gone again, and the folder above kept.
mkdir -p "$pub/no-tty-pw"
err=$(timeout 20 setsid -w "$publish" -s "$pub/pw.key" "$pub/module.so" "$pub/no-tty-pw/releases/main" </dev/null 2>&1 >/dev/null)
status=$?
[ $status = 1 ] && [ -d "$pub/no-tty-pw" ] && [ -z "$(ls -A "$pub/no-tty-pw")" ] && grep -qF "needs a terminal" <<<"$err" &&
  record_result pass "publish: without a terminal, a key with a password fails at once, no folder left behind" ||
  record_result fail "publish: without a terminal, a key with a password fails at once, no folder left behind" \
    "status $status: $(ls -R "$pub/no-tty-pw"): $err"

# ---- A phased rollout: the period signed last in the trusted comment, bad periods refused ----
# The four builds at once (each signed alone, one timestamp for all, minisign's own fields first), and
# one with a comment of its own.
while IFS='|' read -r what option own; do
  out="$pub/rollout-$what" bad=
  rm -rf "$out"
  if [ -n "$own" ]; then
    "$publish" -s "$E2E_KEYS/maker.key" -t "$own" $option "${four[1]}" "$out" >/dev/null 2>&1 || bad="status $?"
    signed=("${names[1]}")
  else
    "$publish" -s "$E2E_KEYS/maker.key" $option "${four[@]}" "$out" >/dev/null 2>&1 || bad="status $?"
    signed=("${names[@]}")
  fi
  stamps=
  for name in "${signed[@]}"; do
    comment=$(minisign -VQ -p "$E2E_KEYS/maker.pub" -m "$out/$name" 2>&1) || { bad="$bad $name: $comment;"; continue; }
    stamps+="$(sed -n 's/^timestamp:\([0-9]*\)\t.*/\1/p' <<<"$comment") "
    want="$own"$'\t'"rollout:${option#--rollout*[ =]}"
    [ -n "$own" ] || want="timestamp:${stamps%% *}"$'\t'"file:$name"$'\t'"hashed"$'\t'"rollout:${option#--rollout*[ =]}"
    [ "$comment" = "$want" ] || bad="$bad $name: '$comment';"
  done
  [ "$(tr ' ' '\n' <<<"$stamps" | sort -u | grep -c .)" = 1 ] || bad="$bad timestamps: $stamps;"
  [ -z "$bad" ] && record_result pass "publish: --rollout ($what): the period last in each trusted comment" ||
    record_result fail "publish: --rollout ($what): the period last in each trusted comment" "$bad"
done <<ROWS
hours, four builds|--rollout 72h|
days as one word|--rollout=3d|
with -t|--rollout 1h|timestamp:5	file:${names[1]}
ROWS
# Refused before anything is signed: status 2, the reason, no output folder.
while IFS='|' read -r what reason args; do
  # $M the module, $O the output folder: the option may stand after them, and without a value it ends
  # the call.
  M=$pub/module.so O=$pub/rollout-refused
  eval "set -- $args"
  err=$("$publish" -s "$E2E_KEYS/maker.key" "$@" 2>&1 >/dev/null)
  status=$?
  [ $status = 2 ] && [ ! -e "$pub/rollout-refused" ] && grep -qF -- "$reason" <<<"$err" &&
    record_result pass "publish: --rollout $what refused" ||
    record_result fail "publish: --rollout $what refused" "status $status: $err"
done <<'ROWS'
0h|give whole hours or days from 1h to 365d|"$M" "$O" --rollout 0h
366d|give whole hours or days from 1h to 365d|"$M" "$O" --rollout 366d
8761h|give whole hours or days from 1h to 365d|"$M" "$O" --rollout 8761h
without a unit|give whole hours or days from 1h to 365d|"$M" "$O" --rollout 72
with a leading zero|give whole hours or days from 1h to 365d|"$M" "$O" --rollout 072h
in weeks|give whole hours or days from 1h to 365d|"$M" "$O" --rollout 2w
in minutes|give whole hours or days from 1h to 365d|"$M" "$O" --rollout 90m
with a fraction|give whole hours or days from 1h to 365d|"$M" "$O" --rollout 1.5h
empty|give whole hours or days from 1h to 365d|"$M" "$O" --rollout=
without a value|--rollout needs a duration|"$M" "$O" --rollout
over a comment that has one|-t already has a rollout field|-t "timestamp:5	file:zubplugin_i486.so	rollout:1h" --rollout 2h "$M" "$O"
ROWS

# ---- The sample caching edge in front of the update server ----
# The sample as it is, but for its cache folder, its update server (this run's nginx on 127.0.0.1)
# and its address (127.0.0.30:80).
start_cache_edge() {  # RUNDIR
  local run=$1 sample="$ZUB_REPO/deploy/nginx-cache-edge.conf"
  mkdir -p "$run/cache"
  sed -e "s|/var/cache/nginx/zub-updates |$run/cache |" -e 's|server origin.updates.example.org:80;|server 127.0.0.1:80;|' \
    -e 's|listen 80;|listen 127.0.0.30:80;|' "$sample" >"$run/edge.conf"
  grep -qF "$run/cache " "$run/edge.conf" && grep -qF "server 127.0.0.1:80;" "$run/edge.conf" &&
    grep -qF "listen 127.0.0.30:80;" "$run/edge.conf" || { echo "    the sample's cache path, upstream or listen line changed"; return 1; }
  echo "    include $run/edge.conf;" | run_nginx "$run"
}
# GET PATH through the edge, body into $pub/got; prints the X-Cache-Status header.
edge_get() {  # PATH [CURL-ARGS...]
  local path=$1; shift
  curl -sS --max-time 5 "$@" -D "$pub/headers" -o "$pub/got" "http://127.0.0.30$path" || { echo "no-answer"; return; }
  tr -d '\r' <"$pub/headers" | sed -n 's/^x-cache-status: //Ip' | head -n 1
}
expect_edge() {  # NAME PATH WANTED-STATUS WANTED-BODY-FILE [CURL-ARGS...]
  local name=$1 path=$2 want=$3 body=$4; shift 4
  local got; got=$(edge_get "$path" "$@")
  [ "$got" = "$want" ] && cmp -s "$pub/got" "$body" && record_result pass "edge: $name" ||
    record_result fail "edge: $name" "X-Cache-Status '$got', wanted $want$(cmp -s "$pub/got" "$body" || echo '; other bytes')"
}

# The releases of the .so: the Linux sample 1.0, then 2.0, when the Linux build is tested (the
# updater runs through the edge then); other bytes otherwise.
linux=; [[ " $PLATFORMS " == *" linux-i686 "* ]] && linux=1
if [ -n "$linux" ]; then
  cp "$(sample_module linux-i686)" "$pub/release-1.so"
  cp "$(dist_dir linux-i686)/sample/v2/zubplugin_i486.so" "$pub/release-2.so"
else
  fake_module "$pub/release-1.so" elf1 0003
  fake_module "$pub/release-2.so" elf1 0003
fi
origin="$pub/origin"
mkdir -p "$origin"
start_update_nginx "$origin" "$pub/nginx-origin" || record_result fail "edge: the update server starts"
fake_module "$pub/module.dll" pe 014c
"$publish" -s "$E2E_KEYS/maker.key" "$pub/release-1.so" "$origin" >/dev/null
"$publish" -s "$E2E_KEYS/maker.key" "$pub/module.dll" "$origin" >/dev/null
cp "$origin/zubplugin_i486.so" "$pub/old.so"
cp "$origin/zubplugin_i486.so.minisig" "$pub/old.so.minisig"
if start_cache_edge "$pub/edge"; then
  record_result pass "edge: the sample starts in front of the update server"
  expect_edge "module, first request from the update server" /zubplugin_i486.so MISS "$pub/old.so"
  expect_edge "module, then from the cache" /zubplugin_i486.so HIT "$pub/old.so"
  expect_edge "signature, first request from the update server" /zubplugin_i486.so.minisig MISS "$pub/old.so.minisig"
  expect_edge "signature, then from the cache" /zubplugin_i486.so.minisig HIT "$pub/old.so.minisig"
  # The updater's User-Agent says its release and state: the cache must not be keyed on it.
  expect_edge "signature for another updater's User-Agent, from the cache" /zubplugin_i486.so.minisig HIT \
    "$pub/old.so.minisig" -A "zub-updater/$(cat "$ZUB_REPO/VERSION") (linux-x86_64; release=none; state=healthy)"
  expect_edge "other signature, first request" /zubplugin_i486.dll.minisig MISS "$origin/zubplugin_i486.dll.minisig"

  # A new release of the .so while the edge holds the old one.
  "$publish" -s "$E2E_KEYS/maker.key" "$pub/release-2.so" "$origin" >/dev/null
  sleep 6  # past the signatures' 5 s
  expect_edge "unchanged signature revalidated with the update server" /zubplugin_i486.dll.minisig REVALIDATED \
    "$origin/zubplugin_i486.dll.minisig"
  grep -qE '"GET /zubplugin_i486\.dll\.minisig HTTP/1\.0" 304 ' "$pub/nginx-origin/access.log" &&
    record_result pass "edge: the update server answered the revalidation with 304" ||
    record_result fail "edge: the update server answered the revalidation with 304"
  expect_edge "new signature fetched once the old one expired" /zubplugin_i486.so.minisig EXPIRED \
    "$origin/zubplugin_i486.so.minisig"
  expect_edge "module still from the cache: the old one under the new signature" /zubplugin_i486.so HIT "$pub/old.so"
  mkdir -p "$pub/stale"
  cp "$pub/got" "$pub/stale/zubplugin_i486.so"
  cp "$origin/zubplugin_i486.so.minisig" "$pub/stale/"
  verifies "$E2E_KEYS/maker.pub" "$pub/stale" && record_result fail "edge: the old module fails the new signature" ||
    record_result pass "edge: the old module fails the new signature"

  # The updater through the edge: the old module under the new signature is not installed.
  if [ -n "$linux" ]; then
    write_test_hosts "$ZUB_HOSTS_FILE.new"
    { sed 's/ updates\.zub\.test//' "$ZUB_HOSTS_FILE.new"; echo "127.0.0.30 updates.zub.test"; } >"$ZUB_HOSTS_FILE"
    edge_root=$(make_update_root linux-i686 edge)
    out=$(run_sim linux-i686 "$edge_root")
    expect_count "edge: the updater installs nothing from the old module under the new signature" "$out" \
      "ZUB main plugin" 0
    [ ! -e "$edge_root/cstrike/addons/zubplugin_i486.so" ] && record_result pass "edge: no module installed" ||
      record_result fail "edge: no module installed"
  fi

  # A refresh asked from elsewhere is not honoured; from the publisher's address it is.
  expect_edge "refresh from another address ignored" /zubplugin_i486.so HIT "$pub/old.so" \
    --interface 127.0.0.2 -H 'X-ZUB-Refresh: 1'
  expect_edge "refresh from the publisher's address fetches the module" /zubplugin_i486.so BYPASS \
    "$origin/zubplugin_i486.so" -H 'X-ZUB-Refresh: 1'
  expect_edge "refreshed module from the cache" /zubplugin_i486.so HIT "$origin/zubplugin_i486.so"

  if [ -n "$linux" ]; then
    out=$(run_sim linux-i686 "$edge_root")
    restore_hosts
    expect_lines "edge: after the refresh the updater installs and loads the new module" "$out" "ZUB main plugin 2.0 loaded"
    expect_same_file "edge: the installed module is the new release" "$edge_root/cstrike/addons/zubplugin_i486.so" \
      "$origin/zubplugin_i486.so"
  fi
  stop_update_nginx "$pub/edge"
else
  record_result fail "edge: the sample starts in front of the update server"
  cat "$pub/edge/error.log" 2>/dev/null | sed 's/^/    | /'
fi
stop_update_nginx "$pub/nginx-origin"

# ---- --pull: the release before the current one, signed again under a later timestamp ----
# Each step: ACTION (publish N = module N at its timestamp, pull [NAME]) | the exit status | the
# module then served as zubplugin_i486.so | the timestamp then signed ("later": the newest so far
# plus one; "now": the clock's time, the kept releases being older than it).
pulls="$pub/pulls"
rm -rf "$pulls" "$pulls.releases"
for n in 1 2 3 4; do fake_module "$pub/release-$n.so" elf1 0003; done
fake_module "$pub/release.dll" pe 014c
stamp() { echo $((2000000000 + 100 * $1)); }
"$publish" -s "$E2E_KEYS/maker.key" -t "timestamp:$(stamp 0)	file:zubplugin_i486.dll" "$pub/release.dll" "$pulls" >/dev/null
"$publish" -s "$E2E_KEYS/maker.key" -t "timestamp:$(stamp 1)	file:zubplugin_i486.dll" "$pub/release.dll" "$pulls" >/dev/null
newest=0 bad=
while IFS='|' read -r action status module timestamp; do
  case $action in
    publish*) n=${action#publish }
      out=$("$publish" -s "$E2E_KEYS/maker.key" -t "timestamp:$(stamp "$n")	file:zubplugin_i486.so" "$pub/release-$n.so" "$pulls" 2>&1)
      got=$? ;;
    pull*) before=$(cat "$pulls/zubplugin_i486.so.minisig" 2>/dev/null)
      # shellcheck disable=SC2086
      out=$(setsid -w "$publish" --pull -s "$E2E_KEYS/maker.key" ${action#pull} "$pulls" </dev/null 2>&1)
      got=$? ;;
  esac
  comment=$(minisign -VQ -p "$E2E_KEYS/maker.pub" -m "$pulls/zubplugin_i486.so" 2>&1) || comment="fails: $comment"
  signed=$(tr '\t' '\n' <<<"$comment" | sed -n 's/^timestamp://p')
  case $timestamp in later) want=$((newest + 1)) ;; now) want=$(date +%s) ;; same) want=$newest ;; *) want=$(stamp "$timestamp") ;; esac
  # "now" within the few seconds the call took.
  if [ "$got" != "$status" ] || ! cmp -s "$pulls/zubplugin_i486.so" "$pub/release-$module.so" ||
    [ "$comment" != "timestamp:$signed	file:zubplugin_i486.so" ] ||
    { [ "$timestamp" = now ] && [ $((want - signed)) -gt 5 -o "$signed" -gt "$want" ]; } ||
    { [ "$timestamp" != now ] && [ "$signed" != "$want" ]; }; then
    bad="$bad [$action: status $got, comment '$comment', wanted module $module at $want: $out]"
  fi
  [ "$status" = 0 ] || [ "$(cat "$pulls/zubplugin_i486.so.minisig")" = "$before" ] || bad="$bad [$action: a refused pull signed]"
  newest=$signed
done <<ROWS
publish 1|0|1|1
publish 2|0|2|2
publish 3|0|3|3
pull zubplugin_i486.so|0|2|later
pull zubplugin_i486.so|0|1|later
pull zubplugin_i486.so|1|1|same
publish 4|0|4|4
pull zubplugin_i486.so|0|1|later
ROWS
[ -z "$bad" ] && record_result pass "publish --pull: back one release at each pull, signed later than the current one, with no rollout" ||
  record_result fail "publish --pull: back one release at each pull, signed later than the current one, with no rollout" "$bad"
# A pull of every module at once: the .dll goes back too, both under one timestamp; the releases are
# kept beside the output folder, not in it (nothing more to upload).
"$publish" -s "$E2E_KEYS/maker.key" -t "timestamp:$(stamp 5)	file:zubplugin_i486.so" "$pub/release-3.so" "$pulls" >/dev/null
newest=$(stamp 5) cmp_dll=$(cat "$pulls/zubplugin_i486.dll.minisig")
out=$(setsid -w "$publish" --pull -s "$E2E_KEYS/maker.key" "$pulls" </dev/null 2>&1)
so=$(minisign -VQ -p "$E2E_KEYS/maker.pub" -m "$pulls/zubplugin_i486.so" 2>&1)
dll=$(minisign -VQ -p "$E2E_KEYS/maker.pub" -m "$pulls/zubplugin_i486.dll" 2>&1)
files=$(ls -A "$pulls" | paste -sd ' ')
[ "$so" = "timestamp:$((newest + 1))	file:zubplugin_i486.so" ] && [ "$dll" = "timestamp:$((newest + 1))	file:zubplugin_i486.dll" ] &&
  cmp -s "$pulls/zubplugin_i486.so" "$pub/release-1.so" && [ "$cmp_dll" != "$(cat "$pulls/zubplugin_i486.dll.minisig")" ] &&
  [ "$files" = "zubplugin_i486.dll zubplugin_i486.dll.minisig zubplugin_i486.so zubplugin_i486.so.minisig" ] &&
  record_result pass "publish --pull: every module of the folder at once, under one timestamp; the releases kept beside it" ||
  record_result fail "publish --pull: every module of the folder at once, under one timestamp; the releases kept beside it" \
    "so '$so', dll '$dll', files $files: $out"
# Releases older than the clock: the pull is signed now. A module with no release before it: the
# whole pull refused, nothing signed (the .dll's release before is kept, the .so's is not).
old="$pub/pull-old"
rm -rf "$old" "$old.releases"
"$publish" -s "$E2E_KEYS/maker.key" -t "timestamp:1000	file:zubplugin_i486.so" "$pub/release-1.so" "$old" >/dev/null
"$publish" -s "$E2E_KEYS/maker.key" -t "timestamp:1100	file:zubplugin_i486.so" "$pub/release-2.so" "$old" >/dev/null
before=$(date +%s)
setsid -w "$publish" --pull -s "$E2E_KEYS/maker.key" "$old" </dev/null >/dev/null 2>&1
signed=$(minisign -VQ -p "$E2E_KEYS/maker.pub" -m "$old/zubplugin_i486.so" 2>&1 | tr '\t' '\n' | sed -n 's/^timestamp://p')
[ "${signed:-0}" -ge "$before" ] && [ "$signed" -le "$(date +%s)" ] && cmp -s "$old/zubplugin_i486.so" "$pub/release-1.so" &&
  record_result pass "publish --pull: releases older than the clock, signed now" ||
  record_result fail "publish --pull: releases older than the clock, signed now" "timestamp $signed, before $before"
"$publish" -s "$E2E_KEYS/maker.key" -t "timestamp:1200	file:zubplugin_i486.dll" "$pub/release.dll" "$old" >/dev/null
"$publish" -s "$E2E_KEYS/maker.key" -t "timestamp:1300	file:zubplugin_i486.dll" "$pub/release.dll" "$old" >/dev/null
sigs=$(cat "$old"/*.minisig)
err=$(setsid -w "$publish" --pull -s "$E2E_KEYS/maker.key" "$old" </dev/null 2>&1)
status=$?
[ $status = 1 ] && [ "$sigs" = "$(cat "$old"/*.minisig)" ] && grep -qF "publish: zubplugin_i486.so: no release before $signed is kept" <<<"$err" &&
  record_result pass "publish --pull: one module without a release before it, nothing signed" ||
  record_result fail "publish --pull: one module without a release before it, nothing signed" "status $status: $err"
