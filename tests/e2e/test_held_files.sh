# Each of the updater's own files held by another program during an install and during a rollback,
# as scanners and backup tools hold files: on Windows open with a chosen sharing (the suite's
# file_holder), on Linux made immutable (a file that cannot be renamed or replaced); the install
# lock taken by another process after a cut install. Every start loads a verified pair, the previous
# pair stays whole, nothing is installed over a recorded rollback, one line names the file in the
# way, and the next start finishes what was left.
V1=2000000000 V2=2000000100 V3=2000000200
IN_THE_WAY="is in use by another program or cannot be changed"

# hold_file PLATFORM ROOT MODE FILE: FILE (relative to ROOT) held until release_file.
hold_file() {
  local platform=$1 root=$2 mode=$3 file=$4
  HOLD_ROOT=$root HOLD_FILE=$file HOLD_MODE=$mode HOLD_PID=
  rm -f "$root/hold.ready" "$root/hold.stop"
  if [ "$mode" = immutable ]; then chattr +i "$root/$file"; return; fi
  local holder; holder="$(dist_dir "$platform")/tests/file_holder$([ "$(target_os "$platform")" = windows ] && echo .exe)"
  (cd "$root" && run_target "$platform" "$holder" "$mode" "$file" hold.ready hold.stop) &
  HOLD_PID=$!
  for ((i = 0; i < 1000; i++)); do
    [ -e "$root/hold.ready" ] && return 0
    kill -0 "$HOLD_PID" 2>/dev/null || break
    sleep 0.02
  done
  record_result fail "$platform: the holder holds $file ($mode)"
}
release_file() {
  if [ "$HOLD_MODE" = immutable ]; then chattr -i "$HOLD_ROOT/$HOLD_FILE"; return; fi
  touch "$HOLD_ROOT/hold.stop"
  wait "$HOLD_PID"
  rm -f "$HOLD_ROOT/hold.ready" "$HOLD_ROOT/hold.stop"
}

signed_release() { sed -n 's/^trusted comment: timestamp:\([0-9]*\).*/\1/p' "$1" 2>/dev/null; }  # SIGNATURE

# The pair at MODULE and MODULE's SIGNATURE is release WANT (a timestamp), its module that release's build.
expect_pair() {  # NAME MODULE SIGNATURE WANT
  local got; got=$(signed_release "$3")
  if [ "$got" = "$4" ] && cmp -s "$2" "${BUILD_OF[$4]}"; then record_result pass "$1"
  else record_result fail "$1" "signature of ${got:-nothing}, wanted $4$(cmp -s "$2" "${BUILD_OF[$4]}" || echo ', module differs')"; fi
}

expect_finished() {  # NAME ROOT INSTALLED PREVIOUS OUTPUT LOADED
  local name=$1 root=$2 addons="$2/cstrike/addons"
  expect_lines "$name: $6 loads" "$5" "ZUB main plugin $6 loaded"
  expect_pair "$name: installed" "$addons/$main$sfx" "$addons/$main$sfx.minisig" "$3"
  expect_pair "$name: previous" "$addons/$main$sfx.previous" "$addons/$main$sfx.minisig.previous" "$4"
  [ "$(state_value "$root" pending "$main$sfx")" = none ] && record_result pass "$name: nothing left under way" \
    || record_result fail "$name: nothing left under way" "pending=$(state_value "$root" pending "$main$sfx")"
  expect_no_downloads_left "$name: no temporary file" "$root"
}

# A start with a file held: what it loads (LOADS a version, or none: NOTHING, the check's name, says
# what must not happen), and when LINE is yes, the one line that names the held file at PATH.
expect_held_start() {  # NAME OUTPUT LOADS LINE PATH NOTHING
  if [ "$3" = none ]; then
    expect_lines "$1: $6" "$2" --absent "[sim] ServerCommand: plugin_load addons/$main"
  else
    expect_lines "$1: $3 loads" "$2" "ZUB main plugin $3 loaded"
  fi
  [ "$4" = yes ] && expect_count "$1: one line names the file" "$2" "[ZUB Updater] $5 $IN_THE_WAY" 1
  return 0
}

