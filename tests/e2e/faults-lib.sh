# The fault matrix: the simulated server loads the test build of the updater while the update server
# misbehaves (tools/faultserver/faultserver.py) or the game root does; each case on each platform is
# checked for time, crash, the earlier module, leftovers and the console. Sourced, after
# scripts/lib.sh and tests/e2e/lib.sh, by scripts/faults and tests/e2e/test_faults.sh; expects
# ZUB_RUN and to run in a private network and mount namespace of its own.
#
# Each worker runs its share of the cases in a network and mount namespace of its own, with its own
# update server on 127.0.0.1:80, its own hosts file and, for Wine, its own wineserver on an overlay of
# the Wine prefix (Wine creates sockets and opens files in the wineserver, so it must share the
# worker's namespaces).

# ZUB_FAULTS_DIST (absolute) runs the matrix on another build's dist directory, e.g. one made with
# ZUB_BUILD_DIR=build/x ZUB_DIST_DIR=dist/x scripts/build.
if [ -n "${ZUB_FAULTS_DIST:-}" ]; then dist_dir() { echo "$ZUB_FAULTS_DIST/$1"; }; fi

FAULTS_BUDGET_MS=6000   # ZUB_UPDATE_TIME_BUDGET_MS of the test build
FAULTS_MARGIN_S=3       # start-up of the simulated server (Wine) on top of the budget
FAULTS_LOAD_MARGIN_MS=100  # for the updater's Load alone, when the simulated server times it
FAULTS_CAP=4194304      # ZUB_UPDATE_MAX_BYTES of the test build
FAULTS_SERVER="$ZUB_REPO/tools/faultserver/faultserver.py"
FAULTS_EARLIER="[ZUB Updater] Loading the module installed before"
FAULTS_MAIN_LOADED="ZUB main plugin 1.0 loaded"

