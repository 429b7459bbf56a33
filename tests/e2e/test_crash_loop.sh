# The crash-loop guard: a signed release that crashes the server is rolled back after the set number
# of failed starts, with no hand on the server, and never installed again; a newer one is.
V1=2000000000 V2=2000000100 V3=2000000200
LOADED_BEFORE="[ZUB Updater] Loading the module installed before"

expect_state() {  # NAME ROOT SUFFIX KEY VALUE
  local got; got=$(state_value "$2" "$4" "$main$3")
  [ "$got" = "$5" ] && record_result pass "$1" || record_result fail "$1" "$4=$got, wanted $5"
}

# Polls until COMMAND succeeds (at most 30 s): the tests order several servers by what they leave.
wait_until() {  # COMMAND...
  local i; for ((i = 0; i < 600; i++)); do "$@" && return 0; sleep 0.05; done
  return 1
}
has_line() { grep -qxF -- "$2" "$1" 2>/dev/null; }  # FILE LINE
temporaries_at_least() {  # ROOT N
  [ "$(find "$1/cstrike/addons" -name "$main$sfx.tmp-*" 2>/dev/null | wc -l)" -ge "$2" ]
}

# The fault server in nginx's place on updates.zub.test, its case read from CONTROL at each request.
start_fault_server() {  # DOCROOT CONTROL RUNDIR
  mkdir -p "$3"
  rm -f "$3/ready"
  /usr/bin/python3 "$ZUB_REPO/tools/faultserver/faultserver.py" --root "$1" --control "$2" --ready "$3/ready" \
    --log "$3/requests.log" >>"$3/server.log" 2>&1 &
  fault_server_pid=$!
  wait_until test -e "$3/ready"
}
stop_fault_server() { kill "$fault_server_pid" 2>/dev/null; wait "$fault_server_pid" 2>/dev/null; }

