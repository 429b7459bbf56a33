# The install path: a death or a failed step at each step of the install, a damaged state file, a
# floor kept whatever lies in addons, and several servers on one game directory.
INSTALL_STEPS="flush state-pending signature-to-previous module-to-previous signature-into-place module-into-place state-installed"
V1=2000000000 V2=2000000100

# The installed signature is the one of release TIMESTAMP (its trusted comment says so).
installed_release() {  # ROOT SUFFIX
  sed -n 's/^trusted comment: timestamp:\([0-9]*\).*/\1/p' "$1/cstrike/addons/$main$2.minisig" 2>/dev/null
}

expect_state() {  # NAME ROOT SUFFIX KEY VALUE
  local got; got=$(state_value "$2" "$4" "$main$3")
  [ "$got" = "$5" ] && record_result pass "$1" || record_result fail "$1" "$4=$got, wanted $5"
}

# A verified pair loads, nothing half-done is left, and the floor is at least FLOOR.
expect_sound_install() {  # NAME ROOT SUFFIX OUTPUT FLOOR
  local name=$1 root=$2 sfx=$3 out=$4 floor=$5
  expect_lines "$name: a verified module loads" "$out" "ZUB main plugin 1.0 loaded"
  expect_count "$name: one load command" "$out" "$LOAD_LINE" 1
  expect_no_downloads_left "$name: no temporary file" "$root"
  local pending; pending=$(state_value "$root" pending "$main$sfx")
  [ "$pending" = none ] && record_result pass "$name: no install left under way" \
    || record_result fail "$name: no install left under way" "pending=$pending"
  local got; got=$(state_value "$root" floor "$main$sfx")
  [ -n "$got" ] && [ "$got" -ge "$floor" ] && record_result pass "$name: floor kept" \
    || record_result fail "$name: floor kept" "floor=$got, wanted at least $floor"
}