# The cases. server: a faultserver case (faultserver.py --list; black-hole: connect is never answered;
# dns-black-hole: a name server that never answers; dns-answers: one that names the update server), or
# "none" (nothing listens: connection refused).
# build: the updater under test, "http" (dist/TARGET/tests/: http://updates.zub.test) or "https"
# (dist/TARGET/tests/https/: https://updates.zub.test, the fault server on port 443).
# setup: what is done to the game root or the names (- for nothing; no-name takes updates.zub.test
# out of the hosts file; slow-dns gives the resolver time-outs far beyond the budget (30 s, 3 tries),
# no-name-slow-dns both; no-addons, read-only, disk-full: cstrike/addons missing, read-only, full
# before the module fits; sig-full: full once the module is written). before: "installed" (a good,
# older module is in cstrike/addons) or "nothing". console: the one line the updater must print
# ({main} is the main module name, {sfx} the module suffix), or "updated" when the served module must
# be installed and loaded without a word. An installed module must then be announced by "$FAULTS_EARLIER" and loaded.
faults_cases() {
  local timed_out="[ZUB Updater] Module refused: timed out (the update may take $FAULTS_BUDGET_MS ms)"
  cat <<TABLE
good module (control)        | good                   | http  | -         | installed | updated
trickle of 1 byte a second   | trickle                | http  | -         | installed | $timed_out
stall after the head         | stall-after-head       | http  | -         | installed | $timed_out
stall before any byte        | stall-before-head      | http  | -         | installed | $timed_out
stall before any byte        | stall-before-head      | http  | -         | nothing   | $timed_out
close inside the head        | close-in-head          | http  | -         | installed | [ZUB Updater] Module refused: the update server's answer is not HTTP
close in body, with length   | close-in-body-length   | http  | -         | installed | Failed to receive the whole body
close in body, with length   | close-in-body-length   | http  | -         | nothing   | Failed to receive the whole body
close in body, no length     | close-in-body-nolength | http  | -         | installed | [ZUB Updater] Module refused: does not match its signature
reset inside the body        | reset-in-body          | http  | -         | installed | Failed to receive
endless body                 | endless-body           | http  | -         | installed | [ZUB Updater] Module refused: too large (more than $FAULTS_CAP bytes)
Content-Length of 2000000000 | huge-length            | http  | -         | installed | [ZUB Updater] Module refused: too large (more than $FAULTS_CAP bytes)
1 MiB head that never ends   | endless-head           | http  | -         | installed | Failed to receive: response head too large
redirect loop                | redirect-loop          | http  | -         | installed | Failed to follow redirects: too many
11 redirects                 | redirects-11           | http  | -         | installed | Failed to follow redirects: too many
10 redirects                 | redirects-10           | http  | -         | installed | updated
relative redirect chain      | redirects-relative     | http  | -         | installed | updated
over-long Location           | location-too-long      | http  | -         | installed | Failed to build request: too long or malformed
Location holding a CR        | location-cr            | http  | -         | installed | [ZUB Updater] Module refused: the update server answered HTTP 302 instead of the module
Location holding a bare LF   | location-lf            | http  | -         | installed | [ZUB Updater] Module refused: the update server answered HTTP 302 instead of the module
garbage instead of a head    | garbage-head           | http  | -         | installed | [ZUB Updater] Module refused: the update server's answer is not HTTP
1 MiB signature file         | signature-1mib         | http  | -         | installed | [ZUB Updater] Module refused: signature file too large
HTML page instead of module  | html-instead-of-module | http  | -         | installed | [ZUB Updater] Module refused: does not match its signature
HTML page instead of module  | html-instead-of-module | http  | -         | nothing   | [ZUB Updater] Module refused: does not match its signature
truncated signature          | signature-truncated    | http  | -         | installed | [ZUB Updater] Module refused: malformed signature
stall on the signature       | signature-stall        | http  | -         | installed | $timed_out
server down (refused)        | none                   | http  | -         | installed | Failed to connect
server down (refused)        | none                   | http  | -         | nothing   | Failed to connect
black hole (no SYN answer)   | black-hole             | http  | -         | installed | $timed_out
name does not resolve        | good                   | http  | no-name   | installed | Failed to lookup host
name does not resolve        | good                   | http  | no-name   | nothing   | Failed to lookup host
name server never answers    | dns-black-hole         | http  | no-name   | installed | Failed to lookup host
silent server, 30 s tries   | dns-black-hole         | http  | no-name-slow-dns | installed | $timed_out
name in hosts, silent server | dns-black-hole         | http  | slow-dns  | installed | updated
name from the name server    | dns-answers            | http  | no-name   | installed | updated
missing cstrike/addons       | good                   | http  | no-addons | nothing   | Failed to open output file: cstrike/addons/{main}{sfx}
read-only cstrike/addons     | good                   | http  | read-only | installed | Failed to open output file: cstrike/addons/{main}{sfx}
disk fills up in download    | good                   | http  | disk-full | installed | Failed to write output file
disk fills up in download    | good                   | http  | disk-full | nothing   | Failed to write output file
disk full at the signature   | good                   | http  | sig-full  | installed | Failed to write output file
TLS: stall after ClientHello | tls-stall-after-hello  | https | -         | installed | $timed_out
TLS: stall in ServerHello    | tls-half-server-hello  | https | -         | installed | $timed_out
TLS: garbage for ClientHello | tls-garbage            | https | -         | installed | Failed to connect securely: TLS handshake failed
TABLE
}

FAULTS_RESOLVER_OPTIONS="timeout:1 attempts:1"
# The options line of this worker's resolv.conf, rewritten in place (it is bound over /etc/resolv.conf).
faults_resolver_options() {  # OPTIONS
  printf 'nameserver 127.0.0.1\noptions %s\n' "$1" >"$ZUB_RESOLV_FILE.new"
  cat "$ZUB_RESOLV_FILE.new" >"$ZUB_RESOLV_FILE"
}

