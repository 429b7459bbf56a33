# A server's life in the simulated server, with the sample main plugins loaded directly: a run that
# quits cleanly, a server that crashes, main plugins that crash it, and the restart loop around it.
for platform in $PLATFORMS; do
  target_names "$platform"
  root=$(mktemp -d "$ZUB_RUN/game-life.XXXXXX")
  for variant in v2 v3 crash-load crash-after-activate; do
    mkdir -p "$root/cstrike/addons/$variant"
    cp "$(dist_dir "$platform")/sample/$variant/$main$sfx" "$root/cstrike/addons/$variant/"
  done
  v2=addons/v2/$main v3=addons/v3/$main
  # A plugin's crash ends the process as a segmentation fault would (Linux: signal 11; Windows: the
  # access violation's status, of which Wine keeps the low byte).
  [ "$(target_os "$platform")" = windows ] && plugin_crash=5 || plugin_crash=139
  # The restart loop shows the whole code (Windows' loop runs on the Windows side).
  [ "$(target_os "$platform")" = windows ] && loop_crash=0xC0000005 || loop_crash=139

  # name | status | arguments | lines that must be there (then --absent and lines that must not)
  while IFS='|' read -r name status args lines; do
    [ -n "$name" ] || continue
    eval "set -- $lines"
    # shellcheck disable=SC2086
    out=$(ZUB_SAMPLE_CRASH_AFTER_MS=200 run_sim "$platform" "$root" $args); rc=$?
    expect_status "$platform: $name: exit status" "$rc" "$(eval echo "$status")"
    expect_lines "$platform: $name" "$out" "$@" --absent "[sim] FATAL"
  done <<ROWS
default run activates and unloads|0|$v2|"[sim] ServerActivate" "ZUB main plugin 2.0 unloaded" "[sim] exit: all plugins loaded"
--run-ms quits cleanly|0|--run-ms 300 $v2 $v3|"ZUB main plugin 2.0 loaded" "ZUB main plugin 3.0 loaded" "[sim] ServerActivate" "[sim] LevelShutdown" "[sim] Unload $v2" "ZUB main plugin 2.0 unloaded" "ZUB main plugin 3.0 unloaded" "[sim] exit: all plugins loaded" --absent "[sim] crash: the server process dies"
--crash-after-ms dies without Unload|139|--crash-after-ms 200 $v2|"[sim] ServerActivate" "[sim] crash: the server process dies" --absent "[sim] LevelShutdown" "[sim] Unload $v2" "ZUB main plugin 2.0 unloaded" "[sim] exit: all plugins loaded"
--quit-before-activate unloads without ServerActivate|0|--quit-before-activate $v2|"ZUB main plugin 2.0 loaded" "[sim] quit before ServerActivate" "ZUB main plugin 2.0 unloaded" --absent "[sim] ServerActivate" "[sim] LevelShutdown"
a main plugin crashing in Load|\$plugin_crash|--run-ms 300 addons/crash-load/$main|"ZUB main plugin 2.0-crash-load crashes in Load" --absent "[sim] Load addons/crash-load/$main: true" "[sim] ServerActivate" "ZUB main plugin 2.0-crash-load unloaded"
a main plugin crashing after ServerActivate|\$plugin_crash|--run-ms 5000 addons/crash-after-activate/$main|"[sim] ServerActivate" "ZUB main plugin 2.0-crash-after-activate crashes in GameFrame" --absent "[sim] LevelShutdown" "ZUB main plugin 2.0-crash-after-activate unloaded" "[sim] exit: all plugins loaded"
ROWS

  # The frames of a run: one at every 15 ms tick, about 133 in 2 s, never a burst (a range, for a host
  # that is busy).
  out=$(run_sim "$platform" "$root" --run-ms 2000 "$v2")
  frames=$(sed -n 's/^\[sim\] ran \([0-9]*\) frames in 2000 ms$/\1/p' <<<"$out")
  [ -n "$frames" ] && [ "$frames" -ge 100 ] && [ "$frames" -le 140 ] &&
    record_result pass "$platform: a 2000 ms run: $frames frames at the 15 ms tick" ||
    record_result fail "$platform: a 2000 ms run: 100 to 140 frames at the 15 ms tick" "${frames:-no count}"

  # Unload runs in load order.
  out=$(run_sim "$platform" "$root" --run-ms 50 "$v2" "$v3")
  [ "$(grep -E '^ZUB main plugin [23].0 unloaded$' <<<"$out" | tr '\n' ' ')" = "ZUB main plugin 2.0 unloaded ZUB main plugin 3.0 unloaded " ] &&
    record_result pass "$platform: plugins unloaded in load order" ||
    record_result fail "$platform: plugins unloaded in load order"

  # The restart loop: a server that keeps crashing is started N times; a clean exit ends the loop.
  out=$(run_sim_loop "$platform" "$root" 3 --crash-after-ms 50 "$v2"); rc=$?
  expect_status "$platform: restart loop: a crashing server, status of the last start" "$rc" 139
  expect_count "$platform: restart loop: a crashing server is started 3 times" "$out" "[run] start " 3
  expect_count "$platform: restart loop: each start dies" "$out" "[run] exit status 139" 3
  expect_lines "$platform: restart loop: no fourth start" "$out" "[run] start 3" --absent "[run] start 4"
  out=$(ZUB_SAMPLE_CRASH_AFTER_MS=100 run_sim_loop "$platform" "$root" 2 --run-ms 3000 addons/crash-after-activate/$main); rc=$?
  expect_status "$platform: restart loop: a crashing main plugin, status of the last start" "$rc" "$plugin_crash"
  expect_count "$platform: restart loop: the crashing main plugin is started twice" "$out" "crashes in GameFrame" 2
  expect_count "$platform: restart loop: each crash shown with its whole status ($loop_crash)" "$out" \
    "[run] exit status $loop_crash" 2
  out=$(run_sim_loop "$platform" "$root" 3 --run-ms 100 "$v2"); rc=$?
  expect_status "$platform: restart loop: a clean exit" "$rc" 0
  expect_lines "$platform: restart loop: a clean exit ends the loop" "$out" "[run] start 1" "[run] exit status 0" \
    "ZUB main plugin 2.0 unloaded" --absent "[run] start 2"
done

# The loop itself: restarts while the command fails, and stops at the first clean exit.
loop="$ZUB_REPO/simserver/srcds_run_sim"
marks=$(mktemp -d "$ZUB_RUN/loop.XXXXXX")
out=$("$loop" --max-starts 5 -- sh -c 'n=$(ls "$1" | wc -l); touch "$1/$n"; [ "$n" -ge 2 ]' sh "$marks"); rc=$?
expect_status "restart loop: status of the clean start" "$rc" 0
[ "$out" = "$(printf '[run] start 1\n[run] exit status 1\n[run] start 2\n[run] exit status 1\n[run] start 3\n[run] exit status 0')" ] &&
  record_result pass "restart loop: restarts after failures, stops at the first clean exit" ||
  record_result fail "restart loop: restarts after failures, stops at the first clean exit" "$out"
