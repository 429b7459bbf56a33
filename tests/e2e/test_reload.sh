# A reload leaves nothing behind: the test build of the updater unloaded and loaded again 100 times in
# one simulated server (FreeLibrary, dlclose), each Load updating from nginx; the process's handles
# (descriptors) and threads are the same after as before (Windows: but for the unwinder's lock, below).
RELOADS=100
for platform in $PLATFORMS; do
  sfx=$(module_suffix "$platform")
  docroot="$ZUB_RUN/updates-reload-$platform"
  mkdir -p "$docroot"
  start_update_nginx "$docroot" "$ZUB_RUN/nginx-reload-$platform" || record_result fail "$platform: reload: nginx starts"
  publish_sample "$platform" "$docroot"
  root=$(make_update_root "$platform" reload)

  out=$(run_sim "$platform" "$root" --reload $RELOADS); rc=$?
  expect_status "$platform: $RELOADS reloads: exit status" "$rc" 0
  expect_count "$platform: $RELOADS reloads: every update succeeds" "$out" "[ZUB Updater]" 0
  expect_lines "$platform: $RELOADS reloads: the main plugin loads after them" "$out" "ZUB main plugin 1.0 loaded"
  fetched=$(grep -c "\"GET /zubplugin_i486$sfx HTTP/1.0\" 200" "$ZUB_RUN/nginx-reload-$platform/access.log")
  [ "$fetched" = $((RELOADS + 1)) ] && record_result pass "$platform: $RELOADS reloads: each Load downloads the module" ||
    record_result fail "$platform: $RELOADS reloads: each Load downloads the module" "$fetched downloads"

  line=$(grep '^\[sim\] reload: ' <<<"$out")
  echo "  $platform: ${line#\[sim\] }"
  read -r hb ha tb ta < <(sed -nE 's/^\[sim\] reload: handles ([0-9]+) -> ([0-9]+), threads ([0-9]+) -> ([0-9]+),.*/\1 \2 \3 \4/p' <<<"$line")
  # Windows: GCC 12's win32 thread model gives the unwinder's frame-registration lock (libgcc, linked
  # statically) a semaphore at each load that nothing closes; one per reload is that, and no more.
  allowed=0
  [ "$platform" = windows ] && allowed=$RELOADS
  if [ -n "${hb:-}" ] && [ "$hb" -gt 0 ] && [ "$ha" -ge "$hb" ] && [ $((ha - hb)) -le "$allowed" ]; then
    record_result pass "$platform: $RELOADS reloads leave no handle behind"
  else
    record_result fail "$platform: $RELOADS reloads leave no handle behind" "${line:-no count}"
  fi
  if [ -n "${tb:-}" ] && [ "$tb" -gt 0 ] && [ "$tb" = "$ta" ]; then
    record_result pass "$platform: $RELOADS reloads leave no thread behind"
  else
    record_result fail "$platform: $RELOADS reloads leave no thread behind" "${line:-no count}"
  fi
  stop_update_nginx "$ZUB_RUN/nginx-reload-$platform"
done
