# The update end to end: nginx as the update server, the simulated server loading the test build of
# the updater from cstrike/addons/zubplugin.vdf, the sample main plugin downloaded, verified, loaded.
EARLIER="[ZUB Updater] Loading the module installed before"

for platform in $PLATFORMS; do
  target_names "$platform"
  open_update_server "$platform" updates
  publish_sample "$platform" "$docroot"

  root=$(make_update_root "$platform" fresh)
  out=$(run_sim "$platform" "$root")
  expect_lines "$platform: a valid module is installed and loaded" "$out" \
    "ZUB main plugin 1.0 loaded" '1:	"ZUB Main Plugin 1.0"' "[sim] exit: all plugins loaded"
  expect_count "$platform: exactly one load command" "$out" "$LOAD_LINE" 1
  expect_count "$platform: a valid module prints nothing of the updater" "$out" "[ZUB Updater]" 0
  expect_same_file "$platform: installed module is the published one" "$root/cstrike/addons/$main$sfx" "$docroot/$main$sfx"
  expect_same_file "$platform: installed signature is the published one" "$root/cstrike/addons/$main$sfx.minisig" "$docroot/$main$sfx.minisig"
  expect_no_downloads_left "$platform: no temporary file after an update" "$root"
  # Both requests of a first start say what the maker's logs count: version, target, no release yet.
  agent="zub-updater/$(zub_version) ($platform; release=none; state=healthy)"
  expect_count "$platform: both requests carry the updater's User-Agent" \
    "$(grep -F "\"$agent\"" "$nginx_run/access.log")" "GET /$main$sfx" 2
  installed=$(sed -n 's/^installed_timestamp=//p' "$root/cstrike/addons/$main$sfx.state")
  run_sim "$platform" "$root" >/dev/null
  expect_count "$platform: an unchanged start names its release and its health" \
    "$(grep -F "\"zub-updater/$(zub_version) ($platform; release=$installed; state=healthy)\"" \
      "$nginx_run/access.log")" "GET /$main$sfx.minisig" 1
  good="$ZUB_RUN/good-$platform$sfx"
  cp "$root/cstrike/addons/$main$sfx" "$good"

  # Every refusal below must leave the good module byte-identical and load it.
  refused_case() {  # NAME EXPECTED-LINE
    local out; out=$(run_sim "$platform" "$root")
    expect_lines "$platform: $1" "$out" "$2" "$EARLIER" "ZUB main plugin 1.0 loaded"
    expect_count "$platform: $1: one load command" "$out" "$LOAD_LINE" 1
    expect_same_file "$platform: $1: earlier module kept" "$root/cstrike/addons/$main$sfx" "$good"
    expect_no_downloads_left "$platform: $1: no temporary file" "$root"
  }

  # A newer signature, so that its module is fetched, and the module tampered with on the server.
  publish_release "$platform" "$docroot" $(($(date +%s) + 100))
  flip_byte "$docroot/$main$sfx" 200
  refused_case "tampered module refused" "[ZUB Updater] Module refused: does not match its signature"

  publish_sample "$platform" "$docroot" "$E2E_KEYS/maker.key" "timestamp:1000	file:$main$sfx"
  refused_case "older build refused" "[ZUB Updater] Module refused: older than the installed module"

  publish_sample "$platform" "$docroot" "$E2E_KEYS/maker.key" "timestamp:4000000000	file:$main.other"
  refused_case "module signed for another file refused" "[ZUB Updater] Module refused: signed for another file"

  minisign -G -W -p "$ZUB_RUN/stranger-$platform.pub" -s "$ZUB_RUN/stranger-$platform.key" -f >/dev/null 2>&1
  publish_sample "$platform" "$docroot" "$ZUB_RUN/stranger-$platform.key"
  refused_case "module signed with an unknown key refused" "[ZUB Updater] Module refused: signed with an unknown key"

  publish_sample "$platform" "$docroot"
  rm "$docroot/$main$sfx.minisig"
  refused_case "module without signature refused" "[ZUB Updater] Module refused: no signature"

  publish_sample "$platform" "$docroot"
  echo "garbage" >"$docroot/$main$sfx.minisig"
  refused_case "garbage signature refused" "[ZUB Updater] Module refused: malformed signature"

  publish_sample "$platform" "$docroot"
  # The sample's own header first, so that it is published under this target's name.
  { cat "$(sample_module "$platform")"; head -c 5000000 /dev/urandom; } >"$ZUB_RUN/big$sfx"
  "$ZUB_REPO/scripts/publish" -s "$E2E_KEYS/maker.key" "$ZUB_RUN/big$sfx" "$docroot" >/dev/null
  refused_case "module over the size cap refused" "[ZUB Updater] Module refused: too large (more than 4194304 bytes)"

  publish_sample "$platform" "$docroot"
  hide_host updates.zub.test
  refused_case "update server name does not resolve" "Failed to lookup host"
  restore_hosts

  # Key rotation: a module signed with the backup key is accepted.
  publish_sample "$platform" "$docroot" "$E2E_KEYS/backup.key"
  out=$(run_sim "$platform" "$root")
  expect_lines "$platform: module signed with the backup key is loaded" "$out" "ZUB main plugin 1.0 loaded"
  expect_count "$platform: backup key: nothing refused" "$out" "[ZUB Updater]" 0

  # An installed module that fails its own check: the floor still bars an older signed build, and
  # the verified pair kept from before is put back and loaded.
  flip_byte "$root/cstrike/addons/$main$sfx" 200
  publish_sample "$platform" "$docroot" "$E2E_KEYS/maker.key" "timestamp:1000	file:$main$sfx"
  out=$(run_sim "$platform" "$root")
  expect_lines "$platform: older build over a damaged module is refused, the pair before put back" "$out" \
    "[ZUB Updater] Module refused: older than the installed module" "$EARLIER" "ZUB main plugin 1.0 loaded"
  grep -qE "^\[ZUB Updater\] The installed module failed its check: the release before it, $RELEASE_PATTERN, is put back$" <<<"$out" \
    && record_result pass "$platform: damaged module: one line says the pair before is put back" \
    || record_result fail "$platform: damaged module: one line says the pair before is put back"
  expect_same_file "$platform: damaged module replaced by the verified module before it" \
    "$root/cstrike/addons/$main$sfx" "$good"

  # Nothing good installed before: no load command at all.
  publish_sample "$platform" "$docroot"
  rm "$docroot/$main$sfx"
  root=$(make_update_root "$platform" notfound)
  out=$(run_sim "$platform" "$root")
  expect_lines "$platform: a 404 page is refused" "$out" \
    "[ZUB Updater] Module refused: the update server answered HTTP 404 instead of the module"
  expect_count "$platform: a 404 page sends no load command" "$out" "$LOAD_LINE" 0
  expect_no_downloads_left "$platform: 404: no temporary file" "$root"

  hide_host updates.zub.test
  out=$(run_sim "$platform" "$root")
  restore_hosts
  expect_lines "$platform: unresolvable host with nothing installed" "$out" "Failed to lookup host"
  expect_count "$platform: unresolvable host sends no load command" "$out" "$LOAD_LINE" 0

  # Missing cstrike/addons: the updater itself is loaded from elsewhere.
  root=$(mktemp -d "$ZUB_RUN/game-noaddons.XXXXXX")
  mkdir -p "$root/cstrike" "$root/updater"
  cp "$(dist_dir "$platform")/tests/zubplugin$sfx" "$root/updater/"
  out=$(run_sim "$platform" "$root" ../updater/zubplugin)
  expect_lines "$platform: missing cstrike/addons" "$out" "Failed to open output file: cstrike/addons/$main$sfx"
  expect_count "$platform: missing cstrike/addons sends no load command" "$out" "$LOAD_LINE" 0

  # A redirect to another host is followed.
  publish_sample "$platform" "$docroot"
  touch "$docroot/.redirect"
  root=$(make_update_root "$platform" redirect)
  out=$(run_sim "$platform" "$root")
  rm -f "$docroot/.redirect"
  expect_lines "$platform: module fetched through a redirect" "$out" "ZUB main plugin 1.0 loaded"
  grep -q '"GET /'"$main$sfx"' HTTP/1.0" 302' "$nginx_run/access.log" \
    && record_result pass "$platform: the update server answered 302" \
    || record_result fail "$platform: the update server answered 302"

  stop_update_nginx "$nginx_run"
done
