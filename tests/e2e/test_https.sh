# The update over https: the https test build (dist/TARGET/tests/https, update host
# https://updates.zub.test) against nginx on 127.0.0.1:443 with certificates of the test run's CA,
# which the system bundles of the test namespace hold (ZUB_TLS_DIR and the bundles: tests/run-isolated).
# A fresh install, an unchanged start and a new release load the right module; a certificate for
# another name, of an unknown CA, expired, without serverAuth or signed with SHA-1 is refused with its
# console line, and the installed module is loaded still; so is a redirect to a target that is not
# https, however spelled. A fresh install also comes through a chain to the system's root self-signed
# with SHA-1, through a chain of 20 KiB, and (Linux) with SSL_CERT_FILE naming a missing or empty file,
# which one line names; a signature file with an empty line after it installs. The pinned test build (dist/TARGET/tests/pinned) trusts only the fixed root
# of tests/fixtures/tls: it installs from a server with that root's certificate and refuses the
# system's.
V1=2000000000 V2=2000000100 V3=2000000200
HTTPS_BUDGET_MS=6000  # ZUB_UPDATE_TIME_BUDGET_MS of the test builds
# Takes every connection on 127.0.0.9:8081 and holds it, answering nothing; creates READY once it listens.
STALLER='
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.9", 8081))
listener.listen(64)
open(sys.argv[1], "w").close()
held = []
while True:
    held.append(listener.accept()[0])
    held[-1].settimeout(1)
    try:
        line = held[-1].recv(200).split(b"\r\n")[0].decode("latin-1")
    except OSError:
        line = ""
    print("accepted", line, flush=True)
'

# nginx as the update server over https only, with CERT (ZUB_TLS_DIR/CERT.pem and its key), at
# OpenSSL's security level 0 so that it serves a SHA-1-signed certificate too.
start_https_update_nginx() {  # DOCROOT RUNDIR CERT
  local key=$3
  case $3 in updates-*) key=updates ;; esac
  OPENSSL_CONF=$ZUB_TLS_DIR/openssl-seclevel0.cnf run_nginx "$2" <<CONF
    keepalive_timeout 0;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:443 ssl;
        ssl_certificate $ZUB_TLS_DIR/$3.pem;
        ssl_certificate_key $ZUB_TLS_DIR/$key.key;
        root $1;
    }
CONF
}

# nginx answering every request over https with a 302 to TARGET and the same path, and serving
# DOCROOT in plain http on 127.0.0.1:80, where each request is logged in RUNDIR/plain.log.
start_https_redirect_nginx() {  # DOCROOT RUNDIR TARGET
  run_nginx "$2" <<CONF
    keepalive_timeout 0;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:443 ssl;
        ssl_certificate $ZUB_TLS_DIR/updates.pem;
        ssl_certificate_key $ZUB_TLS_DIR/updates.key;
        location / { return 302 "$3\$request_uri"; }
    }
    server {
        listen 127.0.0.1:80;
        root $1;
        access_log $2/plain.log;
    }
CONF
}

https_root() {  # PLATFORM NAME: a game root with the https test build
  local root; root=$(make_update_root "$1" "$2")
  cp "$(dist_dir "$1")/tests/https/zubplugin$(module_suffix "$1")" "$root/cstrike/addons/"
  echo "$root"
}

# Wine's server and services up before the runs, with no console of theirs: a run's output otherwise
# waits for them to end, seconds after it.
wine_up() {  # TARGET
  [ "$(target_os "$1")" = windows ] || return 0
  WINEPREFIX=$(wine_prefix "$(target_bits "$1")") wineserver -p >/dev/null 2>&1 </dev/null
  run_wine --target "$1" "$(dist_dir "$1")/simserver/srcds_sim.exe" --help >/dev/null 2>&1 </dev/null
}
wine_down() {  # TARGET
  [ "$(target_os "$1")" = windows ] || return 0
  WINEPREFIX=$(wine_prefix "$(target_bits "$1")") wineserver -k 2>/dev/null
  WINEPREFIX=$(wine_prefix "$(target_bits "$1")") wineserver -w 2>/dev/null
}

if [ -z "${ZUB_TLS_SYSTEM_TRUST:-}" ]; then
  record_result fail "https updates" "no test CA in the system bundles (see the real servers' start)"
