# The crash-loop guard: a signed release that crashes the server is rolled back after the set number
# of failed starts, with no hand on the server, and never installed again; a newer one is.
V1=2000000000 V2=2000000100 V3=2000000200

expect_state() {  # NAME ROOT SUFFIX KEY VALUE
  local got; got=$(state_value "$2" "$4" "$main$3")
  [ "$got" = "$5" ] && record_result pass "$1" || record_result fail "$1" "$4=$got, wanted $5"
}

for platform in $PLATFORMS; do
  target_names "$platform"
  samples="$(dist_dir "$platform")/sample"
  open_update_server "$platform" crash
  export ZUB_SAMPLE_CRASH_AFTER_MS=300
  ROLLED_BACK="[ZUB Updater] Rolled back release $(release_text $V2) after 2 failed starts in a row (it will not be installed again): release $(release_text $V1) is loaded again"
  # A crash on Windows ends with the access violation's code, which the restart loop shows whole.
  CRASH_STATUS=139; [ "$(target_os "$platform")" = windows ] && CRASH_STATUS=0xC0000005

  for crash in crash-load crash-after-activate; do
    name="$platform: a release that crashes ($crash)"
    publish_release "$platform" "$docroot" $V1 "$samples/v2/$main$sfx"
    root=$(make_update_root "$platform" "$crash")
    out=$(run_sim "$platform" "$root" --run-ms 2500)
    expect_lines "$name: the good release runs healthy" "$out" "ZUB main plugin 2.0 loaded" "[sim] ServerActivate"
    expect_state "$name: the good release passed its trial" "$root" "$sfx" on_trial no

    publish_release "$platform" "$docroot" $V2 "$samples/$crash/$main$sfx"
    out=$(run_sim_loop "$platform" "$root" 4 --run-ms 2500)
    # Whole lines: "[run] exit status 0xC0000005" begins the same.
    expect_count "$name: two crashes, then a clean exit" "$(grep -x -- '\[run\] exit status 0' <<<"$out")" \
      "[run] exit status 0" 1
    expect_count "$name: each crash shown with its status" "$out" "[run] exit status $CRASH_STATUS" 2
    expect_lines "$name: rolled back after two failed starts, and the release before runs" "$out" \
      "$ROLLED_BACK" "ZUB main plugin 2.0 loaded" "[run] start 3"
    # The rollback is one event: one line, though the update server still serves the release.
    third=$(sed -n '/^\[run\] start 3$/,$p' <<<"$out")
    expect_count "$name: the rollback says so in one line" "$third" "[ZUB Updater]" 1
    expect_lines "$name: three starts" "$out" --absent "[run] start 4"
    expect_same_file "$name: the release before is in place" "$root/cstrike/addons/$main$sfx" \
      "$samples/v2/$main$sfx"
    expect_state "$name: the crashing release is withdrawn" "$root" "$sfx" withdrawn $V2
    expect_state "$name: the floor stays" "$root" "$sfx" floor $V2
    agent="zub-updater/$(zub_version) ($platform; release=$V1; state=rolled-back:$V2)"
    grep -qF "\"$agent\"" "$ZUB_RUN/nginx-crash-$platform/access.log" \
      && record_result pass "$name: the start after the rollback says so in its User-Agent" \
      || record_result fail "$name: the start after the rollback says so in its User-Agent" "no request with $agent"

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
    --absent "$ROLLED_BACK"

  # A crashing first release, with nothing verified before it: withdrawn, nothing loaded, one line.
  publish_release "$platform" "$docroot" $V2 "$samples/crash-load/$main$sfx"
  root=$(make_update_root "$platform" withdrawn)
  out=$(run_sim_loop "$platform" "$root" 4 --run-ms 200)
  third=$(sed -n '/^\[run\] start 3$/,$p' <<<"$out")
  expect_lines "$platform: a crashing first release is withdrawn, nothing loaded" "$third" \
    "[ZUB Updater] Withdrew release $(release_text $V2) after 2 failed starts in a row: no verified release before it is kept, so nothing is loaded" \
    "[run] exit status 0" --absent "$LOAD_LINE" "[run] start 4"
  expect_count "$platform: the withdrawal says so in one line" "$third" "[ZUB Updater]" 1

  unset ZUB_SAMPLE_CRASH_AFTER_MS
  stop_update_nginx "$ZUB_RUN/nginx-crash-$platform"
done
