# Helpers for the end-to-end tests; sourced by tests/run-isolated and by each tests/e2e/test_*.sh.
# Results go to $ZUB_RUN/results, one "pass NAME" or "fail NAME" line each, so subshells can add to them.

ZUB_REPO=${ZUB_REPO:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
# The targets that the end-to-end scripts run on (ZUB_PLATFORMS narrows them: "linux-x86_64" etc.).
PLATFORMS=${ZUB_PLATFORMS:-$ZUB_ALL_TARGETS}

record_result() {  # pass|fail NAME [DETAIL]
  echo "$1 $2" >>"$ZUB_RUN/results"
  if [ "$1" = pass ]; then echo "  ok   $2"; else echo "  FAIL $2${3:+: $3}"; fi
}
collect_child_results() { :; }

run_gtest() {  # PLATFORM TITLE COMMAND...
  local platform=$1 title=$2; shift 2
  local log="$ZUB_RUN/gtest-$platform.log"
  echo "== $title"
  # A suite that hangs fails the run after ZUB_GTEST_TIMEOUT seconds rather than holding it for ever;
  # COMMAND may be a function of the sourced helpers, so it runs in a shell that sources them again.
  timeout -k 10 "${ZUB_GTEST_TIMEOUT:-1200}" bash -c '. "$0/scripts/lib.sh"; . "$0/tests/e2e/lib.sh"; "$@"' \
    "$ZUB_REPO" "$@" >"$log" 2>&1
  local rc=$?
  [ $rc -ne 124 ] || echo "  $title: stopped after ${ZUB_GTEST_TIMEOUT:-1200} s" >>"$log"
  tr -d '\r' <"$log" >"$log.txt"
  local passed failed
  passed=$(grep -c '^\[       OK \]' "$log.txt")
  failed=$(grep -E '^\[  FAILED  \] [A-Za-z0-9_/.]+[.][A-Za-z0-9_/]+' "$log.txt" | grep -vE ' listed below| ms\)$' |
    cut -c1-160 | sort -u)
  local line
  for ((i = 0; i < passed; i++)); do echo "pass gtest-$platform" >>"$ZUB_RUN/results"; done
  echo "  $passed passed in $title"
  while IFS= read -r line; do
    [ -n "$line" ] && record_result fail "$platform ${line#\[  FAILED  \] }"
  done <<<"$failed"
  if [ $rc -ne 0 ] && [ -z "$failed" ]; then
    record_result fail "$title" "exit status $rc"
    tail -n 30 "$log.txt"
  elif [ -n "$failed" ]; then
    grep -B 5 -A 15 'Failure' "$log.txt" | head -n 120
  fi
}

dist_dir() { echo "$ZUB_REPO/dist/$1"; }  # TARGET

# A server root with cstrike/addons holding the updater of the platform; prints its path.
make_game_root() {  # PLATFORM [NAME]
  local root; root=$(mktemp -d "$ZUB_RUN/game-${2:-x}.XXXXXX")
  mkdir -p "$root/cstrike/addons"
  cp "$(dist_dir "$1")/zubplugin$(module_suffix "$1")" "$root/cstrike/addons/"
  echo "$root"
}

# Runs the simulated server of TARGET in ROOT; console on stdout (CR removed), exit status kept.
run_sim() {  # TARGET ROOT ARGS...
  local platform=$1 root=$2; shift 2
  local sim; sim="$(dist_dir "$platform")/simserver/srcds_sim"
  if [ "$(target_os "$platform")" = windows ]; then
    (cd "$root" && run_wine --target "$platform" "$sim.exe" "$@") 2>&1 | tr -d '\r'
  else
    (cd "$root" && in_target_root "$platform" "$sim" "$@") 2>&1
  fi
  return "${PIPESTATUS[0]}"
}

# expect NAME OUTPUT [--absent] TEXT...: every TEXT (a whole line) is in OUTPUT, or with --absent none is.
expect_lines() {
  local name=$1 output=$2; shift 2
  local want=present text
  for text in "$@"; do
    if [ "$text" = --absent ]; then want=absent; continue; fi
    if grep -qxF -- "$text" <<<"$output"; then
      [ $want = absent ] && { record_result fail "$name" "unexpected line: $text"; printf '%s\n' "$output" | sed 's/^/    | /'; return 1; }
    else
      [ $want = present ] && { record_result fail "$name" "missing line: $text"; printf '%s\n' "$output" | sed 's/^/    | /'; return 1; }
    fi
  done
  record_result pass "$name"
}

expect_status() {  # NAME GOT WANTED
  if [ "$2" = "$3" ]; then record_result pass "$1"; else record_result fail "$1" "exit status $2, wanted $3"; fi
}

print_summary() {
  local passed failed
  passed=$(grep -c '^pass ' "$ZUB_RUN/results" 2>/dev/null || true)
  failed=$(grep -c '^fail ' "$ZUB_RUN/results" 2>/dev/null || true)
  if [ "${failed:-0}" -gt 0 ]; then
    echo "Failed:"
    grep '^fail ' "$ZUB_RUN/results" | sed 's/^fail /  /'
  fi
  echo "${passed:-0} passed, ${failed:-0} failed"
  [ "${failed:-0}" -eq 0 ]
}

E2E_KEYS="$ZUB_REPO/tests/fixtures/e2e"
# The test build's clock (ZUB_TEST_WALL_CLOCK stands for the system's there): the tests sign their
# releases at fixed timestamps around 2000000000, and the updater refuses any more than a day ahead
# of its clock, so their servers live a little after them.
export ZUB_TEST_WALL_CLOCK=${ZUB_TEST_WALL_CLOCK:-2000100000}

# A server root whose cstrike/addons holds the test build of the updater and its .vdf; prints it.
make_update_root() {  # PLATFORM NAME
  local root; root=$(mktemp -d "$ZUB_RUN/game-$2.XXXXXX")
  mkdir -p "$root/cstrike/addons"
  cp "$(dist_dir "$1")/tests/zubplugin$(module_suffix "$1")" "$root/cstrike/addons/"
  cp "$ZUB_REPO/addons/zubplugin.vdf" "$root/cstrike/addons/"
  echo "$root"
}

main_module_file() { echo "$(main_module_name "$1")$(module_suffix "$1")"; }  # TARGET: zubplugin_i486.so ...
sample_module() { echo "$(dist_dir "$1")/sample/$(main_module_file "$1")"; }

# publish PLATFORM DOCROOT [KEY [TRUSTED]]: the sample module, signed, on the update server.
publish_sample() {
  local platform=$1 docroot=$2 key=${3:-$E2E_KEYS/maker.key} trusted=${4:-}
  rm -f "$docroot/$(main_module_file "$platform")"*
  "$ZUB_REPO/scripts/publish" -s "$key" ${trusted:+-t "$trusted"} "$(sample_module "$platform")" "$docroot" >/dev/null
}

# The updater's state for an installed pair made without the updater (as a fixture is), so that the
# updater does not announce rebuilding it.
write_pair_state() {  # SIGNATURE-FILE TIMESTAMP STATE-FILE
  local digest; digest=$(b2sum -l 256 "$1" | cut -d' ' -f1)
  printf 'version=1\nfloor=%s\ninstalled_timestamp=%s\ninstalled_signature=%s\nprevious_timestamp=0\nprevious_signature=\non_trial=no\nfailed_starts=0\nwithdrawn=\npending=none\n' \
    "$2" "$2" "$digest" >"$3"
}

# The sample module (or MODULE) signed as release TIMESTAMP, on the update server.
publish_release() {  # PLATFORM DOCROOT TIMESTAMP [MODULE]
  local file; file=$(main_module_file "$1")
  rm -f "$2/$file"*
  "$ZUB_REPO/scripts/publish" -s "$E2E_KEYS/maker.key" -t "timestamp:$3	file:$file" \
    "${4:-$(sample_module "$1")}" "$2" >/dev/null
}

state_value() { sed -n "s/^$2=//p" "$1/cstrike/addons/$3.state" 2>/dev/null; }  # ROOT KEY MODULE-FILE

# Changes the byte at OFFSET of FILE into its complement, so that the file surely differs.
flip_byte() {  # FILE OFFSET
  local value; value=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
  printf "\\$(printf %03o $((255 - value)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

count_lines() { grep -cF -- "$2" <<<"$1"; }  # OUTPUT TEXT

expect_count() {  # NAME OUTPUT TEXT N
  local n; n=$(count_lines "$2" "$3")
  if [ "$n" = "$4" ]; then record_result pass "$1"; else record_result fail "$1" "'$3' $n times, wanted $4"; fi
}

expect_same_file() {  # NAME A B
  if cmp -s "$2" "$3"; then record_result pass "$1"; else record_result fail "$1" "$2 differs from $3"; fi
}

expect_no_downloads_left() {  # NAME ROOT
  local left; left=$(find "$2/cstrike" -name '*.download' -o -name '*.tmp-*' 2>/dev/null)
  if [ -z "$left" ]; then record_result pass "$1"; else record_result fail "$1" "left: $left"; fi
}

# Takes a host name out of the test hosts file of this namespace (ZUB_HOSTS_FILE; in place: the file
# is bind-mounted) and back.
hide_host() {  # NAME
  sed "/ $1\$/d; s/ $1 / /" "$ZUB_HOSTS_FILE" >"$ZUB_HOSTS_FILE.new"
  cat "$ZUB_HOSTS_FILE.new" >"$ZUB_HOSTS_FILE"
}
restore_hosts() { write_test_hosts "$ZUB_HOSTS_FILE.new"; cat "$ZUB_HOSTS_FILE.new" >"$ZUB_HOSTS_FILE"; }

# Runs the simulated server of TARGET in ROOT under the restart loop (simserver/srcds_run_sim), at
# most MAX_STARTS starts; the loop's and the server's console on stdout (CR removed), the loop's status kept.
run_sim_loop() {  # TARGET ROOT MAX_STARTS ARGS...
  local platform=$1 root=$2 max=$3; shift 3
  local loop sim
  loop="$(dist_dir "$platform")/simserver/srcds_run_sim" sim="$(dist_dir "$platform")/simserver/srcds_sim"
  if [ "$(target_os "$platform")" = windows ]; then
    set_wine_command "$platform"
    (cd "$root" && "$loop" --max-starts "$max" -- "${WINE_COMMAND[@]}" "$sim.exe" "$@") 2>&1 | tr -d '\r'
  else
    (cd "$root" && in_target_root "$platform" "$loop" --max-starts "$max" -- "$sim" "$@") 2>&1
  fi
  return "${PIPESTATUS[0]}"
}