faults_trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; printf '%s' "${s%"${s##*[![:space:]]}"}"; }

# The modules and signatures of PLATFORM under DIR: served/ (the sample, signed now), earlier/ (the
# sample with a trailer, signed with an older time stamp: what an earlier run installed) and big/
# (the sample padded to 1 MiB, signed now: more than the full disk takes).
faults_prepare_platform() {  # PLATFORM DIR
  local platform=$1 dir=$2 sfx main LOAD_LINE key="$E2E_KEYS/maker.key"
  target_names "$platform"
  mkdir -p "$dir/served" "$dir/earlier" "$dir/big" "$dir/stage"
  "$ZUB_REPO/scripts/publish" -s "$key" "$(sample_module "$platform")" "$dir/served" >/dev/null
  cp "$(sample_module "$platform")" "$dir/stage/earlier$sfx"
  printf 'installed by an earlier run\n' >>"$dir/stage/earlier$sfx"
  "$ZUB_REPO/scripts/publish" -s "$key" -t "timestamp:1500000000	file:$main$sfx" \
    "$dir/stage/earlier$sfx" "$dir/earlier" >/dev/null
  write_pair_state "$dir/earlier/$main$sfx.minisig" 1500000000 "$dir/earlier/$main$sfx.state"
  cp "$(sample_module "$platform")" "$dir/stage/big$sfx"
  truncate -s 1M "$dir/stage/big$sfx"
  "$ZUB_REPO/scripts/publish" -s "$key" "$dir/stage/big$sfx" "$dir/big" >/dev/null
}

# ---- One case on one platform (in a worker) ----

faults_start_server() {  # CASE ROOT RUNDIR PORT: starts the fault server, sets faults_server_pid
  local ready="$3/ready"
  rm -f "$ready"
  /usr/bin/python3 "$FAULTS_SERVER" --case "$1" --root "$2" --port "$4" --ready "$ready" --log "$3/requests.log" \
    >>"$3/server.log" 2>&1 &
  faults_server_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    [ -e "$ready" ] && return 0
    kill -0 "$faults_server_pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}

faults_stop_server() {
  [ -n "${faults_server_pid:-}" ] || return 0
  kill "$faults_server_pid" 2>/dev/null
  wait "$faults_server_pid" 2>/dev/null
  faults_server_pid=
}

# The lines the updater printed during its Load (between the simulated server's two lines about it).
faults_updater_lines() {  # OUTPUT
  awk '/^\[sim\] loading (.*\/)?zubplugin\.(so|dll) \(callbacks/ { inside = 1; next }
       /^\[sim\] Load (.*\/)?zubplugin: / { inside = 0 }
       inside && !/^\[sim\]/' <<<"$1"
}

# How long the updater's Load took, when the simulated server says ("[sim] Load took N ms").
faults_load_ms() {  # OUTPUT
  awk '/^\[sim\] loading (.*\/)?zubplugin\.(so|dll) \(callbacks/ { inside = 1; next }
       inside && /^\[sim\] Load took [0-9.]+ ms$/ { print $4; exit }
       /^\[sim\] Load (.*\/)?zubplugin: / { inside = 0 }' <<<"$1"
}

# A case is a record: an associative array holding the fields of its row of faults_cases (name, server,
# build, setup, before, console) and where it runs (platform; result: the file of its result line;
# work: the worker's directory).
faults_read_case() {  # RECORD ROW-NUMBER: fills the array named RECORD with that row's fields
  local -n case_record=$1
  local row name server build setup before console
  row=$(faults_cases | sed -n "$2p")
  IFS='|' read -r name server build setup before console <<<"$row"
  case_record[name]=$(faults_trim "$name") case_record[server]=$(faults_trim "$server")
  case_record[build]=$(faults_trim "$build") case_record[setup]=$(faults_trim "$setup")
  case_record[before]=$(faults_trim "$before") case_record[console]=$(faults_trim "$console")
}

# Runs the case RECORD: prepares the game root and the names, runs the simulated server against the
# fault server, checks one concern at a time and tears down what it set up. Writes one line of fields
# (case, platform, before, ok|FAIL, seconds, console line, problems separated by ';', seconds of Load
# or -), separated by the unit separator (0x1f). The steps below share the run's state through these
# locals; each check adds what it finds to problems.
faults_run_case() {  # RECORD
  local -n fault=$1
  local platform=${fault[platform]} setup=${fault[setup]} server=${fault[server]} before=${fault[before]}
  local sfx main LOAD_LINE fixtures docroot updater port=80 cert_file= console run root addons args=()
  local bind_extra=$ZUB_BIND_EXTRA mounted= probe= out status seconds load_ms lines problems=()
  faults_locate_case
  faults_make_case_root
  faults_break_setup
  faults_serve_case
  faults_run_server
  faults_check_connect_hung
  faults_check_time
  faults_check_crash
  faults_check_modules
  faults_check_loads
  faults_check_requests
  faults_check_leftovers
  faults_check_progress
  faults_check_console
  faults_tear_down
  faults_write_result
}

# Where the case's parts are: the module's names, the fixtures, what is served, which updater, the
# port, the authority to trust and the console line it must print.
faults_locate_case() {
  target_names "$platform"
  fixtures="$FAULTS_DIR/fixtures-$platform"
  console=${fault[console]//\{sfx\}/$sfx}
  console=${console//\{main\}/$main}
  docroot="$fixtures/served"
  [ "$setup" = disk-full ] && docroot="$fixtures/big"
  updater="$(dist_dir "$platform")/tests/zubplugin$sfx"
  if [ "${fault[build]}" = https ]; then
    updater="$(dist_dir "$platform")/tests/https/zubplugin$sfx" port=443
    # An authority to trust at all (no chain is checked: these servers fail before any certificate).
    cert_file=$FAULTS_DIR/ca.pem
  fi
  run=$(mktemp -d "${fault[work]}/case.XXXXXX")
}

# The game root with the updater (beside cstrike/, for no-addons) and the earlier module if any.
faults_make_case_root() {
  if [ "$setup" = no-addons ]; then
    root=$(mktemp -d "$ZUB_RUN/game-noaddons.XXXXXX")
    mkdir -p "$root/cstrike" "$root/updater"
    cp "$updater" "$root/updater/"
    args=(../updater/zubplugin)
  else
    root=$(make_update_root "$platform" fault)
    [ "${fault[build]}" = http ] || cp "$updater" "$root/cstrike/addons/"
  fi
  addons="$root/cstrike/addons"
  if [ "$before" = installed ]; then
    cp "$fixtures/earlier/$main$sfx" "$fixtures/earlier/$main$sfx.minisig" \
      "$fixtures/earlier/$main$sfx.state" "$addons/"
  fi
}

# What the setup breaks: cstrike/addons read-only or full, the name gone, the resolver slow.
faults_break_setup() {
  case "$setup" in
    read-only)
      # chmod does not stop root; a read-only bind mount does, and so does its bind into the chroot.
      mount --bind "$addons" "$addons" && mount -o remount,bind,ro "$addons" && mounted=1
      bind_extra="$ZUB_BIND_EXTRA $addons" ;;
    disk-full | sig-full) faults_fill_addons ;;
    no-name | no-name-slow-dns) hide_host updates.zub.test ;;
  esac
  [[ "$setup" == *slow-dns ]] && faults_resolver_options "timeout:30 attempts:3"
  case "$setup" in read-only | disk-full | sig-full) [ -n "$mounted" ] || problems+=("could not mount for $setup") ;; esac
}