# Holds the folder's install lock (an fcntl lock, as the updater's on Linux and Wine's) until
# stop_holding_lock, as a server in a stalled download would for longer than any budget.
hold_lock() {  # ROOT
  rm -f "$ZUB_RUN/lock-held" "$ZUB_RUN/lock-release"
  /usr/bin/python3 -c 'import fcntl, os, sys, time
lock = open(sys.argv[1], "a+")
fcntl.lockf(lock, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
while not os.path.exists(sys.argv[3]):
    time.sleep(0.05)' "$1/cstrike/addons/$main$sfx.lock" "$ZUB_RUN/lock-held" "$ZUB_RUN/lock-release" &
  lock_holder=$!
  wait_until test -e "$ZUB_RUN/lock-held"
}
stop_holding_lock() { touch "$ZUB_RUN/lock-release"; wait "$lock_holder"; }

for platform in $PLATFORMS; do
  sfx=$(module_suffix "$platform")
  main=$(main_module_name "$platform")
  LOAD_LINE="[sim] ServerCommand: plugin_load addons/$main"
  samples="$(dist_dir "$platform")/sample"
  docroot="$ZUB_RUN/crash-$platform"
  mkdir -p "$docroot"
  start_update_nginx "$docroot" "$ZUB_RUN/nginx-crash-$platform" || record_result fail "$platform: nginx starts"
  export ZUB_SAMPLE_CRASH_AFTER_MS=300

  for crash in crash-load crash-after-activate; do
    name="$platform: a release that crashes ($crash)"
    publish_release "$platform" "$docroot" $V1 "$samples/v2/$main$sfx"
    root=$(make_update_root "$platform" "$crash")
    out=$(run_sim "$platform" "$root" --run-ms 2500)
    expect_lines "$name: the good release runs healthy" "$out" "ZUB main plugin 2.0 loaded" "[sim] ServerActivate"
    expect_state "$name: the good release passed its trial" "$root" "$sfx" on_trial no

    publish_release "$platform" "$docroot" $V2 "$samples/$crash/$main$sfx"
    out=$(run_sim_loop "$platform" "$root" 4 --run-ms 2500)
    expect_count "$name: two crashes, then a clean exit" "$out" "[run] exit status 0" 1
    expect_lines "$name: rolled back after two failed starts, and the release before runs" "$out" \
      "[ZUB Updater] Rolled back release $V2 after 2 failed starts in a row: release $V1 is loaded again, and $V2 will not be installed again" \
      "[ZUB Updater] Module refused: withdrawn after it failed its first starts" "$LOADED_BEFORE" \
      "ZUB main plugin 2.0 loaded" "[run] start 3"
    expect_lines "$name: three starts" "$out" --absent "[run] start 4"
    expect_same_file "$name: the release before is in place" "$root/cstrike/addons/$main$sfx" \
      "$samples/v2/$main$sfx"
    expect_state "$name: the crashing release is withdrawn" "$root" "$sfx" withdrawn $V2
    expect_state "$name: the floor stays" "$root" "$sfx" floor $V2

    # Published again (signed again, the same timestamp): never installed.
    publish_release "$platform" "$docroot" $V2 "$samples/$crash/$main$sfx"
    out=$(run_sim "$platform" "$root" --run-ms 200)
    expect_lines "$name: published again, refused" "$out" \
      "[ZUB Updater] Module refused: withdrawn after it failed its first starts" "ZUB main plugin 2.0 loaded"

    # A fixed, newer release installs and runs healthy.
    publish_release "$platform" "$docroot" $V3 "$samples/v3/$main$sfx"
    out=$(run_sim "$platform" "$root" --run-ms 2500)
    expect_lines "$name: a newer release installs" "$out" "ZUB main plugin 3.0 loaded"
    expect_state "$name: the newer release passed its trial" "$root" "$sfx" on_trial no
  done

  # Clean quits: before ServerActivate they count neither way; after it, the start is healthy.
  publish_release "$platform" "$docroot" $V1 "$samples/v2/$main$sfx"
  root=$(make_update_root "$platform" quits)
  run_sim "$platform" "$root" --run-ms 2500 >/dev/null
  publish_release "$platform" "$docroot" $V2 "$samples/v3/$main$sfx"
  run_sim "$platform" "$root" --crash-after-ms 100 >/dev/null
  expect_state "$platform: a crash of a release on trial" "$root" "$sfx" on_trial yes
  run_sim "$platform" "$root" --quit-before-activate >/dev/null
  expect_state "$platform: a quit before ServerActivate: the crash before is counted" "$root" "$sfx" failed_starts 1
  run_sim "$platform" "$root" --quit-before-activate >/dev/null
  expect_state "$platform: a quit before ServerActivate counts neither way" "$root" "$sfx" failed_starts 1
  expect_state "$platform: a quit before ServerActivate: still on trial" "$root" "$sfx" on_trial yes
  run_sim "$platform" "$root" --run-ms 200 >/dev/null
  expect_state "$platform: a clean quit after ServerActivate is healthy" "$root" "$sfx" on_trial no
  run_sim "$platform" "$root" --crash-after-ms 100 >/dev/null
  out=$(run_sim "$platform" "$root" --crash-after-ms 100)
  out=$(run_sim "$platform" "$root" --run-ms 200)
  expect_lines "$platform: once healthy, later crashes roll nothing back" "$out" "ZUB main plugin 3.0 loaded" \
    --absent "[ZUB Updater] Rolled back release $V2 after 2 failed starts in a row: release $V1 is loaded again, and $V2 will not be installed again"

  # A release that crashes in Load, then a newer one over it that crashes too: the rollback puts
  # back a release that never had a healthy start, so it stays on trial, and after two more failed
  # starts it is withdrawn and nothing is loaded. Also with the rollback cut short by a death, and
  # replayed by the next start.
  for cut in none previous-signature-back; do
    name="$platform: rolled back to a release never healthy (death in the rollback: $cut)"
    publish_release "$platform" "$docroot" $V1 "$samples/crash-load/$main$sfx"
    root=$(make_update_root "$platform" "back-to-crash-$cut")
    run_sim "$platform" "$root" --run-ms 200 >/dev/null
    expect_state "$name: the first release crashed in Load" "$root" "$sfx" on_trial yes
    publish_release "$platform" "$docroot" $V2 "$samples/crash-after-activate/$main$sfx"
    dies=; [ $cut = none ] || dies=$cut
    # Two crashes of the newer release; the third start rolls it back (or dies doing so).
    out=$(run_sim_loop "$platform" "$root" 2 --run-ms 2500)
    out+=$'\n'$(ZUB_TEST_INSTALL_DIE_AT=$dies run_sim "$platform" "$root" --run-ms 2500)
    rest=$(run_sim_loop "$platform" "$root" 6 --run-ms 2500)
    rolled="[ZUB Updater] Rolled back release $V2 after 2 failed starts in a row: release $V1 is loaded again, and $V2 will not be installed again"
    [ $cut = none ] || rolled="[test] dying before install step $cut"
    expect_lines "$name: rolled back, then withdrawn" "$out"$'\n'"$rest" "$rolled" \
      "[ZUB Updater] Withdrew release $V1 after 2 failed starts in a row: no verified release before it is kept, so nothing is loaded"
    starts=2; [ $cut = none ] || starts=3
    expect_lines "$name: $starts more starts, the last one clean" "$rest" "[run] start $starts" "[run] exit status 0" \
      --absent "[run] start $((starts + 1))"
    expect_count "$name: the withdrawal said in one line" "$rest" "nothing loaded" 0
    expect_state "$name: both withdrawn" "$root" "$sfx" withdrawn "$V2,$V1"
    out=$(run_sim "$platform" "$root" --run-ms 200)
    expect_lines "$name: the next start loads nothing" "$out" \
      "[ZUB Updater] The module installed before is withdrawn: nothing loaded"
    expect_count "$name: no load command" "$out" "$LOAD_LINE" 0
    publish_release "$platform" "$docroot" $V3 "$samples/v3/$main$sfx"
    out=$(run_sim "$platform" "$root" --run-ms 2500)
    expect_lines "$name: a fixed release installs and runs" "$out" "ZUB main plugin 3.0 loaded"
    expect_state "$name: the fixed release passed its trial" "$root" "$sfx" on_trial no
  done

  # The damaged module's repair with the update server down puts the release before back with the
  # verdict it earned: never healthy, it stays on trial, and two crashes withdraw it.
  name="$platform: a release put back for a damaged module"
  publish_release "$platform" "$docroot" $V1 "$samples/crash-after-activate/$main$sfx"
  root=$(make_update_root "$platform" restore-unproven)
  run_sim "$platform" "$root" --quit-before-activate >/dev/null
  publish_release "$platform" "$docroot" $V2 "$samples/v2/$main$sfx"
  run_sim "$platform" "$root" --run-ms 2500 >/dev/null
  expect_state "$name: the release over it ran healthy" "$root" "$sfx" previous_healthy no
  flip_byte "$root/cstrike/addons/$main$sfx" 300
  hide_host updates.zub.test
  out=$(run_sim_loop "$platform" "$root" 6 --run-ms 2500)
  restore_hosts
  expect_lines "$name: put back, on trial, then withdrawn" "$out" \
    "[ZUB Updater] The installed module failed its check: the release before it ($V1) is put back" \
    "[ZUB Updater] Withdrew release $V1 after 2 failed starts in a row: no verified release before it is kept, so nothing is loaded" \
    "[run] start 3" --absent "[run] start 4"
  out=$(run_sim "$platform" "$root" --run-ms 2500)
  expect_lines "$name: the update server back: the healthy release installs again" "$out" "ZUB main plugin 2.0 loaded"

  # A mark names its release: a server of the release before, dying after a newer release was
  # installed, is no failed start of the newer one.
  name="$platform: a death of the release before"
  publish_release "$platform" "$docroot" $V1 "$samples/v2/$main$sfx"
  root=$(make_update_root "$platform" other-release-mark)
  run_sim "$platform" "$root" --run-ms 2500 >/dev/null
  publish_release "$platform" "$docroot" $V2 "$samples/v3/$main$sfx"
  run_sim "$platform" "$root" --crash-after-ms 100 --activate-when go >"$ZUB_RUN/old-$platform.log" 2>&1 &
  old=$!
  wait_until has_line "$ZUB_RUN/old-$platform.log" "ZUB main plugin 3.0 loaded"
  publish_release "$platform" "$docroot" $V3 "$samples/v3/$main$sfx"
  run_sim "$platform" "$root" --crash-after-ms 100 >/dev/null
  touch "$root/go"
  wait $old
  out=$(run_sim "$platform" "$root" --quit-before-activate)
  expect_lines "$name: one failed start of the newer release, no rollback" "$out" "ZUB main plugin 3.0 loaded" \
    --absent "[ZUB Updater] Rolled back release $V3 after 2 failed starts in a row: release $V2 is loaded again, and $V3 will not be installed again"
  expect_state "$name: its own death only" "$root" "$sfx" failed_starts 1

  # Starts that find the lock held for their whole budget load the installed release without
  # updating: a withdrawn one they do not load, and one on trial they count.
  name="$platform: starts without the lock"
  publish_release "$platform" "$docroot" $V1 "$samples/crash-load/$main$sfx"
  root=$(make_update_root "$platform" lockless-withdrawn)
  run_sim_loop "$platform" "$root" 3 --run-ms 200 >/dev/null
  expect_state "$name: a first release that crashes is withdrawn" "$root" "$sfx" withdrawn $V1
  hold_lock "$root"
  out=$(run_sim "$platform" "$root" --run-ms 200)
  stop_holding_lock
  expect_lines "$name: the withdrawn release is not loaded" "$out" \
    "[ZUB Updater] The module installed before is withdrawn: nothing loaded"
  expect_count "$name: no load command for the withdrawn release" "$out" "$LOAD_LINE" 0

  publish_release "$platform" "$docroot" $V1 "$samples/v2/$main$sfx"
  root=$(make_update_root "$platform" lockless-trial)
  run_sim "$platform" "$root" --run-ms 2500 >/dev/null
  publish_release "$platform" "$docroot" $V2 "$samples/crash-after-activate/$main$sfx"
  run_sim "$platform" "$root" --quit-before-activate >/dev/null
  hold_lock "$root"
  out=$(run_sim_loop "$platform" "$root" 2 --run-ms 2500)
  stop_holding_lock
  expect_count "$name: two crashes of the release on trial" "$out" " crashes in " 2
  out=$(run_sim "$platform" "$root" --run-ms 2500)
  expect_lines "$name: both counted: rolled back" "$out" "ZUB main plugin 2.0 loaded" \
    "[ZUB Updater] Rolled back release $V2 after 2 failed starts in a row: release $V1 is loaded again, and $V2 will not be installed again"

  unset ZUB_SAMPLE_CRASH_AFTER_MS
  stop_update_nginx "$ZUB_RUN/nginx-crash-$platform"

  # Health never waits for the install lock: a healthy start whose Unload finds the lock held by a
  # third server (in a trickling download) says so in its mark, and the next start counts it
  # healthy; with the failed start of a server that died before it, nothing is rolled back.
  name="$platform: a healthy start while another server holds the lock"
  control="$ZUB_RUN/control-$platform"
  echo good >"$control"
  start_fault_server "$docroot" "$control" "$ZUB_RUN/faultserver-crash-$platform" \
    || record_result fail "$name: the fault server starts"
  publish_release "$platform" "$docroot" $V1 "$samples/v2/$main$sfx"
  root=$(make_update_root "$platform" healthy-without-lock)
  run_sim "$platform" "$root" --run-ms 2500 >/dev/null
  publish_release "$platform" "$docroot" $V2 "$samples/v3/$main$sfx"
  kept="$ZUB_RUN/kept-$platform"; rm -rf "$kept"; mkdir -p "$kept"; cp "$docroot/$main$sfx"* "$kept/"
  run_sim "$platform" "$root" --crash-after-ms 100 >/dev/null
  healthy_log="$ZUB_RUN/healthy-$platform.log"
  run_sim "$platform" "$root" --run-ms 200 --activate-when go >"$healthy_log" 2>&1 &
  healthy=$!
  wait_until has_line "$healthy_log" "ZUB main plugin 3.0 loaded"
  publish_release "$platform" "$docroot" $V3
  echo trickle >"$control"
  run_sim "$platform" "$root" --quit-before-activate >"$ZUB_RUN/holder-$platform.log" 2>&1 &
  holder=$!
  # The third server holds the lock once its module has begun to arrive.
  wait_until temporaries_at_least "$root" 2
  touch "$root/go"
  wait $healthy
  ls "$root/cstrike/addons" | grep -q "^$main$sfx[.]trial-.*[.]healthy\$" \
    && record_result pass "$name: the lock was held: the mark says healthy" \
    || record_result fail "$name: the lock was held: the mark says healthy" "$(ls "$root/cstrike/addons")"
  wait $holder
  echo good >"$control"
  rm -f "$docroot/$main$sfx"*; cp "$kept/"* "$docroot/"
  out=$(run_sim "$platform" "$root" --run-ms 200)
  expect_lines "$name: the healthy release stays" "$out" "ZUB main plugin 3.0 loaded" \
    --absent "[ZUB Updater] Rolled back release $V2 after 2 failed starts in a row: release $V1 is loaded again, and $V2 will not be installed again"
  expect_state "$name: its trial ended" "$root" "$sfx" on_trial no
  expect_state "$name: nothing withdrawn" "$root" "$sfx" withdrawn ""
  stop_fault_server
done
