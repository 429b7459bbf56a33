# The update's protocol: the signature first and the module only for a new release it accepts, no
# module request for an unchanged start, and mirrors tried in order within one budget.
V1=2000000000 V2=2000000100

# nginx for the mirror build: one server for each IP:DOCROOT given (mirror1 127.0.0.4, mirror2 127.0.0.5).
start_mirror_nginx() {  # RUNDIR IP:DOCROOT...
  local run=$1 pair; shift
  : >"$run/access.log" 2>/dev/null || true
  {
    echo "    keepalive_timeout 0;"
    echo "    default_type application/octet-stream;"
    for pair in "$@"; do echo "    server { listen ${pair%%:*}:80; root ${pair#*:}; }"; done
  } | run_nginx "$run"
}

requests() { grep -c "\"GET /$main$2" "$1" 2>/dev/null; }  # ACCESS-LOG SUFFIX[.minisig]

for platform in $PLATFORMS; do
  target_names "$platform"
  open_update_server "$platform" protocol
  run=$nginx_run log="$nginx_run/access.log"

  # Fresh: the signature's request ends before the module's begins.
  publish_release "$platform" "$docroot" $V1
  root=$(make_update_root "$platform" protocol)
  : >"$log"
  out=$(run_sim "$platform" "$root")
  expect_lines "$platform: fresh install loads" "$out" "ZUB main plugin 1.0 loaded"
  order=$(grep -o "GET /$main$sfx[.a-z]*" "$log" | tr '\n' ' ')
  [ "$order" = "GET /$main$sfx.minisig GET /$main$sfx " ] \
    && record_result pass "$platform: the signature is fetched first, then the module" \
    || record_result fail "$platform: the signature is fetched first, then the module" "$order"

  # Unchanged: one request, for the signature; the installed module loads, nothing is said.
  : >"$log"
  out=$(run_sim "$platform" "$root")
  expect_lines "$platform: unchanged start loads the installed module" "$out" "ZUB main plugin 1.0 loaded"
  expect_count "$platform: unchanged start: one load command" "$out" "$LOAD_LINE" 1
  expect_count "$platform: unchanged start says nothing" "$out" "[ZUB Updater]" 0
  [ "$(requests "$log" "$sfx.minisig")" = 1 ] && [ "$(wc -l <"$log")" = 1 ] \
    && record_result pass "$platform: unchanged start sends the signature's request alone" \
    || record_result fail "$platform: unchanged start sends the signature's request alone" "$(cat "$log")"

  # Signatures refused on their own: no module request, the installed module loads.
  minisign -G -W -p "$ZUB_RUN/proto-stranger.pub" -s "$ZUB_RUN/proto-stranger.key" -f >/dev/null 2>&1
  while IFS='|' read -r name prepare line; do
    [ -n "$name" ] || continue
    publish_release "$platform" "$docroot" $V2
    eval "$prepare"
    : >"$log"
    out=$(run_sim "$platform" "$root")
    expect_lines "$platform: $name: refused, the installed module loads" "$out" "$line" \
      "[ZUB Updater] Loading the module installed before" "ZUB main plugin 1.0 loaded"
    [ "$(requests "$log" "$sfx ")" = 0 ] && record_result pass "$platform: $name: no module request" \
      || record_result fail "$platform: $name: no module request" "$(cat "$log")"
  done <<ROWS