for platform in $PLATFORMS; do
  sfx=$(module_suffix "$platform")
  main=$(main_module_name "$platform")
  LOAD_LINE="[sim] ServerCommand: plugin_load addons/$main"
  docroot="$ZUB_RUN/install-$platform"
  mkdir -p "$docroot"
  start_update_nginx "$docroot" "$ZUB_RUN/nginx-install-$platform" || record_result fail "$platform: nginx starts"

  # Killed just before each step, or each step failing: the next start (update server down) loads a
  # verified pair, and a start with an older genuine release after it never installs that one.
  for mode in die fail; do
    for step in $INSTALL_STEPS; do
      name="$platform: install ${mode}s at $step"
      publish_release "$platform" "$docroot" $V1
      root=$(make_update_root "$platform" "cut-$mode-$step")
      run_sim "$platform" "$root" >/dev/null
      publish_release "$platform" "$docroot" $V2
      if [ $mode = die ]; then
        out=$(ZUB_TEST_INSTALL_DIE_AT=$step run_sim "$platform" "$root")
        expect_lines "$name: the process dies there" "$out" "[test] dying before install step $step"
      else
        out=$(ZUB_TEST_INSTALL_FAIL_AT=$step run_sim "$platform" "$root")
        expect_lines "$name: said on the console" "$out" \
          "[ZUB Updater] Could not install the new module in cstrike/addons/$main$sfx"
      fi
      hide_host updates.zub.test
      out=$(run_sim "$platform" "$root")
      restore_hosts
      expect_sound_install "$name, then a start with the server down" "$root" "$sfx" "$out" $V1
      got=$(installed_release "$root" "$sfx")
      [ "$got" = $V1 ] || [ "$got" = $V2 ] && record_result pass "$name: the pair is one release" \
        || record_result fail "$name: the pair is one release" "signature of $got"
      publish_release "$platform" "$docroot" 1000
      out=$(run_sim "$platform" "$root")
      expect_lines "$name, then an older release: refused" "$out" \
        "[ZUB Updater] Module refused: older than the installed module"
      expect_sound_install "$name, then an older release" "$root" "$sfx" "$out" $V1
    done
  done

  # The state file damaged in each way: rebuilt from the installed pair, said in one line, and the
  # floor is again that pair's timestamp.
  for damage in missing empty truncated garbage unknown-version; do
    name="$platform: state file $damage"
    publish_release "$platform" "$docroot" $V2
    root=$(make_update_root "$platform" "state-$damage")
    run_sim "$platform" "$root" >/dev/null
    state="$root/cstrike/addons/$main$sfx.state"
    case $damage in
      missing) rm -f "$state" ;;
      empty) : >"$state" ;;
      truncated) head -c 60 "$state" >"$state.cut" && mv "$state.cut" "$state" ;;
      garbage) head -c 300 /dev/urandom >"$state" ;;
      unknown-version) sed -i 's/^version=1$/version=99/' "$state" ;;
    esac
    publish_release "$platform" "$docroot" $V1
    out=$(run_sim "$platform" "$root")
    word=damaged; [ $damage = missing ] && word=missing
    expect_lines "$name: rebuilt, and an older release refused" "$out" \
      "[ZUB Updater] The updater's state in cstrike/addons/$main$sfx.state was $word: rebuilt from the installed release $V2" \
      "[ZUB Updater] Module refused: older than the installed module"
    expect_sound_install "$name" "$root" "$sfx" "$out" $V2
  done

  # The floor is the state's, not the .minisig's: removed, or replaced by an older genuine one.
  for change in removed older; do
    name="$platform: installed signature $change"
    publish_release "$platform" "$docroot" $V1
    root=$(make_update_root "$platform" "sig-$change")
    run_sim "$platform" "$root" >/dev/null
    older_sig=$(mktemp "$ZUB_RUN/older-sig.XXXXXX")
    cp "$docroot/$main$sfx.minisig" "$older_sig"
    publish_release "$platform" "$docroot" $V2
    run_sim "$platform" "$root" >/dev/null
    if [ $change = removed ]; then rm "$root/cstrike/addons/$main$sfx.minisig"
    else cp "$older_sig" "$root/cstrike/addons/$main$sfx.minisig"; fi
    publish_release "$platform" "$docroot" $V1
    out=$(run_sim "$platform" "$root")
    expect_lines "$name: an older genuine release is still refused" "$out" \
      "[ZUB Updater] Module refused: older than the installed module"
    [ "$(state_value "$root" floor "$main$sfx")" = $V2 ] && record_result pass "$name: floor unchanged" \
      || record_result fail "$name: floor unchanged" "floor=$(state_value "$root" floor "$main$sfx")"
  done

  # A damaged installed module whose release is still published: installed again, with the
  # previous pair and the trial as they were (the damaged file is never kept as the release before);
  # then crashing starts do what the trial says.
  v1="$(sample_module "$platform")" v2="$(dist_dir "$platform")/sample/v2/$main$sfx"
  addons="cstrike/addons/$main$sfx"
  for trial in healthy on-trial; do
    name="$platform: a damaged module repaired ($trial)"
    publish_release "$platform" "$docroot" $V1
    root=$(make_update_root "$platform" "repair-$trial")
    run_sim "$platform" "$root" --run-ms 2500 >/dev/null
    publish_release "$platform" "$docroot" $V2 "$v2"
    if [ $trial = healthy ]; then run_sim "$platform" "$root" --run-ms 2500 >/dev/null
    else run_sim "$platform" "$root" --quit-before-activate >/dev/null; fi
    flip_byte "$root/$addons" 300
    out=$(run_sim "$platform" "$root" --quit-before-activate)
    expect_lines "$name: installed again, in one line" "$out" "ZUB main plugin 2.0 loaded" \
      "[ZUB Updater] The installed module failed its check (bad signature): release $V2 is installed again, and the damaged file removed"
    expect_same_file "$name: the module in place" "$root/$addons" "$v2"
    expect_same_file "$name: the previous module kept" "$root/$addons.previous" "$v1"
    expect_state "$name: the previous release kept" "$root" "$sfx" previous_timestamp $V1
    want=no; [ $trial = healthy ] || want=yes
    expect_state "$name: the trial as it was" "$root" "$sfx" on_trial $want
    expect_no_downloads_left "$name: no temporary file" "$root"
    out=$(ZUB_SAMPLE_CRASH_AFTER_MS=100 run_sim_loop "$platform" "$root" 3 --crash-after-ms 100)
    rolled="[ZUB Updater] Rolled back release $V2 after 2 failed starts in a row: release $V1 is loaded again, and $V2 will not be installed again"
    if [ $trial = healthy ]; then
      expect_lines "$name: crashes of a healthy release roll nothing back" "$out" --absent "$rolled" "ZUB main plugin 1.0 loaded"
    else
      expect_lines "$name: two crashes put the release before back" "$out" "$rolled" "ZUB main plugin 1.0 loaded"
    fi
  done

  # Timestamps against the clock (ZUB_TEST_WALL_CLOCK): more than a day ahead is refused by the
  # signature alone, before the module is asked for, and the floor stays.
  clock=$ZUB_TEST_WALL_CLOCK far=20000001000
  publish_release "$platform" "$docroot" $V1
  root=$(make_update_root "$platform" ahead)
  run_sim "$platform" "$root" >/dev/null
  for ahead in $((clock + 86401)) $far; do
    name="$platform: a signature dated $ahead, the clock at $clock"
    publish_release "$platform" "$docroot" $ahead
    requests=$(grep -c "GET /$main$sfx " "$ZUB_RUN/nginx-install-$platform/access.log")
    out=$(run_sim "$platform" "$root")
    expect_lines "$name: refused" "$out" "ZUB main plugin 1.0 loaded" \
      "[ZUB Updater] Module refused: signed with a timestamp more than a day ahead of this server's clock"
    [ "$(grep -c "GET /$main$sfx " "$ZUB_RUN/nginx-install-$platform/access.log")" = "$requests" ] \
      && record_result pass "$name: the module is not fetched" || record_result fail "$name: the module is not fetched"
    expect_state "$name: the floor stays" "$root" "$sfx" floor $V1
  done
  publish_release "$platform" "$docroot" $((clock + 86400))
  out=$(run_sim "$platform" "$root")
  [ "$(installed_release "$root" "$sfx")" = $((clock + 86400)) ] && record_result pass "$platform: a day ahead of the clock installs" \
    || record_result fail "$platform: a day ahead of the clock installs"

  # A floor that an earlier version let run ahead of the clock (a release signed so): a normal newer
  # release installs, with one line, and the floor comes down to the newest installed release within
  # a day of the clock, never lower. Left in the state over an older pair, with the runaway release
  # installed, and rebuilt from that pair.
  far_dir="$ZUB_RUN/far-$platform"; mkdir -p "$far_dir"
  publish_release "$platform" "$far_dir" $far
  for left in state pair rebuilt; do
    name="$platform: a floor left ahead of the clock ($left)"
    publish_release "$platform" "$docroot" $V1
    root=$(make_update_root "$platform" "runaway-$left")
    run_sim "$platform" "$root" >/dev/null
    state="$root/$addons.state"
    lowered=$V1
    if [ $left = state ]; then
      sed -i "s/^floor=.*/floor=$far/" "$state"
    else
      cp "$far_dir/$main$sfx" "$far_dir/$main$sfx.minisig" "$root/cstrike/addons/"
      write_pair_state "$root/$addons.minisig" $far "$state"
      lowered=0
      [ $left = pair ] || rm "$state"
    fi
    publish_release "$platform" "$docroot" $V2
    out=$(run_sim "$platform" "$root")
    said="[ZUB Updater] The rollback floor $far lies more than a day ahead of this server's clock: lowered to $lowered, so that releases dated within a day of the clock are taken"
    [ $left = rebuilt ] && said="[ZUB Updater] The updater's state in $addons.state was missing: rebuilt from the installed release $far"
    expect_lines "$name: said in one line" "$out" "$said"
    [ "$(installed_release "$root" "$sfx")" = $V2 ] && record_result pass "$name: the newer release installs" \
      || record_result fail "$name: the newer release installs" "installed $(installed_release "$root" "$sfx")"
    expect_state "$name: the floor is the newer release" "$root" "$sfx" floor $V2
  done

  # Five servers at once on one game directory: the first is served a slow genuine release, the
  # others a look-alike (its signature of an unknown key) while it downloads. None loads the
  # look-alike; the genuine pair ends installed.
  v2="$(dist_dir "$platform")/sample/v2/$main$sfx"
  publish_release "$platform" "$docroot" $V1
  root=$(make_update_root "$platform" crowd)
  run_sim "$platform" "$root" >/dev/null
  publish_release "$platform" "$docroot" $V2 "$v2"
  genuine_sig=$(mktemp "$ZUB_RUN/genuine-sig.XXXXXX")
  cp "$docroot/$main$sfx.minisig" "$genuine_sig"
  touch "$docroot/.slow"
  run_sim "$platform" "$root" >"$ZUB_RUN/crowd-$platform-0.log" 2>&1 &
  pids=$!
  # The look-alike replaces the genuine release once the first server's module has begun to arrive
  # (its signature and its module in temporary files of their own).
  for ((i = 0; i < 400; i++)); do
    [ "$(find "$root/cstrike/addons" -name "$main$sfx.tmp-*" -size +0 2>/dev/null | wc -l)" -ge 2 ] && break
    sleep 0.05
  done
  # The look-alike comes with a signature of a key the updater does not know.
  lookalike="$ZUB_RUN/lookalike$sfx"
  cp "$v2" "$lookalike"
  printf 'LOOKALIKE' | dd of="$lookalike" bs=1 seek=300 conv=notrunc status=none
  minisign -G -W -p "$ZUB_RUN/crowd-stranger.pub" -s "$ZUB_RUN/crowd-stranger.key" -f >/dev/null 2>&1
  minisign -S -s "$ZUB_RUN/crowd-stranger.key" -m "$lookalike" -x "$ZUB_RUN/lookalike.minisig" \
    -t "timestamp:$((V2 + 50))	file:$main$sfx" </dev/null >/dev/null
  cp "$lookalike" "$docroot/$main$sfx.new" && mv -f "$docroot/$main$sfx.new" "$docroot/$main$sfx"
  cp "$ZUB_RUN/lookalike.minisig" "$docroot/sig.new" && mv -f "$docroot/sig.new" "$docroot/$main$sfx.minisig"
  rm -f "$docroot/.slow"
  for i in 1 2 3 4; do
    run_sim "$platform" "$root" >"$ZUB_RUN/crowd-$platform-$i.log" 2>&1 &
    pids="$pids $!"
  done
  # shellcheck disable=SC2086
  wait $pids
  grep -lF "[ZUB Updater] Module refused: signed with an unknown key" "$ZUB_RUN"/crowd-$platform-*.log >/dev/null \
    && record_result pass "$platform: five servers: the look-alike was served and refused" \
    || record_result fail "$platform: five servers: the look-alike was served and refused"
  loaded=0
  for i in 0 1 2 3 4; do
    log="$ZUB_RUN/crowd-$platform-$i.log"
    grep -qxF "ZUB main plugin 2.0 loaded" "$log" && loaded=$((loaded + 1))
  done
  [ $loaded = 5 ] && record_result pass "$platform: five servers on one folder all load the genuine release" \
    || { record_result fail "$platform: five servers on one folder all load the genuine release" "$loaded of 5"; cat "$ZUB_RUN"/crowd-$platform-*.log | sed 's/^/    | /'; }
  cmp -s "$root/cstrike/addons/$main$sfx" "$lookalike" \
    && record_result fail "$platform: five servers: the look-alike is not installed" \
    || record_result pass "$platform: five servers: the look-alike is not installed"
  expect_same_file "$platform: five servers: the genuine signature ends installed" \
    "$root/cstrike/addons/$main$sfx.minisig" "$genuine_sig"
  expect_same_file "$platform: five servers: the genuine module ends installed" \
    "$root/cstrike/addons/$main$sfx" "$v2"
  expect_no_downloads_left "$platform: five servers: no temporary file" "$root"

  stop_update_nginx "$ZUB_RUN/nginx-install-$platform"
done