for platform in $PLATFORMS; do
  target_names "$platform"
  samples="$(dist_dir "$platform")/sample"
  declare -A BUILD_OF=([$V1]="$samples/$main$sfx" [$V2]="$samples/v2/$main$sfx" [$V3]="$samples/v3/$main$sfx")
  open_update_server "$platform" held
  if [ "$(target_os "$platform")" = windows ]; then
    held_modes="share-read share-none share-all"
  else
    held_modes=immutable
  fi

  # An install of release 3 over release 2 (release 1 the previous pair) with one file held. While
  # held: what loads, and whether the line names the file ("-": either way). After: release 3 with
  # release 2 before it (release 1 where the held file kept release 2 from being proven).
  #   FILE MODE LOADS LINE PREVIOUS-AFTER
  while read -r file mode loads line after; do
    [ -z "$file" ] && continue
    case " $held_modes " in *" $mode "*) ;; *) [ "$mode" = lock ] || continue ;; esac
    name="$platform: install, $file held ($mode)"
    root=$(make_update_root "$platform" "held-install")
    publish_release "$platform" "$docroot" $V1 "${BUILD_OF[$V1]}"
    run_sim "$platform" "$root" >/dev/null
    publish_release "$platform" "$docroot" $V2 "${BUILD_OF[$V2]}"
    # For the trial mark: a start of release 2 that died, its mark left to be held.
    if [ "$file" = trial ]; then run_sim "$platform" "$root" --crash-after-ms 100 >/dev/null 2>&1
    else run_sim "$platform" "$root" >/dev/null; fi
    publish_release "$platform" "$docroot" $V3 "${BUILD_OF[$V3]}"
    case $file in
      trial) path=$(cd "$root" && ls cstrike/addons/$main$sfx.trial-* | head -n 1) ;;
      *) path="cstrike/addons/$main$sfx${file#module}" ;;
    esac
    hold_file "$platform" "$root" "$mode" "$path"
    out=$(run_sim "$platform" "$root")
    release_file
    addons="$root/cstrike/addons"
    if [ "$loads" = none ]; then
      expect_lines "$name: nothing unverified loads" "$out" --absent "[sim] ServerCommand: plugin_load addons/$main"
    else
      expect_lines "$name: $loads loads" "$out" "ZUB main plugin $loads loaded"
    fi
    case $line in
      yes) expect_count "$name: one line names the file" "$out" "[ZUB Updater] $path $IN_THE_WAY" 1 ;;
      busy) expect_lines "$name: said" "$out" \
        "[ZUB Updater] Another server process held the update of cstrike/addons for the whole time budget: no update now" ;;
    esac
    # The previous pair is one release, never a mix.
    prev=$(signed_release "$addons/$main$sfx.minisig.previous")
    [ "$prev" = $V1 ] || [ "$prev" = $V2 ] && expect_pair "$name: the previous pair is whole" \
      "$addons/$main$sfx.previous" "$addons/$main$sfx.minisig.previous" "$prev" \
      || record_result fail "$name: the previous pair is whole" "signature of ${prev:-nothing}"
    # What was left is finished without the update server; where nothing began, it installs now.
    [ "$line" = yes ] && [ "$file" != .state ] && [ "$file" != .lock ] && hide_host updates.zub.test
    out=$(run_sim "$platform" "$root")
    restore_hosts
    expect_finished "$name, then released" "$root" $V3 "$after" "$out" 3.0
  done <<CASES
module share-read 2.0 yes $V2
module share-none none yes $V2
module share-all 3.0 - $V2
module immutable 2.0 yes $V2
.minisig share-read 2.0 yes $V2
.minisig share-none none yes $V1
.minisig share-all 3.0 - $V2
.minisig immutable 2.0 yes $V2
.previous share-read 3.0 yes $V2
.previous share-none 3.0 yes $V2
.previous share-all 3.0 - $V2
.previous immutable 3.0 yes $V2
.minisig.previous share-read 3.0 yes $V2
.minisig.previous share-none 3.0 yes $V2
.minisig.previous share-all 3.0 - $V2
.minisig.previous immutable 3.0 yes $V2
.state share-read 2.0 yes $V2
.state share-none 2.0 yes $V2
.state share-all 3.0 - $V2
.state immutable 2.0 yes $V2
.lock share-none 2.0 yes $V2
.lock lock 2.0 busy $V2
.lock immutable 2.0 yes $V2
trial share-none 3.0 - $V2
trial lock 3.0 - $V2
CASES

  # A damaged installed module held while its release, still published, is installed again over it
  # (release 1 the previous pair): the repair waits for the file, the damaged module is never taken
  # as proven, and the next start finishes the repair with the previous pair and the trial as they were.
  #   MODE LOADS LINE
  while read -r mode loads line; do
    case " $held_modes " in *" $mode "*) ;; *) continue ;; esac
    name="$platform: a damaged module held during its repair ($mode)"
    root=$(make_update_root "$platform" "held-repair")
    publish_release "$platform" "$docroot" $V1 "${BUILD_OF[$V1]}"
    run_sim "$platform" "$root" >/dev/null
    publish_release "$platform" "$docroot" $V2 "${BUILD_OF[$V2]}"
    run_sim "$platform" "$root" --run-ms 2500 >/dev/null
    path="cstrike/addons/$main$sfx"
    flip_byte "$root/$path" 300
    hold_file "$platform" "$root" "$mode" "$path"
    out=$(run_sim "$platform" "$root")
    release_file
    expect_held_start "$name" "$out" "$loads" "$line" "$path" "nothing unverified loads"
    hide_host updates.zub.test
    out=$(run_sim "$platform" "$root")
    restore_hosts
    expect_finished "$name, then released" "$root" $V2 $V1 "$out" 2.0
    [ "$(state_value "$root" on_trial "$main$sfx")" = no ] && record_result pass "$name: the trial as it was" \
      || record_result fail "$name: the trial as it was" "on_trial=$(state_value "$root" on_trial "$main$sfx")"
  done <<CASES