older signature|publish_release "$platform" "$docroot" 1000|[ZUB Updater] Module refused: older than the installed module
unknown key|"$ZUB_REPO/scripts/publish" -s "$ZUB_RUN/proto-stranger.key" "$(sample_module "$platform")" "$docroot" >/dev/null|[ZUB Updater] Module refused: signed with an unknown key
forged trusted comment|sed -i "s/^trusted comment: timestamp:$V2/trusted comment: timestamp:$((V2 + 1))/" "$docroot/$main$sfx.minisig"|[ZUB Updater] Module refused: bad signature on the trusted comment
another file|publish_sample "$platform" "$docroot" "$E2E_KEYS/maker.key" "timestamp:$V2	file:$main.other"|[ZUB Updater] Module refused: signed for another file
ROWS

  # A new signature published before its module: refused (the old module fails it), then installed.
  v2="$(dist_dir "$platform")/sample/v2/$main$sfx"
  stage="$ZUB_RUN/proto-stage-$platform"
  mkdir -p "$stage"
  publish_release "$platform" "$docroot" $V1
  publish_release "$platform" "$stage" $V2 "$v2"
  cp "$stage/$main$sfx.minisig" "$docroot/"
  out=$(run_sim "$platform" "$root")
  expect_lines "$platform: new signature before its module: refused" "$out" \
    "[ZUB Updater] Module refused: does not match its signature" "[ZUB Updater] Loading the module installed before" \
    "ZUB main plugin 1.0 loaded"
  cp "$stage/$main$sfx" "$docroot/"
  out=$(run_sim "$platform" "$root")
  expect_lines "$platform: new signature before its module: installed once the module is there" "$out" \
    "ZUB main plugin 2.0 loaded"

  # A module changed on disk, its signature unchanged: never loaded; fetched again.
  flip_byte "$root/cstrike/addons/$main$sfx" 400
  : >"$log"
  out=$(run_sim "$platform" "$root")
  expect_lines "$platform: a module changed on disk is fetched again" "$out" "ZUB main plugin 2.0 loaded"
  [ "$(requests "$log" "$sfx ")" = 1 ] && record_result pass "$platform: a module changed on disk: module requested" \
    || record_result fail "$platform: a module changed on disk: module requested" "$(cat "$log")"
  expect_same_file "$platform: a module changed on disk is replaced" "$root/cstrike/addons/$main$sfx" "$v2"
  hide_host updates.zub.test
  flip_byte "$root/cstrike/addons/$main$sfx" 400
  out=$(run_sim "$platform" "$root")
  restore_hosts
  expect_lines "$platform: a module changed on disk with the server down is never loaded" "$out" \
    --absent "ZUB main plugin 2.0 loaded"
  stop_update_nginx "$run"

  # Mirrors: the first one down, black-holed, unresolvable (at once, or through a silent name server),
  # without the files, or serving a tampered module; the second one's release is installed within the
  # budget.
  good="$ZUB_RUN/mirror-good-$platform" bad="$ZUB_RUN/mirror-bad-$platform"
  mkdir -p "$good" "$bad"
  publish_release "$platform" "$good" $V2 "$v2"
  while IFS='|' read -r name first line; do
    [ -n "$name" ] || continue
    rm -rf "${bad:?}"/*
    faults_pid=
    case $first in
      down) start_mirror_nginx "$run" "127.0.0.5:$good" ;;
      black-hole)
        start_mirror_nginx "$run" "127.0.0.5:$good"
        /usr/bin/python3 "$ZUB_REPO/tools/faultserver/faultserver.py" --case black-hole --listen 127.0.0.4 \
          --root "$good" --ready "$run/hole-ready" >"$run/hole.log" 2>&1 &
        faults_pid=$!
        for ((i = 0; i < 100; i++)); do [ -e "$run/hole-ready" ] && break; sleep 0.05; done ;;
      unresolvable) start_mirror_nginx "$run" "127.0.0.5:$good"; hide_host mirror1.zub.test ;;
      silent-dns)
        # Not in the hosts file, and the name server takes 20 s a try: the lookup gives way at 3 s.
        start_mirror_nginx "$run" "127.0.0.5:$good"
        /usr/bin/python3 "$ZUB_REPO/tools/faultserver/faultserver.py" --case dns-black-hole --listen 127.0.0.4 \
          --root "$good" --ready "$run/dns-ready" >"$run/dns.log" 2>&1 &
        faults_pid=$!
        for ((i = 0; i < 100; i++)); do [ -e "$run/dns-ready" ] && break; sleep 0.05; done
        hide_host mirror1.zub.test
        printf 'nameserver 127.0.0.4\noptions timeout:20 attempts:1\n' >"$ZUB_RESOLV_FILE"
        export RES_OPTIONS="timeout:20 attempts:1" ;;
      empty) start_mirror_nginx "$run" "127.0.0.4:$bad" "127.0.0.5:$good" ;;
      tampered)
        cp "$good"/$main* "$bad/"
        flip_byte "$bad/$main$sfx" 400
        start_mirror_nginx "$run" "127.0.0.4:$bad" "127.0.0.5:$good" ;;
    esac
    root=$(make_update_root "$platform" "mirror-$first")
    cp "$(dist_dir "$platform")/tests/mirrors/zubplugin$sfx" "$root/cstrike/addons/"
    # The updater's Load is timed, not the process: under Wine a silent name server also holds
    # Wine's own start-up lookups.
    out=$(run_sim "$platform" "$root" --time-load)
    seconds=$(sed -nE 's/^\[sim\] Load took ([0-9.]+) ms$/\1/p' <<<"$out" | head -n 1 | awk '{ printf "%.1f", $1 / 1000 }')
    restore_hosts
    : >"$ZUB_RESOLV_FILE"
    unset RES_OPTIONS
    [ -n "$faults_pid" ] && kill "$faults_pid" 2>/dev/null
    stop_update_nginx "$run"
    expect_lines "$platform: first mirror $name: the second mirror's release is installed" "$out" "$line" \
      "ZUB main plugin 2.0 loaded"
    expect_same_file "$platform: first mirror $name: the second mirror's signature is installed" \
      "$root/cstrike/addons/$main$sfx.minisig" "$good/$main$sfx.minisig"
    [ -n "$seconds" ] && awk -v s="$seconds" 'BEGIN { exit !(s <= 6.5) }' &&
      record_result pass "$platform: first mirror $name: within the budget" \
      || record_result fail "$platform: first mirror $name: within the budget" "${seconds}s"
  done <<ROWS
down|down|Failed to connect
black-holed|black-hole|Failed to connect
unresolvable|unresolvable|Failed to lookup host
unresolvable through a silent name server|silent-dns|Failed to lookup host
without the files|empty|[ZUB Updater] Module refused: no signature
serving a tampered module|tampered|[ZUB Updater] Module refused: does not match its signature
ROWS
done
