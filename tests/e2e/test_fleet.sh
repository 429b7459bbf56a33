# A simulated fleet (tools/fleet/fleet.py) on one update host: twenty servers in game directories
# shared by both widths, through a 72 h rollout by the test build's clock (the share running the
# release grows with its schedule, no server ahead of its place, a server with nothing installed takes
# it at once), a release that crashes its first servers rolled back there and pulled from the rest by
# the maker's one command, and scripts/fleet-report over the host's access log against the starts.
# All of the run's targets in one fleet (about 80 s with Wine's, 20 s with Linux's alone);
# ZUB_FLEET_PLATFORMS narrows them.
fleet_platforms=${ZUB_FLEET_PLATFORMS:-$PLATFORMS}
fleet_args=()
for platform in $fleet_platforms; do fleet_args+=(--platform "$platform"); done
if [ ${#fleet_args[@]} -gt 0 ]; then
  fleet_docroot="$ZUB_RUN/fleet-host" fleet_nginx="$ZUB_RUN/nginx-fleet-host"
  mkdir -p "$fleet_docroot"
  start_update_nginx "$fleet_docroot" "$fleet_nginx" || record_result fail "fleet: nginx starts"
  /usr/bin/python3 "$ZUB_REPO/tools/fleet/fleet.py" --repo "$ZUB_REPO" --work "$ZUB_RUN/fleet" \
    --docroot "$fleet_docroot" --access-log "$fleet_nginx/access.log" --key "$E2E_KEYS/maker.key" \
    --pub "$E2E_KEYS/maker.pub" "${fleet_args[@]}" >"$ZUB_RUN/fleet.out" 2>&1
  status=$?
  stop_update_nginx "$fleet_nginx"
  while IFS= read -r line; do
    case $line in
      "ok "*) record_result pass "fleet ($(echo $fleet_platforms)): ${line#ok }" ;;
      "FAIL "*) why=${line#FAIL }; record_result fail "fleet ($(echo $fleet_platforms)): ${why%%: *}" "${why#*: }" ;;
      *) echo "  $line" ;;
    esac
  done <"$ZUB_RUN/fleet.out"
  [ $status = 0 ] || grep -q '^FAIL ' "$ZUB_RUN/fleet.out" || record_result fail "fleet: the harness ran to its end" "status $status"
fi
