# The unit tests and the simulated server under AddressSanitizer + UndefinedBehaviorSanitizer
# (a native x86_64 build with the host's g++, build/sanitize), and valgrind's memcheck and helgrind
# watching the Linux deliverables' test builds (i686 and x86-64) in their Debian 11 build roots, each
# through a whole Load, update and Unload against nginx. Sourced by tests/run-isolated.
SAN="$ZUB_REPO/build/sanitize"
SAN_RUN="$ZUB_RUN/sanitize"
mkdir -p "$SAN_RUN"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$ZUB_REPO/tests/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
MODULE_LOADED="ZUB main plugin 1.0 loaded"
SAN_MAIN=$(main_module_file linux-x86_64)  # the native build's main module name
ALL_LOADED="[sim] exit: all plugins loaded"

# Incremental, so that it costs a few seconds once built. GCC, since its sanitizer runtimes are shared
# libraries that a plugin linked with -z defs can name. The TLS library is the x86-64 deliverable's
# (plain C, built once by scripts/build): the https code around it is what the sanitizers watch.
# Each step's log is kept beside the build (the run's own folder goes at its end); SAN_FAILED_LOG
# names the one of the step that failed.
SAN_LOGS="$ZUB_REPO/build/sanitize-logs"
build_sanitized() {
  local tls_root
  mkdir -p "$SAN_LOGS"
  SAN_FAILED_LOG="$SAN_LOGS/mbedtls.log"
  tls_root=$("$ZUB_REPO/scripts/build-mbedtls" linux-x86_64 2>"$SAN_FAILED_LOG") ||
    { tail -n 30 "$SAN_FAILED_LOG"; return 1; }
  SAN_FAILED_LOG="$SAN_LOGS/configure.log"
  CC=gcc CXX=g++ cmake -S "$ZUB_REPO" -B "$SAN" -DZUB_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUB_TLS=ON -DZUB_MBEDTLS_ROOT="$tls_root" >"$SAN_FAILED_LOG" 2>&1 ||
    { tail -n 30 "$SAN_FAILED_LOG"; return 1; }
  SAN_FAILED_LOG="$SAN_LOGS/build.log"
  cmake --build "$SAN" -j"$(nproc)" >"$SAN_FAILED_LOG" 2>&1 || { tail -n 40 "$SAN_FAILED_LOG"; return 1; }
}

