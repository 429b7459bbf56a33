# A reload leaves nothing behind: the test build of the updater unloaded and loaded again 100 times in
# one simulated server (FreeLibrary, dlclose), each Load updating from nginx; the process's handles
# (descriptors) and threads are the same after as before.
RELOADS=100
for platform in $PLATFORMS; do
  target_names "$platform"
  open_update_server "$platform" reload reload
  # Installed once; then a newer signature with a tampered module, so that every Load of the reloads
  # fetches and hashes the whole module (on the second thread) before it refuses it.
  publish_release "$platform" "$docroot" 2000000000
  root=$(make_update_root "$platform" reload)
  run_sim "$platform" "$root" >/dev/null
  publish_release "$platform" "$docroot" 2000000100
  flip_byte "$docroot/$main$sfx" 400
  : >"$nginx_run/access.log"

  out=$(run_sim "$platform" "$root" --reload $RELOADS); rc=$?
  expect_status "$platform: $RELOADS reloads: exit status" "$rc" 0
  expect_count "$platform: $RELOADS reloads: every Load refuses the tampered module" "$out" \
    "[ZUB Updater] Module refused: does not match its signature" $((RELOADS + 1))
  expect_lines "$platform: $RELOADS reloads: the main plugin loads after them" "$out" "ZUB main plugin 1.0 loaded"
  fetched=$(grep -c "\"GET /$main$sfx HTTP/1.0\" 200" "$nginx_run/access.log")
  [ "$fetched" = $((RELOADS + 1)) ] && record_result pass "$platform: $RELOADS reloads: each Load downloads the module" ||
    record_result fail "$platform: $RELOADS reloads: each Load downloads the module" "$fetched downloads"

  line=$(grep '^\[sim\] reload: ' <<<"$out")
  echo "  $platform: ${line#\[sim\] }"
  read -r hb ha tb ta < <(sed -nE 's/^\[sim\] reload: handles ([0-9]+) -> ([0-9]+), threads ([0-9]+) -> ([0-9]+),.*/\1 \2 \3 \4/p' <<<"$line")
  # Windows too: the unwinder's lock semaphore is closed at unload (platform/RuntimeCompat_win32.cpp).
  if [ -n "${hb:-}" ] && [ "$hb" -gt 0 ] && [ "$ha" = "$hb" ]; then
    record_result pass "$platform: $RELOADS reloads leave no handle behind"
  else
    record_result fail "$platform: $RELOADS reloads leave no handle behind" "${line:-no count}"
  fi
  if [ -n "${tb:-}" ] && [ "$tb" -gt 0 ] && [ "$tb" = "$ta" ]; then
    record_result pass "$platform: $RELOADS reloads leave no thread behind"
  else
    record_result fail "$platform: $RELOADS reloads leave no thread behind" "${line:-no count}"
  fi
  stop_update_nginx "$nginx_run"
done