share-read none yes
share-none none yes
share-all 2.0 -
immutable none yes
CASES

  # A rollback of a release that crashes after its map started (release 1 before it) with one file
  # held at the start that rolls it back. While held: what loads (never the crashing release, never
  # an install over the recorded rollback). After: release 1 in place, the crashing one withdrawn.
  #   FILE MODE LOADS LINE
  export ZUB_SAMPLE_CRASH_AFTER_MS=300
  BUILD_OF[$V2]="$samples/crash-after-activate/$main$sfx"
  while read -r file mode loads line; do
    [ -z "$file" ] && continue
    case " $held_modes " in *" $mode "*) ;; *) [ "$mode" = lock ] || continue ;; esac
    name="$platform: rollback, $file held ($mode)"
    root=$(make_update_root "$platform" "held-rollback")
    addons="$root/cstrike/addons"
    publish_release "$platform" "$docroot" $V1 "${BUILD_OF[$V1]}"
    run_sim "$platform" "$root" --run-ms 2500 >/dev/null
    publish_release "$platform" "$docroot" $V2 "${BUILD_OF[$V2]}"
    run_sim "$platform" "$root" --run-ms 2500 >/dev/null 2>&1
    run_sim "$platform" "$root" --run-ms 2500 >/dev/null 2>&1
    case $file in
      trial) path=$(cd "$root" && ls cstrike/addons/$main$sfx.trial-* | head -n 1) ;;
      *) path="cstrike/addons/$main$sfx${file#module}" ;;
    esac
    hold_file "$platform" "$root" "$mode" "$path"
    out=$(run_sim "$platform" "$root" --run-ms 1000 2>&1)
    release_file
    expect_held_start "$name" "$out" "$loads" "$line" "$path" "nothing loads"
    expect_lines "$name: the crashing release is not installed again" "$out" --absent \
      "[ZUB Updater] Could not install the new module in cstrike/addons/$main$sfx"
    prev=$(signed_release "$addons/$main$sfx.minisig.previous")
    { [ -z "$prev" ] || [ "$prev" = $V1 ]; } && record_result pass "$name: the good signature is kept" \
      || record_result fail "$name: the good signature is kept" "previous signature of $prev"
    out=$(run_sim "$platform" "$root" --run-ms 200 2>&1)
    expect_lines "$name, then released: the release before runs" "$out" "ZUB main plugin 1.0 loaded"
    expect_pair "$name, then released: installed" "$addons/$main$sfx" "$addons/$main$sfx.minisig" $V1
    [ "$(state_value "$root" withdrawn "$main$sfx")" = $V2 ] && record_result pass "$name, then released: withdrawn" \
      || record_result fail "$name, then released: withdrawn" "withdrawn=$(state_value "$root" withdrawn "$main$sfx")"
    [ "$(state_value "$root" pending "$main$sfx")" = none ] && record_result pass "$name, then released: nothing left" \
      || record_result fail "$name, then released: nothing left" "pending=$(state_value "$root" pending "$main$sfx")"
  done <<CASES