# A small file system over cstrike/addons holding what was there, filled up but for 256 KiB (the
# module does not fit), or but for the module's pages (its signature does not fit).
faults_fill_addons() {
  local keep="$run/addons-content" free=$((256 * 1024)) page=4096 size
  [ "$setup" = sig-full ] && free=$((($(stat -c %s "$docroot/$main$sfx") + page - 1) / page * page))
  cp -a "$addons" "$keep"
  mount -t tmpfs -o size=8m fault-disk "$addons" && mounted=1
  cp -a "$keep/." "$addons/"
  dd if=/dev/zero of="$addons/filler" bs=64k status=none 2>/dev/null
  size=$(stat -c %s "$addons/filler")
  truncate -s $((((size + page - 1) / page * page) - free)) "$addons/filler"
  bind_extra="$ZUB_BIND_EXTRA $addons"
}

# The fault server of the case, and for the black hole a look at the sockets 2 s in.
faults_serve_case() {
  faults_server_pid=
  if [ "$server" != none ]; then
    faults_start_server "$server" "$docroot" "$run" "$port" || problems+=("the fault server did not start")
  fi
  if [ "$server" = black-hole ]; then
    (sleep 2; ss -tanH state syn-sent dst 127.0.0.1:80 >"$run/syn-sent") &
    probe=$!
  fi
}

