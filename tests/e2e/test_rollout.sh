# A phased rollout: a release signed with a period reaches each server at its own place in it, by the
# server's clock (ZUB_TEST_WALL_CLOCK moved here); until then the server loads its installed release,
# says when the new one comes and fetches no module. The operator's front and back, a server with
# nothing installed, the floor, a withdrawn release and mirrors.
V1=2000000000 V2=2000100000 P=259200  # V2 with a 72 h rollout
HALF=$((V2 + P / 2))                   # the turn of the place 500000
unset ZUB_ROLLOUT

# Sets KEY=VALUE in the state of ROOT's main module (added when missing).
set_state() {  # ROOT KEY VALUE
  local file="$1/cstrike/addons/$main$sfx.state"
  if grep -q "^$2=" "$file"; then sed -i "s/^$2=.*/$2=$3/" "$file"; else echo "$2=$3" >>"$file"; fi
}
module_requests() { grep -c "\"GET /$main$sfx " "$1" 2>/dev/null; }  # ACCESS-LOG
# The one line of a server that waits until TURN, at the clock NOW.
wait_line() {  # NOW TURN
  local minutes=$((($2 - $1 + 59) / 60))
  echo "[ZUB Updater] Release $(release_text $V2) reaches this server in $((minutes / 60)) h $((minutes % 60)) min" \
    "(rollout over 72 h, at $(date -u -d "@$2" '+%Y-%m-%d %H:%M:%S') UTC); loading the installed release"
}
# ROOT's server at the clock NOW, with the settings given (VAR=VALUE).
run_at() {  # ROOT NOW [VAR=VALUE...]
  local root=$1 now=$2; shift 2
  (
    export ZUB_TEST_WALL_CLOCK="$now"
    for setting in "$@"; do export "${setting?}"; done
    run_sim "$platform" "$root"
  )
}
# Runs ROOT's server at the clock NOW (the rest: environment, as ZUB_ROLLOUT=back) and checks that it
# waits: its line, the installed release loaded, no module asked for, the state kept.
expect_waits() {  # NAME ROOT NOW TURN [VAR=VALUE...]
  local name=$1 root=$2 now=$3 turn=$4 log=$5; shift 5
  : >"$log"
  local out; out=$(run_at "$root" "$now" "$@")
  expect_lines "$name: waits, loading the installed release" "$out" "$(wait_line "$now" "$turn")" \
    "ZUB main plugin 1.0 loaded" --absent "ZUB main plugin 2.0 loaded" "[ZUB Updater] Loading the module installed before"
  expect_count "$name: one line of the updater" "$out" "[ZUB Updater]" 1
  [ "$(module_requests "$log")" = 0 ] && record_result pass "$name: no module fetched" ||
    record_result fail "$name: no module fetched" "$(module_requests "$log") module requests"
  [ "$(state_value "$root" rollout_waiting "$main$sfx")" = $V2 ] && [ "$(state_value "$root" floor "$main$sfx")" = $V1 ] &&
    record_result pass "$name: the state names the release it waits for, the floor unchanged" ||
    record_result fail "$name: the state names the release it waits for, the floor unchanged"
}
expect_takes() {  # NAME ROOT NOW [VAR=VALUE...]
  local name=$1 root=$2 now=$3; shift 3
  local out; out=$(run_at "$root" "$now" "$@")
  expect_lines "$name: installs the new release" "$out" "ZUB main plugin 2.0 loaded" \
    --absent "ZUB main plugin 1.0 loaded"
  expect_count "$name: nothing said of the rollout" "$out" "reaches this server" 0
  [ "$(state_value "$root" installed_timestamp "$main$sfx")" = $V2 ] &&
    [ -z "$(state_value "$root" rollout_waiting "$main$sfx")" ] &&
    record_result pass "$name: installed, waiting for nothing" ||
    record_result fail "$name: installed, waiting for nothing"
}