module share-read none yes
module immutable none yes
module share-all 1.0 -
.minisig share-read none yes
.minisig immutable none yes
.previous share-read 1.0 -
.previous share-none none yes
.previous share-all 1.0 -
.previous immutable 1.0 -
.minisig.previous share-read 1.0 -
.minisig.previous share-none none yes
.minisig.previous immutable 1.0 -
.state share-read 2.0-crash-after-activate yes
.state share-none 2.0-crash-after-activate yes
.state immutable 2.0-crash-after-activate yes
.lock lock 2.0-crash-after-activate -
trial share-none 2.0-crash-after-activate -
trial lock 2.0-crash-after-activate -
CASES
  unset ZUB_SAMPLE_CRASH_AFTER_MS
  BUILD_OF[$V2]="$samples/v2/$main$sfx"

  # An install cut at each step, then the install lock held by another process for the whole
  # budget: the start loads the verified pair at the load command's name, written nothing.
  for step in keep-installed signature-into-place module-into-place state-installed module-to-previous; do
    name="$platform: install cut before $step, then the lock busy"
    root=$(make_update_root "$platform" "held-cut")
    publish_release "$platform" "$docroot" $V1 "${BUILD_OF[$V1]}"
    run_sim "$platform" "$root" >/dev/null
    publish_release "$platform" "$docroot" $V2 "${BUILD_OF[$V2]}"
    ZUB_TEST_INSTALL_DIE_AT=$step run_sim "$platform" "$root" >/dev/null
    hold_file "$platform" "$root" lock "cstrike/addons/$main$sfx.lock"
    out=$(run_sim "$platform" "$root")
    release_file
    expect_lines "$name: a verified pair loads" "$out" \
      "[ZUB Updater] Another server process held the update of cstrike/addons for the whole time budget: no update now" \
      "[sim] ServerCommand: plugin_load addons/$main"
    grep -qE '^ZUB main plugin (1|2)\.0 loaded$' <<<"$out" && record_result pass "$name: the sample runs" \
      || record_result fail "$name: the sample runs"
    # Recorded from state-pending on: finished without the update server.
    [ "$step" != keep-installed ] && hide_host updates.zub.test
    out=$(run_sim "$platform" "$root")
    restore_hosts
    expect_lines "$name, then free: finished" "$out" "ZUB main plugin 2.0 loaded"
    expect_pair "$name, then free: installed" "$root/cstrike/addons/$main$sfx" "$root/cstrike/addons/$main$sfx.minisig" $V2
  done

  # A server that runs release 2 holds its module loaded while other starts install release 3 over it,
  # then release 4 (the first build signed again) while release 2 is loaded at ".previous".
  V4=2000000300
  BUILD_OF[$V4]="${BUILD_OF[$V1]}"
  name="$platform: modules loaded by a running server"
  root=$(make_update_root "$platform" "held-loaded")
  addons="$root/cstrike/addons"
  publish_release "$platform" "$docroot" $V1 "${BUILD_OF[$V1]}"
  run_sim "$platform" "$root" >/dev/null
  publish_release "$platform" "$docroot" $V2 "${BUILD_OF[$V2]}"
  run_sim "$platform" "$root" --run-ms 2500 >/dev/null
  run_sim "$platform" "$root" --run-ms 15000 >"$ZUB_RUN/held-loaded-$platform.log" 2>&1 &
  running=$!
  for ((i = 0; i < 1000; i++)); do
    grep -q "ZUB main plugin 2.0 loaded" "$ZUB_RUN/held-loaded-$platform.log" && break
    sleep 0.02
  done
  publish_release "$platform" "$docroot" $V3 "${BUILD_OF[$V3]}"
  out=$(run_sim "$platform" "$root")
  expect_lines "$name: release 3 installs over the loaded release 2" "$out" "ZUB main plugin 3.0 loaded"
  expect_pair "$name: release 2 is the previous pair" "$addons/$main$sfx.previous" "$addons/$main$sfx.minisig.previous" $V2
  publish_release "$platform" "$docroot" $V4 "${BUILD_OF[$V4]}"
  out=$(run_sim "$platform" "$root")
  expect_lines "$name: release 4 installs while release 2 is loaded at .previous" "$out" "ZUB main plugin 1.0 loaded"
  expect_pair "$name: release 3 is the previous pair" "$addons/$main$sfx.previous" "$addons/$main$sfx.minisig.previous" $V3
  wait $running
  grep -q "ZUB main plugin 2.0 unloaded" "$ZUB_RUN/held-loaded-$platform.log" \
    && record_result pass "$name: the running server ends cleanly" \
    || record_result fail "$name: the running server ends cleanly"
  out=$(run_sim "$platform" "$root")
  expect_finished "$name, then a start after it" "$root" $V4 $V3 "$out" 1.0

  stop_update_nginx "$nginx_run"
done