# The simulated server's run, timed; its console kept for the checks and in console/.
faults_run_server() {
  # A simulated server that can time Load itself does so (--time-load).
  [ -e "$FAULTS_DIR/time-load-$platform" ] && args=(--time-load "${args[@]}")
  # c-ares on Windows has no resolv.conf: it reads the same options from RES_OPTIONS.
  local res_options= started ended
  [ "$(target_os "$platform")" = windows ] && res_options=$(sed -n 's/^options //p' "$ZUB_RESOLV_FILE")
  started=$EPOCHREALTIME
  out=$(SSL_CERT_FILE=$cert_file ZUB_BIND_EXTRA=$bind_extra RES_OPTIONS=$res_options run_sim "$platform" "$root" "${args[@]}")
  status=$?
  ended=$EPOCHREALTIME
  faults_stop_server
  [ -z "$probe" ] || wait "$probe"
  mkdir -p "$FAULTS_DIR/console"
  printf '%s\n' "$out" >"$FAULTS_DIR/console/${fault[result]##*/}.txt"
  seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }')
}

# The black hole must hold connect() itself: 2 s in, the plugin's socket is still in SYN-SENT.
faults_check_connect_hung() {
  [ -z "$probe" ] || [ -s "$run/syn-sent" ] || problems+=("connect did not hang: no SYN-SENT socket 2 s into the run")
}

# Time: the whole run, Wine's start-up included, and the updater's Load itself when it is timed.
faults_check_time() {
  awk -v s="$seconds" -v limit=$((FAULTS_BUDGET_MS / 1000 + FAULTS_MARGIN_S)) 'BEGIN { exit !(s > limit) }' &&
    problems+=("took ${seconds}s, more than the budget and ${FAULTS_MARGIN_S}s")
  load_ms=$(faults_load_ms "$out")
  if [ -n "$load_ms" ]; then
    awk -v ms="$load_ms" -v limit=$((FAULTS_BUDGET_MS + FAULTS_LOAD_MARGIN_MS)) 'BEGIN { exit !(ms > limit) }' &&
      problems+=("Load took $load_ms ms, more than the budget and $FAULTS_LOAD_MARGIN_MS ms")
    load_ms=$(awk -v ms="$load_ms" 'BEGIN { printf "%.2f", ms / 1000 }')
  else
    load_ms=-
  fi
}

faults_check_crash() {
  [ "$status" = 0 ] || problems+=("exit status $status")
  grep -qxF "[sim] exit: all plugins loaded" <<<"$out" || problems+=("no '[sim] exit: all plugins loaded'")
  grep -qF "[sim] FATAL" <<<"$out" && problems+=("$(grep -m1 -F '[sim] FATAL' <<<"$out")")
}

# The served pair installed for an update, else the earlier pair untouched, or no module at all.
faults_check_modules() {
  local module="$addons/$main$sfx"
  if [ "$console" = updated ]; then
    cmp -s "$module" "$docroot/$main$sfx" || problems+=("the served module is not installed")
    cmp -s "$module.minisig" "$docroot/$main$sfx.minisig" || problems+=("the served signature is not installed")
  elif [ "$before" = installed ]; then
    cmp -s "$module" "$fixtures/earlier/$main$sfx" || problems+=("the earlier module changed or is gone")
    cmp -s "$module.minisig" "$fixtures/earlier/$main$sfx.minisig" ||
      problems+=("the earlier signature changed or is gone")
  else
    [ ! -e "$module" ] || problems+=("a module was left in cstrike/addons")
  fi
}

# One load command and the main plugin loaded when there is a module to load, else none.
faults_check_loads() {
  local loads; loads=$(grep -cxF "$LOAD_LINE" <<<"$out")
  if [ "$console" = updated ] || [ "$before" = installed ]; then
    [ "$loads" = 1 ] || problems+=("$loads load commands, wanted 1")
    grep -qxF "$FAULTS_MAIN_LOADED" <<<"$out" || problems+=("main plugin not loaded")
  else
    [ "$loads" = 0 ] || problems+=("$loads load commands, wanted none")
  fi
}