for platform in $PLATFORMS; do
  target_names "$platform"
  open_update_server "$platform" rollout
  log="$nginx_run/access.log"
  v2="$(dist_dir "$platform")/sample/v2/$main$sfx"
  # Every case starts from a server that runs release 1 with the place 500000 (the tests' places are
  # set; the spread of drawn ones is the unit tests').
  publish_release "$platform" "$docroot" $V1
  base=$(make_update_root "$platform" base)
  ZUB_TEST_WALL_CLOCK=$V2 run_sim "$platform" "$base" >/dev/null
  drawn=$(state_value "$base" rollout_place "$main$sfx")
  [[ $drawn =~ ^[0-9]{1,6}$ ]] && record_result pass "$platform: the first install draws a place and keeps it" ||
    record_result fail "$platform: the first install draws a place and keeps it" "rollout_place=$drawn"
  set_state "$base" rollout_place 500000
  copy_of() { local root; root=$(make_update_root "$platform" "$1"); cp -p "$base/cstrike/addons/$main$sfx"* "$root/cstrike/addons/"; echo "$root"; }
  drawn_root=$(copy_of drawn) front=$(copy_of front) back=$(copy_of back) withdrawn=$(copy_of withdrawn)
  mirror=$(copy_of mirror) floor=$(copy_of floor)
  "$ZUB_REPO/scripts/publish" -s "$E2E_KEYS/maker.key" -t "timestamp:$V2	file:$main$sfx" --rollout 72h "$v2" "$docroot" >/dev/null

  # The drawn place: before its turn it waits (an unknown setting named, the place kept), and again
  # with the waiting state in the User-Agent; at its turn it installs.
  name="$platform: place 500000, 1 h in"
  expect_waits "$name" "$drawn_root" $((V2 + 3600)) $HALF "$log"
  out=$(ZUB_ROLLOUT=canary ZUB_TEST_WALL_CLOCK=$((V2 + 3600)) run_sim "$platform" "$drawn_root")
  expect_lines "$name: the unknown setting named" "$out" \
    "[ZUB Updater] ZUB_ROLLOUT=canary is neither front nor back: this server keeps its own place in the rollout"
  expect_waits "$platform: place 500000, a second before its turn" "$drawn_root" $((HALF - 1)) $HALF "$log"
  expect_count "$platform: a waiting start's request says what it waits for" \
    "$(grep -F "; release=$V1; state=waiting:$V2)\"" "$log")" "GET /$main$sfx.minisig" 1
  : >"$log"
  expect_takes "$platform: place 500000, at its turn" "$drawn_root" $HALF
  [ "$(module_requests "$log")" = 1 ] && grep -qF "; release=$V1; state=healthy)\"" "$log" &&
    record_result pass "$platform: at its turn: the module fetched, its start no longer waiting" ||
    record_result fail "$platform: at its turn: the module fetched, its start no longer waiting" "$(cat "$log")"
  [ "$(state_value "$drawn_root" rollout_place "$main$sfx")" = 500000 ] &&
    record_result pass "$platform: the place kept from release to release" ||
    record_result fail "$platform: the place kept from release to release"

  # The operator's setting: front takes it at once, back waits for the period's end; the stored
  # place stays as it was.
  expect_takes "$platform: ZUB_ROLLOUT=front, a minute in" "$front" $((V2 + 60)) ZUB_ROLLOUT=front
  set_state "$back" rollout_place 0
  expect_waits "$platform: ZUB_ROLLOUT=back over the place 0, a minute before the end" "$back" $((V2 + P - 60)) \
    $((V2 + P)) "$log" ZUB_ROLLOUT=back
  expect_takes "$platform: ZUB_ROLLOUT=back, at the end" "$back" $((V2 + P)) ZUB_ROLLOUT=back
  [ "$(state_value "$front" rollout_place "$main$sfx"),$(state_value "$back" rollout_place "$main$sfx")" = 500000,0 ] &&
    record_result pass "$platform: front and back keep the stored place" ||
    record_result fail "$platform: front and back keep the stored place"

  # Nothing installed: at once, at the back too.
  fresh=$(make_update_root "$platform" fresh)
  out=$(ZUB_ROLLOUT=back ZUB_TEST_WALL_CLOCK=$((V2 + 60)) run_sim "$platform" "$fresh")
  expect_lines "$platform: nothing installed: the release at once" "$out" "ZUB main plugin 2.0 loaded"
  expect_count "$platform: nothing installed: no wait" "$out" "reaches this server" 0

  # Withdrawn here (it crashed this server before): never taken at its turn, its module never asked for.
  set_state "$withdrawn" withdrawn $V2
  : >"$log"
  out=$(ZUB_TEST_WALL_CLOCK=$((V2 + P)) run_sim "$platform" "$withdrawn")
  expect_lines "$platform: withdrawn: refused at its turn" "$out" \
    "[ZUB Updater] Module refused: withdrawn after it failed its first starts" "ZUB main plugin 1.0 loaded" \
    --absent "ZUB main plugin 2.0 loaded"
  expect_count "$platform: withdrawn: no wait line" "$out" "reaches this server" 0
  [ "$(module_requests "$log")" = 0 ] && record_result pass "$platform: withdrawn: no module fetched" ||
    record_result fail "$platform: withdrawn: no module fetched"

  # The release waited for taken off the host, the installed one served again: nothing waits any more.
  expect_waits "$platform: waiting, before the host serves the installed release again" "$floor" $((HALF - 60)) \
    $HALF "$log"
  cp "$base/cstrike/addons/$main$sfx" "$base/cstrike/addons/$main$sfx.minisig" "$docroot/"
  : >"$log"
  out=$(ZUB_TEST_WALL_CLOCK=$((HALF - 30)) run_sim "$platform" "$floor")
  ZUB_TEST_WALL_CLOCK=$((HALF - 20)) run_sim "$platform" "$floor" >/dev/null
  expect_count "$platform: the installed release served again: nothing said" "$out" "[ZUB Updater]" 0
  [ -z "$(state_value "$floor" rollout_waiting "$main$sfx")" ] &&
    [ "$(grep -c "; release=$V1; state=healthy)\"" "$log")" = 1 ] &&
    [ "$(grep -c "state=waiting:$V2)\"" "$log")" = 1 ] &&
    record_result pass "$platform: the installed release served again: waiting for nothing, its next start healthy" ||
    record_result fail "$platform: the installed release served again: waiting for nothing, its next start healthy" \
      "$(cat "$log")"

  # The floor: a rollout release older than the installed one is refused as any older one, never
  # waited for; the floor stays.
  "$ZUB_REPO/scripts/publish" -s "$E2E_KEYS/maker.key" -t "timestamp:$((V1 - 100))	file:$main$sfx" --rollout 72h \
    "$v2" "$docroot" >/dev/null
  out=$(ZUB_TEST_WALL_CLOCK=$((V2 + P)) run_sim "$platform" "$floor")
  expect_lines "$platform: below the floor: refused" "$out" \
    "[ZUB Updater] Module refused: older than the installed module" "ZUB main plugin 1.0 loaded"
  expect_count "$platform: below the floor: no wait line" "$out" "reaches this server" 0
  [ "$(state_value "$floor" floor "$main$sfx")" = $V1 ] && record_result pass "$platform: below the floor: the floor kept" ||
    record_result fail "$platform: below the floor: the floor kept"
  stop_update_nginx "$nginx_run"

  # Mirrors: the first one down, the second serves the rollout release: the server waits on its word,
  # then takes it from it at its turn.
  mirrors="$ZUB_RUN/rollout-mirror-$platform" mrun="$ZUB_RUN/nginx-rollout-mirror-$platform"
  mkdir -p "$mirrors" "$mrun"
  "$ZUB_REPO/scripts/publish" -s "$E2E_KEYS/maker.key" -t "timestamp:$V2	file:$main$sfx" --rollout 72h "$v2" \
    "$mirrors" >/dev/null
  printf '    keepalive_timeout 0;\n    default_type application/octet-stream;\n    server { listen 127.0.0.5:80; root %s; }\n' \
    "$mirrors" | run_nginx "$mrun"
  cp "$(dist_dir "$platform")/tests/mirrors/zubplugin$sfx" "$mirror/cstrike/addons/"
  expect_waits "$platform: mirrors, before its turn" "$mirror" $((HALF - 3600)) $HALF "$mrun/access.log"
  expect_takes "$platform: mirrors, at its turn" "$mirror" $HALF
  stop_update_nginx "$mrun"
done