else
  for platform in $PLATFORMS; do
    target_names "$platform"
    docroot="$ZUB_RUN/https-$platform"
    run="$ZUB_RUN/nginx-https-$platform"
    mkdir -p "$docroot"
    if [ ! -f "$(dist_dir "$platform")/tests/https/zubplugin$sfx" ]; then
      record_result fail "$platform: https test build" "no dist/$platform/tests/https (built with ZUB_TLS=0?)"
      continue
    fi
    start_https_update_nginx "$docroot" "$run" updates || record_result fail "$platform: https nginx starts"
    wine_up "$platform"

    publish_release "$platform" "$docroot" $V1
    root=$(https_root "$platform" https)
    out=$(run_sim "$platform" "$root")
    expect_lines "$platform: https: a fresh install loads" "$out" "ZUB main plugin 1.0 loaded"
    expect_count "$platform: https: a fresh install prints nothing of the updater" "$out" "[ZUB Updater]" 0
    expect_same_file "$platform: https: the published module is installed" \
      "$root/cstrike/addons/$main$sfx" "$docroot/$main$sfx"

    out=$(run_sim "$platform" "$root")
    expect_lines "$platform: https: an unchanged start loads" "$out" "ZUB main plugin 1.0 loaded"
    expect_count "$platform: https: an unchanged start prints nothing of the updater" "$out" "[ZUB Updater]" 0
    expect_count "$platform: https: an unchanged start fetches no module" "$(cat "$run/access.log")" \
      "\"GET /$main$sfx HTTP/1.0\" 200" 1

    v2="$(dist_dir "$platform")/sample/v2/$main$sfx"
    publish_release "$platform" "$docroot" $V2 "$v2"
    out=$(run_sim "$platform" "$root")
    expect_lines "$platform: https: a new release loads" "$out" "ZUB main plugin 2.0 loaded"
    expect_count "$platform: https: a new release: one load command" "$out" "$LOAD_LINE" 1
    expect_same_file "$platform: https: the new release is installed" "$root/cstrike/addons/$main$sfx" "$v2"

    # A newer release waits on the server, so that only the certificate keeps it out.
    publish_release "$platform" "$docroot" $V3
    while IFS='|' read -r name cert line; do
      stop_update_nginx "$run"
      start_https_update_nginx "$docroot" "$run" "$cert" || record_result fail "$platform: https nginx starts ($cert)"
      out=$(run_sim "$platform" "$root" </dev/null)
      expect_lines "$platform: https: $name refused" "$out" "$line" \
        "[ZUB Updater] Loading the module installed before" "ZUB main plugin 2.0 loaded"
      expect_same_file "$platform: https: $name: the installed module kept" "$root/cstrike/addons/$main$sfx" "$v2"
    done <<ROWS
a certificate for another name|tls13|Failed to connect securely: certificate for another host
a certificate of an unknown CA|updates-untrusted|Failed to connect securely: certificate from an unknown authority
an expired certificate|updates-expired|Failed to connect securely: certificate expired
a leaf without server authentication|updates-eku|Failed to connect securely: certificate refused
a leaf signed with SHA-1|updates-sha1|Failed to connect securely: certificate refused
ROWS

    # Fresh installs (the newer release waiting on the server) through other chains and settings.
    : >"$ZUB_RUN/empty-bundle.pem"
    while IFS='|' read -r name cert bundle line; do
      [ -z "$bundle" ] || [ "$(target_os "$platform")" = linux ] || continue
      stop_update_nginx "$run"
      start_https_update_nginx "$docroot" "$run" "$cert" || record_result fail "$platform: https nginx starts ($cert)"
      fresh=$(https_root "$platform" "https-$cert")
      out=$(SSL_CERT_FILE=$bundle run_sim "$platform" "$fresh" </dev/null)
      expect_lines "$platform: https: a fresh install $name" "$out" "ZUB main plugin 1.0 loaded" ${line:+"$line"}
      expect_count "$platform: https: a fresh install $name: no other line of the updater" "$out" "[ZUB Updater]" \
        "$([ -n "$line" ] && echo 1 || echo 0)"
    done <<ROWS
through a root self-signed with SHA-1|updates-sha1root||
through a chain of 20 KiB|updates-chain20k||
with SSL_CERT_FILE missing|updates|$ZUB_RUN/no-bundle.pem|[ZUB Updater] SSL_CERT_FILE $ZUB_RUN/no-bundle.pem: no such file; the system's certificate authorities are used instead
with SSL_CERT_FILE empty|updates|$ZUB_RUN/empty-bundle.pem|[ZUB Updater] SSL_CERT_FILE $ZUB_RUN/empty-bundle.pem: empty; the system's certificate authorities are used instead
ROWS

    # The https host redirects each file to a target that is not https, spelled as a server may:
    # refused, and nothing is asked of the plain http server that serves the same files.
    while read -r target; do
      stop_update_nginx "$run"
      start_https_redirect_nginx "$docroot" "$run" "$target" || record_result fail "$platform: https nginx starts ($target)"
      out=$(run_sim "$platform" "$root" </dev/null)
      expect_lines "$platform: https: a redirect to $target refused" "$out" \
        "Failed to follow redirects: https to plain http refused" \
        "[ZUB Updater] Loading the module installed before" "ZUB main plugin 2.0 loaded"
      expect_same_file "$platform: https: a redirect to $target: the installed module kept" \
        "$root/cstrike/addons/$main$sfx" "$v2"
      [ -f "$run/plain.log" ] || record_result fail "$platform: https: the plain server's log" "no $run/plain.log"
      expect_count "$platform: https: a redirect to $target: nothing over plain http" "$(cat "$run/plain.log")" GET 0
    done <<ROWS
