# A simulated fleet (tools/fleet/fleet.py) on one update host: twenty servers in game directories
# shared by both widths, through a 72 h rollout by the test build's clock (the share running the
# release grows with its schedule, no server ahead of its place, a server with nothing installed takes
# it at once), a release that crashes its first servers rolled back there and pulled from the rest by
# the maker's one command, and scripts/fleet-report over the host's access log against the starts.
# All of the run's targets in one fleet (about 80 s with Wine's, 20 s with Linux's alone);
# ZUB_FLEET_PLATFORMS narrows them.
fleet_platforms=${ZUB_FLEET_PLATFORMS:-$PLATFORMS}

# The harness over one host, its "ok"/"FAIL" lines recorded as results named after LABEL.
run_fleet() {  # LABEL NAME DOCROOT ACCESS_LOG PLATFORMS [HARNESS_ARGS...]
  local label=$1 name=$2 docroot=$3 access_log=$4 platforms=$5 args=() platform line why status
  shift 5
  for platform in $platforms; do args+=(--platform "$platform"); done
  /usr/bin/python3 "$ZUB_REPO/tools/fleet/fleet.py" --repo "$ZUB_REPO" --work "$ZUB_RUN/$name" \
    --docroot "$docroot" --access-log "$access_log" --key "$E2E_KEYS/maker.key" \
    --pub "$E2E_KEYS/maker.pub" "${args[@]}" "$@" >"$ZUB_RUN/$name.out" 2>&1
  status=$?
  while IFS= read -r line; do
    case $line in
      "ok "*) record_result pass "$label ($(echo $platforms)): ${line#ok }" ;;
      "FAIL "*) why=${line#FAIL }; record_result fail "$label ($(echo $platforms)): ${why%%: *}" "${why#*: }" ;;
      *) echo "  $line" ;;
    esac
  done <"$ZUB_RUN/$name.out"
  [ $status = 0 ] || grep -q '^FAIL ' "$ZUB_RUN/$name.out" || record_result fail "$label: the harness ran to its end" "status $status"
}

if [ -n "$(echo $fleet_platforms)" ]; then
  fleet_docroot="$ZUB_RUN/fleet-host" fleet_nginx="$ZUB_RUN/nginx-fleet-host"
  mkdir -p "$fleet_docroot"
  start_update_nginx "$fleet_docroot" "$fleet_nginx" || record_result fail "fleet: nginx starts"
  run_fleet fleet fleet "$fleet_docroot" "$fleet_nginx/access.log" "$fleet_platforms"
  stop_update_nginx "$fleet_nginx"
fi

# The same fleet's Linux servers against Apache (when installed; scripts/setup installs it), whose
# combined log the report reads as well.
apache_start() {  # DOCROOT RUNDIR
  mkdir -p "$2"
  # Apache serves as nobody: the files of this run readable to it.
  chmod o+x "$ZUB_RUN" && chmod 755 "$1" || return 1
  cat >"$2/apache.conf" <<CONF
ServerRoot /usr/lib/apache2
DefaultRuntimeDir $2
PidFile $2/apache.pid
Mutex file:$2 default
ErrorLog $2/error.log
LoadModule mpm_event_module modules/mod_mpm_event.so
LoadModule authz_core_module modules/mod_authz_core.so
Listen 127.0.0.1:80
User nobody
Group nogroup
ServerName updates.zub.test
KeepAlive Off
DocumentRoot $1
<Directory $1>
    Require all granted
</Directory>
LogFormat "%h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\"" combined
CustomLog $2/access.log combined
CONF
  apache2 -f "$2/apache.conf" -k start || return 1
  local i; for ((i = 0; i < 100; i++)); do curl -s -o /dev/null "http://updates.zub.test/" && return 0; sleep 0.05; done
  return 1
}
apache_stop() {  # RUNDIR
  [ -f "$1/apache.pid" ] && kill "$(cat "$1/apache.pid")" 2>/dev/null
  local i; for ((i = 0; i < 50; i++)); do [ -f "$1/apache.pid" ] || break; sleep 0.1; done
}
apache_platforms=$(for p in $fleet_platforms; do [ "$(target_os "$p")" = linux ] && echo "$p"; done)
if command -v apache2 >/dev/null && [ -n "$apache_platforms" ]; then
  apache_docroot="$ZUB_RUN/fleet-apache-host" apache_run="$ZUB_RUN/apache-fleet-host"
  mkdir -p "$apache_docroot"
  apache_start "$apache_docroot" "$apache_run" || record_result fail "fleet on Apache: Apache starts" "$(cat "$apache_run/error.log" 2>/dev/null)"
  run_fleet "fleet on Apache" fleet-apache "$apache_docroot" "$apache_run/access.log" "$apache_platforms" --seed 2
  apache_stop "$apache_run"
elif [ -n "$apache_platforms" ]; then
  echo "  apache2 is not installed (scripts/setup installs it): the fleet on Apache left out"
fi
