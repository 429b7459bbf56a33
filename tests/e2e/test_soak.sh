# A short seeded soak (scripts/soak) on every target at once: six game directories shared by up to
# three servers each, waves of starts, kills, and an update server whose answers change by the seed's
# plan. The seed's first hundred starts take directories through both of the guard's hard sequences
# (a healthy start while another server holds the lock; a crashing release rolled back to). ZUB_SOAK_SEED
# and ZUB_SOAK_STARTS change the seed (printed, replayable) and the starts per target.
soak_seed=${ZUB_SOAK_SEED:-17}
soak_args=(--seed "$soak_seed" --starts "${ZUB_SOAK_STARTS:-100}" --max-seconds 150)
for platform in $PLATFORMS; do soak_args+=(--platform "$platform"); done
soak_out=$("$ZUB_REPO/scripts/soak" "${soak_args[@]}" 2>&1)
printf '%s\n' "$soak_out" | grep -v '] wave [0-9]' | sed 's/^/  /'
for platform in $PLATFORMS; do
  summary=$(grep -E "^\[$platform\] soak $platform: seed [^ ]+: [0-9]+ starts, " <<<"$soak_out" | tail -n 1)
  violations=$(grep -c "^\[$platform\] VIOLATION " <<<"$soak_out")
  if [ -z "$summary" ]; then
    record_result fail "$platform: soak (seed $soak_seed)" "it did not finish"
  elif [ "$violations" != 0 ]; then
    record_result fail "$platform: soak (seed $soak_seed)" "$violations violations"
  else
    record_result pass "$platform: soak (seed $soak_seed): $(sed -E 's/.*: ([0-9]+) starts, .*/\1/' <<<"$summary") starts, no violation"
  fi
done
