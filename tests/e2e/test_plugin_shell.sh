# The simulated server loads the updater as a real server would, on each platform.
for platform in $PLATFORMS; do
  root=$(make_game_root "$platform" shell)
  main=$(main_module_name "$platform")
  # The listener face of the plugin object is its second base, one pointer after the first.
  listener_offset=$(($(target_bits "$platform") / 8))

  out=$(run_sim "$platform" "$root" addons/zubplugin); rc=$?
  expect_lines "$platform: full factory loads and unloads" "$out" \
    "[sim] loading cstrike/addons/zubplugin$(module_suffix "$platform") (callbacks version 2)" \
    "[sim] Load addons/zubplugin: true" \
    "0:	\"ZUB Server Plugin Updater $(zub_version)\"" \
    "[sim] GameEventManager RemoveListener: addons/zubplugin+$listener_offset" \
    --absent "[sim] FATAL"
  expect_lines "$platform: full factory prints no interface warning" "$out" --absent \
    "[ZUB Updater] Interface out of date. I cannot find the correct version: VEngineServer"
  expect_status "$platform: full factory exit status" "$rc" 0
  # Nothing in the plugin keeps an engine pointer in 32 bits: the 64-bit hosts place both above 4 GiB.
  [ "$(target_bits "$platform")" = 32 ] ||
    expect_lines "$platform: engine objects and plugin above 4 GiB" "$out" \
      "[sim] engine objects above 4 GiB, plugin object above 4 GiB"
  [ "$(grep -c 'RemoveListener' <<<"$out")" = 2 ] && record_result pass "$platform: listener removed at LevelShutdown and Unload" \
    || record_result fail "$platform: listener removed at LevelShutdown and Unload"
  # The demo's console: what a real server shows, without the lines that are there for the tests.
  out=$(run_sim "$platform" "$root" --quiet-diagnostics addons/zubplugin)
  expect_lines "$platform: --quiet-diagnostics leaves out the test lines" "$out" "[sim] Load addons/zubplugin: true" \
    --absent "[sim] GameEventManager RemoveListener: addons/zubplugin+$listener_offset" \
    "[sim] engine objects above 4 GiB, plugin object above 4 GiB"

  out=$(run_sim "$platform" "$root" --without VEngineServer021 --offer VEngineServer023 \
    --without GAMEEVENTSMANAGER001 --offer GAMEEVENTSMANAGER002 addons/zubplugin); rc=$?
  expect_lines "$platform: later versions are probed and announced" "$out" \
    "[ZUB Updater] New version of interface detected. The ZUB Plugin might crash: VEngineServer023" \
    "[ZUB Updater] New version of interface detected. The ZUB Plugin might crash: GAMEEVENTSMANAGER002" \
    "[sim] Load addons/zubplugin: true" --absent "[sim] FATAL"
  expect_status "$platform: later versions exit status" "$rc" 0

  out=$(run_sim "$platform" "$root" --trace-factory --without ISERVERPLUGINHELPERS001 addons/zubplugin); rc=$?
  expect_lines "$platform: a missing interface fails Load" "$out" \
    "[ZUB Updater] Interface out of date. I cannot find the correct version: ISERVERPLUGINHELPERS" \
    "[sim] Load addons/zubplugin: false" \
    "[sim] factory VEngineServer021: found" "[sim] factory GAMEEVENTSMANAGER001: found" \
    "[sim] factory ISERVERPLUGINHELPERS999: missing" \
    --absent "[sim] factory ISERVERPLUGINHELPERS1000: missing" "[sim] ServerCommand: plugin_load addons/$main"
  warnings=$(grep -c '^\[ZUB Updater\]' <<<"$out")
  [ "$warnings" = 1 ] && record_result pass "$platform: only the out-of-date line is printed" \
    || record_result fail "$platform: only the out-of-date line is printed" "$warnings lines"
  expect_status "$platform: missing interface exit status" "$rc" 1
done