# The case reached the server it meant to test, or, when it fails before, no server at all.
faults_check_requests() {
  local requests=0 unreached=$setup
  [ -e "$run/requests.log" ] && requests=$(grep -c ' request ' "$run/requests.log")
  [ "$server" = dns-answers ] && unreached=-  # the name server names it
  case "$unreached" in
    no-name | no-name-slow-dns | no-addons | read-only) [ "$requests" = 0 ] || problems+=("the update server got $requests requests") ;;
    *) [ "$server" = none ] || [ "$server" = black-hole ] || [ "$requests" -gt 0 ] ||
         problems+=("the update server got no request") ;;
  esac
}

faults_check_leftovers() {
  local left; left=$(find "$root/cstrike" -name '*.download' -o -name '*.tmp-*' 2>/dev/null)
  [ -z "$left" ] || problems+=("left behind: ${left//$root\//}")
}

# A slow update says what it waits for; those lines are checked apart from the outcome's. A connect
# or a name lookup that holds the whole budget prints none: neither wait is cut into slices.
FAULTS_PROGRESS="[ZUB Updater] Still updating after "
faults_check_progress() {
  case "$console" in
    *"Module refused: timed out"*)
      [ "$server" = black-hole ] || [ "$server" = dns-black-hole ] || grep -qF "$FAULTS_PROGRESS" <<<"$out" ||
        problems+=("no line said what the update was waiting for") ;;
  esac
}

# The console: exactly the outcome line, and the announcement of the earlier module.
faults_check_console() {
  local wanted=() wanted_text
  lines=$(faults_updater_lines "$out" | grep -vF "$FAULTS_PROGRESS")
  if [ "$console" != updated ]; then
    wanted=("$console")
    [ "$before" = installed ] && wanted+=("$FAULTS_EARLIER")
  fi
  wanted_text=$(printf '%s\n' "${wanted[@]}")
  [ "$lines" = "$wanted_text" ] ||
    problems+=("console: $(paste -sd'|' <<<"$lines"), wanted: $(paste -sd'|' <<<"$wanted_text")")
}

# Undoes the setup: the mount, the hosts file, the resolver's options.
faults_tear_down() {
  if [ -n "$mounted" ]; then umount "$addons" || problems+=("could not unmount $addons"); fi
  case "$setup" in no-name | no-name-slow-dns) restore_hosts ;; esac
  [[ "$setup" == *slow-dns ]] && faults_resolver_options "$FAULTS_RESOLVER_OPTIONS"
}

