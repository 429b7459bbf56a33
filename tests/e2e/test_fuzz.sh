# The short fuzz run: every libFuzzer target of fuzz/ (native, ASan + UBSan) for ZUB_FUZZ_SECONDS
# (default 15) seconds, all at once, through scripts/fuzz. Sourced by tests/run-isolated.
fuzz_log="$ZUB_RUN/fuzz.log"
"$ZUB_REPO/scripts/fuzz" "${ZUB_FUZZ_SECONDS:-15}" >"$fuzz_log" 2>&1
fuzz_status=$?
# One line per target: name, executions, exec/s, coverage, result.
while read -r target runs rate cov result; do
  [ -x "$ZUB_REPO/build/fuzz/fuzz_$target" ] || continue
  if [ "$result" = clean ]; then
    record_result pass "fuzz: $target ($runs executions, clean)"
  else
    record_result fail "fuzz: $target" "$result"
  fi
done <"$fuzz_log"
if [ $fuzz_status -ne 0 ]; then
  grep -q 'FINDING' "$fuzz_log" || record_result fail "fuzz: scripts/fuzz" "exit status $fuzz_status"
  tail -n 60 "$fuzz_log" | sed 's/^/    | /'
fi