# expect_clean NAME STATUS OUTPUT: exit status 0, the module loaded, and no sanitizer or valgrind report.
expect_clean() {
  local name=$1 status=$2 output=$3 report
  report=$(grep -E -m 1 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer|Invalid (read|write|free)|uninitialised|definitely lost: [1-9]|indirectly lost: [1-9]' <<<"$output")
  if [ "$status" = 0 ] && [ -z "$report" ] && grep -qxF -- "$MODULE_LOADED" <<<"$output" && grep -qxF -- "$ALL_LOADED" <<<"$output"; then
    record_result pass "$name"
  else
    record_result fail "$name" "exit status $status${report:+, $report}"
    printf '%s\n' "$output" | tail -n 60 | sed 's/^/    | /'
  fi
}

# A game root whose cstrike/addons holds PLUGIN as zubplugin.so and its .vdf; prints its path.
game_root_with() {  # PLUGIN NAME
  local root; root=$(mktemp -d "$SAN_RUN/game-$2.XXXXXX")
  mkdir -p "$root/cstrike/addons"
  cp "$1" "$root/cstrike/addons/zubplugin.so"
  cp "$ZUB_REPO/addons/zubplugin.vdf" "$root/cstrike/addons/"
  echo "$root"
}

run_asan_sim() {  # ROOT
  (cd "$1" && LD_LIBRARY_PATH="$SAN/engine" "$SAN/simserver/srcds_sim") 2>&1
}

run_valgrind_sim() {  # TARGET ROOT [TOOL OPTIONS...]: memcheck unless told otherwise
  local target=$1 root=$2; shift 2
  [ $# -gt 0 ] || set -- --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
  (cd "$root" && in_target_root "$target" valgrind -q --error-exitcode=1 --keep-debuginfo=yes "$@" \
    "$(dist_dir "$target")/simserver/srcds_sim") 2>&1
}

# ---- ASan + UBSan, native ----
sanitized_built=0
if build_sanitized; then
  sanitized_built=1
  record_result pass "asan: native sanitized build"
  # A run selected by this script's name gets every unit test; otherwise the run's filter applies.
  # (Before nginx starts: the unit tests' own servers listen on 127.0.0.1:80.)
  filter=${gtest_filter:-}
  [[ "test_sanitizers.sh" == *"${pattern:-}"* ]] && filter=""
  run_gtest sanitize "unit tests (native x86_64, ASan + UBSan)" \
    env LD_LIBRARY_PATH="$SAN/engine" "$SAN/tests/unit_tests" $filter
else
  record_result fail "asan: native sanitized build" "see $SAN_FAILED_LOG"
fi

docroot="$SAN_RUN/updates"
mkdir -p "$docroot"
start_update_nginx "$docroot" "$SAN_RUN/nginx" || record_result fail "sanitizers: nginx starts"

if [ $sanitized_built = 1 ]; then
  "$ZUB_REPO/scripts/publish" -s "$E2E_KEYS/maker.key" "$SAN/samples/mainplugin/$SAN_MAIN" "$docroot" >/dev/null
  root=$(game_root_with "$SAN/utils/serverupdater/testing/zubplugin.so" asan)
  out=$(run_asan_sim "$root"); status=$?
  expect_clean "asan: Load, update (module installed) and Unload are clean" "$status" "$out"
  expect_same_file "asan: installed module is the published one" "$root/cstrike/addons/$SAN_MAIN" "$docroot/$SAN_MAIN"

  # The refusal path: a tampered module (one byte more), the earlier one loaded.
  publish_release linux-x86_64 "$docroot" $(($(date +%s) + 100)) "$SAN/samples/mainplugin/$SAN_MAIN"
  printf 'X' >>"$docroot/$SAN_MAIN"
  out=$(run_asan_sim "$root"); status=$?
  expect_clean "asan: Load, tampered update refused, earlier module loaded, Unload are clean" "$status" "$out"
  expect_lines "asan: tampered module refused" "$out" "[ZUB Updater] Module refused: does not match its signature"

  # A redirect to the other host.
  "$ZUB_REPO/scripts/publish" -s "$E2E_KEYS/maker.key" "$SAN/samples/mainplugin/$SAN_MAIN" "$docroot" >/dev/null
  touch "$docroot/.redirect"
  root=$(game_root_with "$SAN/utils/serverupdater/testing/zubplugin.so" asan-redirect)
  out=$(run_asan_sim "$root"); status=$?
  rm -f "$docroot/.redirect"
  expect_clean "asan: Load, update through a redirect and Unload are clean" "$status" "$out"
fi

# ---- valgrind memcheck and helgrind, each Linux test build in its build root ----
for target in $PLATFORMS; do
  [ "$(target_os "$target")" = linux ] || continue
  main=$(main_module_file "$target")
  if in_target_root "$target" sh -c 'command -v valgrind' >/dev/null 2>&1; then
    publish_sample "$target" "$docroot"
    root=$(make_update_root "$target" valgrind)
    out=$(run_valgrind_sim "$target" "$root"); status=$?
    expect_clean "$target: valgrind: Load, update (module installed) and Unload: no invalid access, no leak" "$status" "$out"
    expect_same_file "$target: valgrind: installed module is the published one" "$root/cstrike/addons/$main" "$docroot/$main"
    publish_release "$target" "$docroot" $(($(date +%s) + 100))
    printf 'X' >>"$docroot/$main"
    out=$(run_valgrind_sim "$target" "$root"); status=$?
    expect_clean "$target: valgrind: Load, tampered update refused, earlier module loaded, Unload: clean" "$status" "$out"
    expect_lines "$target: valgrind: tampered module refused" "$out" "[ZUB Updater] Module refused: does not match its signature"
    # The module is hashed on a second thread while it arrives: helgrind watches the hand-over.
    publish_sample "$target" "$docroot"
    root=$(make_update_root "$target" helgrind)
    out=$(run_valgrind_sim "$target" "$root" --tool=helgrind); status=$?
    expect_clean "$target: helgrind: Load, update hashed on the second thread, Unload: no data race" "$status" "$out"
    # The sample module fills one slot; the unit tests take the ring round many times.
    tests_dir="$(dist_dir "$target")/tests"
    out=$(in_target_root "$target" env LD_LIBRARY_PATH="$tests_dir" valgrind -q --error-exitcode=1 --tool=helgrind \
      "$tests_dir/unit_tests" --gtest_filter='*BackgroundHasher*' 2>&1); status=$?
    if [ "$status" = 0 ] && grep -q '^\[  PASSED  \]' <<<"$out"; then
      record_result pass "$target: helgrind: the hasher's unit tests, many slots handed over: no data race"
    else
      record_result fail "$target: helgrind: the hasher's unit tests, many slots handed over: no data race" "exit status $status"
      printf '%s\n' "$out" | tail -n 40 | sed 's/^/    | /'
    fi
  else
    record_result fail "$target: valgrind in the build root" "missing: run scripts/setup (it installs valgrind there)"
  fi
done

stop_update_nginx "$SAN_RUN/nginx"