updates.zub.test:80
HTTP://updates.zub.test
hTtP://updates.zub.test:80
ROWS

    # A certificate whose revocation list, OCSP responder and issuer's copy are at a host that takes
    # every connection and never answers: the chain check (on Windows the system's, which fetches
    # them) ends with the update's budget, and the server goes on to its Unload and exit.
    stall="$ZUB_RUN/revocation-stall-$platform"
    mkdir -p "$stall"
    /usr/bin/python3 -c "$STALLER" "$stall/ready" >"$stall/connections.log" 2>&1 &
    stall_pid=$!
    for ((i = 0; i < 100; i++)); do [ -e "$stall/ready" ] && break; sleep 0.05; done
    stop_update_nginx "$run"
    start_https_update_nginx "$docroot" "$run" updates-revocation || record_result fail "$platform: https nginx starts (revocation)"
    # Bounded, so that a server held at Load or Unload fails the case rather than the run.
    out=$(timeout -k 5 60 bash -c '. "$0/scripts/lib.sh"; . "$0/tests/e2e/lib.sh"; run_sim "$@"' \
      "$ZUB_REPO" "$platform" "$root" --time-load </dev/null)
    expect_status "$platform: https: stalling revocation host: the server ends" $? 0
    load_ms=$(sed -nE 's/^\[sim\] Load took ([0-9]+)[.][0-9]+ ms$/\1/p' <<<"$out" | head -n 1)
    echo "  $platform: https: stalling revocation host: Load took ${load_ms:-?} ms, $(grep -c accepted "$stall/connections.log") connections to it: $(sed 's/^accepted //' "$stall/connections.log" | tr '\n' ';')"
    [ -n "$load_ms" ] && [ "$load_ms" -le $((HTTPS_BUDGET_MS + 1000)) ] &&
      record_result pass "$platform: https: stalling revocation host: Load ends within the budget" ||
      record_result fail "$platform: https: stalling revocation host: Load ends within the budget" "Load took ${load_ms:-?} ms"
    if [ "$(target_os "$platform")" = windows ]; then
      # Wine keeps no time-out of its own for the OCSP request it sends there (real Windows ends it
      # after dwUrlRetrievalTimeout, and the new release would install).
      expect_lines "$platform: https: stalling revocation host: timed out, the installed module loads" "$out" \
        "[ZUB Updater] Module refused: timed out (the update may take $HTTPS_BUDGET_MS ms)" \
        "[ZUB Updater] Loading the module installed before" "ZUB main plugin 2.0 loaded"
    else
      # mbedTLS asks no revocation host: the new release installs.
      expect_lines "$platform: https: stalling revocation host: the new release loads" "$out" "ZUB main plugin 1.0 loaded"
    fi
    kill "$stall_pid" 2>/dev/null
    wait "$stall_pid" 2>/dev/null

    # An empty line added after the signature (by an editor or an upload), as minisign -V takes it.
    stop_update_nginx "$run"
    start_https_update_nginx "$docroot" "$run" updates || record_result fail "$platform: https nginx starts (newline)"
    printf '\n' >>"$docroot/$main$sfx.minisig"
    fresh=$(https_root "$platform" https-newline)
    out=$(run_sim "$platform" "$fresh" </dev/null)
    expect_lines "$platform: https: a signature with an empty line after it installs" "$out" \
      "ZUB main plugin 1.0 loaded" --absent "[ZUB Updater] Module refused: malformed signature"
    expect_same_file "$platform: https: a signature with an empty line after it: its module is installed" \
      "$fresh/cstrike/addons/$main$sfx" "$docroot/$main$sfx"

    pinned=$(make_update_root "$platform" pinned)
    cp "$(dist_dir "$platform")/tests/pinned/zubplugin$sfx" "$pinned/cstrike/addons/"
    stop_update_nginx "$run"
    start_https_update_nginx "$docroot" "$run" updates-pinned || record_result fail "$platform: https nginx starts (pinned)"
    out=$(run_sim "$platform" "$pinned" </dev/null)
    expect_lines "$platform: https: the pinned build installs from its own root" "$out" "ZUB main plugin 1.0 loaded"
    expect_count "$platform: https: the pinned build prints nothing of the updater" "$out" "[ZUB Updater]" 0
    stop_update_nginx "$run"
    start_https_update_nginx "$docroot" "$run" updates || record_result fail "$platform: https nginx starts (system)"
    publish_release "$platform" "$docroot" $((V3 + 100)) "$v2"
    out=$(run_sim "$platform" "$pinned" </dev/null)
    expect_lines "$platform: https: the pinned build refuses a root of the system's" "$out" \
      "Failed to connect securely: certificate from an unknown authority" \
      "[ZUB Updater] Loading the module installed before" "ZUB main plugin 1.0 loaded"
    stop_update_nginx "$run"
    wine_down "$platform"
  done
fi