faults_write_result() {
  local shown outcome=ok
  shown=$(head -n 1 <<<"$lines")
  [ -n "$shown" ] || shown="-"
  [ ${#problems[@]} -eq 0 ] || outcome=FAIL
  local IFS=';'
  printf '%s\x1f%s\x1f%s\x1f%s\x1f%s\x1f%s\x1f%s\x1f%s\n' "${fault[name]}" "$platform" "$before" "$outcome" "$seconds" \
    "$shown" "${problems[*]}" "$load_ms" >"${fault[result]}"
}

# ---- Workers: each its own network and mount namespace, taking cases from one queue ----

faults_next_job() {
  flock "$FAULTS_DIR/queue.lock" sh -c 'line=$(head -n 1 "$1") && [ -n "$line" ] && sed -i 1d "$1" &&
    printf "%s\n" "$line"' sh "$FAULTS_DIR/queue"
}

# Wine of this worker: a copy-on-write overlay of the prefix of that width, so its wineserver is its
# own and runs in this worker's namespaces; started once and warmed up, so that the cases time the plugin.
faults_start_wine() {  # WORKDIR TARGET
  local bits base dir; bits=$(target_bits "$2"); base=$(wine_prefix "$bits"); dir="$1/wine$bits"
  mkdir -p "$dir/upper" "$dir/work" "$dir/prefix"
  mount -t overlay faults-wine -o "lowerdir=$base,upperdir=$dir/upper,workdir=$dir/work" "$dir/prefix" || return 1
  if [ "$bits" = 64 ]; then export WINEPREFIX64="$dir/prefix"; else export WINEPREFIX="$dir/prefix"; fi
  wine_test_hosts "$dir/prefix" || return 1
  WINEPREFIX="$dir/prefix" WINEARCH=$(wine_arch "$bits") wineserver -p
  run_wine --target "$2" "$(dist_dir "$2")/simserver/srcds_sim.exe" --help >/dev/null 2>&1
  return 0
}

# Names the hosts file lacks go to a name server on this worker's loopback, for every target: one try
# of one second, so that a silent name server makes the resolver give up within the budget (the
# slow-dns cases give it far longer, and the budget ends the lookup).
faults_worker_namespace() {  # ID WORKDIR
  local arch
  printf 'nameserver 127.0.0.1\noptions %s\n' "$FAULTS_RESOLVER_OPTIONS" >"$2/resolv.conf"
  # Wine's server comes with the worker's own prefixes (faults_start_wine), in a /tmp of its own.
  setup_test_namespace --no-wine "$2" || { echo "worker $1: cannot set up its namespace"; return 1; }
  for arch in i386 amd64; do
    [ -e "$(buildroot_dir $arch)/etc/resolv.conf" ] && mount --bind "$2/resolv.conf" "$(buildroot_dir $arch)/etc/resolv.conf"
  done
  private_wine_server_dir
}

# Stops the wineservers this worker started (wine32, wine64: started or failed, of faults_worker).
faults_stop_worker_wine() {
  local bits wine
  for bits in 32 64; do
    wine=wine$bits
    [ "${!wine}" = started ] || continue
    WINEPREFIX=$(wine_prefix $bits) wineserver -k 2>/dev/null
    WINEPREFIX=$(wine_prefix $bits) wineserver -w 2>/dev/null
  done
}

faults_worker() {  # ID; runs inside its own network and mount namespace
  local work="$FAULTS_DIR/worker-$1" line index platform row wine32= wine64= wine
  local -A job
  mkdir -p "$work"
  faults_worker_namespace "$1" "$work" || return 1
  while line=$(faults_next_job); do
    IFS=$'\t' read -r index platform row <<<"$line"
    wine=wine$(target_bits "$platform")
    if [ "$(target_os "$platform")" = windows ] && [ -z "${!wine}" ]; then
      printf -v "$wine" started
      faults_start_wine "$work" "$platform" || printf -v "$wine" failed
    fi
    job=()
    faults_read_case job "$row"
    job[platform]=$platform job[result]="$FAULTS_DIR/results/$index" job[work]=$work
    if [ "$(target_os "$platform")" = windows ] && [ "${!wine}" = failed ]; then
      printf '%s\x1f%s\x1f%s\x1fFAIL\x1f-\x1f-\x1fno Wine prefix overlay in worker %s\x1f-\n' "${job[name]}" "$platform" \
        "${job[before]}" "$1" >"${job[result]}"
      continue
    fi
    faults_run_case job
  done
  faults_stop_worker_wine
  return 0
}

# ---- The matrix: fixtures, the queue of cases, the workers, the results ----

# The fixtures of every platform, whether its simulated server can time Load, and the authority the
# https build trusts (it refuses before its ClientHello when it trusts none at all).
faults_prepare_matrix() {
  local platform usage
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=ZUB fault matrix" -days 2 \
    -keyout "$FAULTS_DIR/ca.key" -out "$FAULTS_DIR/ca.pem" 2>/dev/null
  for platform in $PLATFORMS; do
    faults_prepare_platform "$platform" "$FAULTS_DIR/fixtures-$platform"
    # Its usage tells whether the simulated server can time Load (and, for Wine, makes the prefix).
    usage=$(run_sim "$platform" "$FAULTS_DIR" --help)
    grep -q -- --time-load <<<"$usage" && touch "$FAULTS_DIR/time-load-$platform"
  done
  if [[ " $PLATFORMS " == *" windows-"* ]]; then
    # No wineserver of the shared prefixes writes to them while the workers lay them under theirs.
    local bits
    for bits in 32 64; do
      WINEPREFIX=$(wine_prefix $bits) wineserver -k 2>/dev/null
      WINEPREFIX=$(wine_prefix $bits) wineserver -w 2>/dev/null
    done
  fi
}

# The queue of jobs (index, platform, row) of the cases PATTERN selects: the slow (timed-out) cases
# first, so that they overlap with the rest; $FAULTS_DIR/jobs holds them in order. Prints their number.
faults_queue_cases() {  # [PATTERN]
  local pattern=$1 platform n=0 index=0 rows queue
  local -A listed
  rows=$(faults_cases | wc -l)
  : >"$FAULTS_DIR/queue.slow"; : >"$FAULTS_DIR/queue.fast"
  for ((n = 1; n <= rows; n++)); do
    listed=()
    faults_read_case listed "$n"
    [ -z "$pattern" ] || [[ "${listed[name]}" == *"$pattern"* ]] || [[ "${listed[server]}" == *"$pattern"* ]] || continue
    queue="$FAULTS_DIR/queue.fast"
    [[ "${listed[console]}" == *"timed out"* ]] && queue="$FAULTS_DIR/queue.slow"
    for platform in $PLATFORMS; do
      index=$((index + 1))
      printf '%03d\t%s\t%s\n' "$index" "$platform" "$n" >>"$queue"
    done
  done
  cat "$FAULTS_DIR/queue.slow" "$FAULTS_DIR/queue.fast" >"$FAULTS_DIR/queue"
  sort "$FAULTS_DIR/queue" >"$FAULTS_DIR/jobs"
  echo "$index"
}

# Runs every case whose name or server case contains PATTERN (all without one) on every platform of
# $PLATFORMS, ZUB_FAULT_JOBS workers at a time (default 8); results in $FAULTS_DIR/results.
faults_run_matrix() {  # [PATTERN]
  local jobs workers=${ZUB_FAULT_JOBS:-8} i
  export FAULTS_DIR="$ZUB_RUN/faults"
  rm -rf "$FAULTS_DIR"
  mkdir -p "$FAULTS_DIR/results"
  faults_prepare_matrix
  jobs=$(faults_queue_cases "${1:-}")
  [ "$workers" -le "$jobs" ] || workers=$jobs
  for ((i = 1; i <= workers; i++)); do
    "$ZUB_REPO/scripts/in-test-namespace" bash -c '
      . "$1/scripts/lib.sh"; . "$1/tests/e2e/lib.sh"; . "$1/tests/e2e/faults-lib.sh"; faults_worker "$2"' \
      sh "$ZUB_REPO" "$i" >"$FAULTS_DIR/worker-$i.log" 2>&1 &
  done
  wait
}

# The result of job INDEX (case ROW) into the caller's name platform before outcome seconds line
# problems load; a job without a result failed.
faults_read_result() {  # INDEX ROW
  if [ -e "$FAULTS_DIR/results/$1" ]; then
    IFS=$'\x1f' read -r name platform before outcome seconds line problems load <"$FAULTS_DIR/results/$1"
  else
    local -A listed
    faults_read_case listed "$2"
    name=${listed[name]} before=${listed[before]} outcome=FAIL seconds=- line=- load=-
    problems="no result (see the worker logs)"
  fi
}

# The table of the last run; status 1 when a case failed. With -v the problems and the console of
# every failed case follow it.
faults_print_table() {  # [-v]
  local index platform row name before outcome seconds line problems load failed=()
  printf '%-28s %-8s %-9s %-7s %5s %5s  %s\n' case platform before outcome secs load "console line"
  while IFS=$'\t' read -r index platform row; do
    faults_read_result "$index" "$row"
    printf '%-28s %-8s %-9s %-7s %5s %5s  %s\n' "$name" "$platform" "$before" "$outcome" "$seconds" "${load:--}" "$line"
    [ "$outcome" = ok ] || failed+=("$index	$name ($platform, $before before): ${problems//;/; }")
  done <"$FAULTS_DIR/jobs"
  [ ${#failed[@]} -eq 0 ] && return 0
  if [ "${1:-}" = -v ]; then
    local entry
    for entry in "${failed[@]}"; do
      printf '\nFAIL %s\n' "${entry#*	}"
      sed 's/^/    | /' "$FAULTS_DIR/console/${entry%%	*}.txt" 2>/dev/null
    done
  fi
  return 1
}

# One result per case and platform for the test suite (record_result of tests/e2e/lib.sh).
faults_record_results() {
  local index platform row name before outcome seconds line problems load
  while IFS=$'\t' read -r index platform row; do
    faults_read_result "$index" "$row"
    if [ "$outcome" = ok ]; then
      record_result pass "$platform: fault matrix: $name ($before before)"
    else
      record_result fail "$platform: fault matrix: $name ($before before)" "${problems//;/; }"
    fi
  done <"$FAULTS_DIR/jobs"
}
