# The maker's fleet tools: scripts/package's archives (refused builds; the four unpacked into one
# game directory, checked with minisign and sha256sum, and servers of both widths run from it), and
# scripts/fleet-report over a real nginx access log and an Apache one, plain and gzip-compressed.

version=$(zub_version)
packages="$ZUB_RUN/packages"
test_builds=()
for platform in $PLATFORMS; do test_builds+=("$(dist_dir "$platform")/tests/zubplugin$(module_suffix "$platform")"); done
first=${test_builds[0]}
minisign -G -W -p "$ZUB_RUN/stranger.pub" -s "$ZUB_RUN/stranger.key" -f >/dev/null 2>&1
# The first build, as a stale one: another version in its description (same length, same layout).
stale="$ZUB_RUN/stale/$(basename "$first")"
mkdir -p "$(dirname "$stale")"
sed "s/ZUB Server Plugin Updater $version/ZUB Server Plugin Updater ${version//?/9}/" "$first" >"$stale"
printf 'not a module\n' >"$ZUB_RUN/not-a-module.so"

# Refused builds: ARGS | what the error says. A refusal packages nothing.
while IFS='|' read -r args why; do
  rm -rf "$packages"
  out=$(eval "\"\$ZUB_REPO/scripts/package\" -o \"\$packages\" $args" 2>&1) && rc=0 || rc=$?
  if [ $rc -ne 0 ] && grep -qF -- "$why" <<<"$out" && [ -z "$(ls -A "$packages" 2>/dev/null)" ]; then
    record_result pass "package refuses: $why"
  else
    record_result fail "package refuses: $why" "status $rc, archives: $(ls "$packages" 2>/dev/null | paste -sd ' '): $out"
  fi
done <<EOF
-s "\$E2E_KEYS/maker.key" "\$(dist_dir ${PLATFORMS%% *})/zubplugin$(module_suffix "${PLATFORMS%% *}")"|trusts no public key
-s "\$E2E_KEYS/maker.key" "\$first"|trusts a test key
--testing -s "\$ZUB_RUN/stranger.key" "\$first"|does not trust
--testing -s "\$E2E_KEYS/maker.key" "\$stale"|not $version as VERSION says
--testing -s "\$E2E_KEYS/maker.key" "\$first" "\$first"|are both
--testing -s "\$E2E_KEYS/maker.key" "\$ZUB_RUN/not-a-module.so"|is not an updater build
EOF

# Without a terminal (a new session, standard input /dev/null) a key with a password fails at once.
printf 'pw %s\npw %s\n' $$ $$ | minisign -G -p "$ZUB_RUN/pw.pub" -s "$ZUB_RUN/pw.key" -f >/dev/null 2>&1
rm -rf "$packages"
err=$(timeout 20 setsid -w "$ZUB_REPO/scripts/package" --testing -s "$ZUB_RUN/pw.key" -o "$packages" "$first" </dev/null 2>&1 >/dev/null)
rc=$?
[ $rc = 1 ] && grep -qF "a key with a password needs a terminal" <<<"$err" && [ -z "$(ls -A "$packages" 2>/dev/null)" ] &&
  record_result pass "package: without a terminal, a key with a password fails at once" ||
  record_result fail "package: without a terminal, a key with a password fails at once" "status $rc: $err"

rm -rf "$packages"
if "$ZUB_REPO/scripts/package" --testing -s "$E2E_KEYS/maker.key" -o "$packages" "${test_builds[@]}" >"$ZUB_RUN/package.out" 2>&1; then
  record_result pass "package: the test builds of $PLATFORMS"
else
  record_result fail "package: the test builds of $PLATFORMS" "$(cat "$ZUB_RUN/package.out")"
fi

# Every archive unpacked into one fresh game directory, as operators do: tar and zip into cstrike/.
root=$(mktemp -d "$ZUB_RUN/game-packages.XXXXXX")
mkdir -p "$root/cstrike"
for platform in $PLATFORMS; do
  bits=$(target_bits "$platform") sfx=$(module_suffix "$platform")
  want=$(printf '%s\n' "addons/zubupdater$bits$sfx" "addons/zubupdater$bits.vdf" \
    "addons/zubupdater-$platform.SHA256SUMS" "addons/zubupdater-$platform.SHA256SUMS.minisig" | sort)
  if [ "$(target_os "$platform")" = linux ]; then
    archive="$packages/zubupdater-$version-$platform.tar.gz"
    members=$(tar -tzf "$archive" 2>/dev/null | sort)
    tar -xzf "$archive" -C "$root/cstrike" 2>/dev/null
  else
    archive="$packages/zubupdater-$version-$platform.zip"
    members=$(/usr/bin/python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' \
      "$archive" 2>/dev/null | sort)
    /usr/bin/python3 -m zipfile -e "$archive" "$root/cstrike" 2>/dev/null
  fi
  [ "$members" = "$want" ] && record_result pass "$platform: $(basename "$archive") holds the updater, its .vdf, the sums and their signature" ||
    record_result fail "$platform: $(basename "$archive") holds the updater, its .vdf, the sums and their signature" "$members"
  sums="zubupdater-$platform.SHA256SUMS"
  out=$(cd "$root/cstrike/addons" && minisign -V -q -p "$E2E_KEYS/maker.pub" -m "$sums" 2>&1 && sha256sum -c "$sums" 2>&1)
  expect_lines "$platform: its sums verify with minisign -V and sha256sum -c" "$out" \
    "zubupdater$bits$sfx: OK" "zubupdater$bits.vdf: OK"
  expect_same_file "$platform: the unpacked updater is the build" "$root/cstrike/addons/zubupdater$bits$sfx" \
    "$(dist_dir "$platform")/tests/zubplugin$sfx"
done
# A changed updater fails its sums, and changed sums their signature.
check="$ZUB_RUN/check-packages"
rm -rf "$check" && cp -a "$root/cstrike/addons" "$check"
platform=${PLATFORMS%% *} bits=$(target_bits "${PLATFORMS%% *}") sfx=$(module_suffix "${PLATFORMS%% *}")
flip_byte "$check/zubupdater$bits$sfx" 1000
(cd "$check" && sha256sum -c --quiet "zubupdater-$platform.SHA256SUMS" >/dev/null 2>&1) &&
  record_result fail "$platform: a changed updater fails sha256sum -c" || record_result pass "$platform: a changed updater fails sha256sum -c"
echo >>"$check/zubupdater-$platform.SHA256SUMS"
minisign -V -q -p "$E2E_KEYS/maker.pub" -m "$check/zubupdater-$platform.SHA256SUMS" >/dev/null 2>&1 &&
  record_result fail "$platform: changed sums fail minisign -V" || record_result pass "$platform: changed sums fail minisign -V"

# Servers of both widths of each system run from the unpacked directory.
docroot="$ZUB_RUN/packages-docroot"
mkdir -p "$docroot"
start_update_nginx "$docroot" "$ZUB_RUN/nginx-packages" || record_result fail "packages: nginx starts"
for platform in $PLATFORMS; do publish_sample "$platform" "$docroot"; done
for os in linux windows; do
  [[ " $PLATFORMS " == *" $os-i686 "* && " $PLATFORMS " == *" $os-x86_64 "* ]] || continue
  for platform in "$os-i686" "$os-x86_64"; do
    run_sim "$platform" "$root" >"$ZUB_RUN/packages-$platform.out" &
  done
  wait
  for platform in "$os-i686" "$os-x86_64"; do
    main=$(main_module_name "$platform") sfx=$(module_suffix "$platform")
    out=$(cat "$ZUB_RUN/packages-$platform.out")
    expect_lines "$platform: the server runs the unpacked updater and loads its module" "$out" \
      "ZUB main plugin 1.0 loaded" "[sim] ServerCommand: plugin_load addons/$main"
    expect_count "$platform, unpacked: nothing refused" "$out" "[ZUB Updater]" 0
    expect_same_file "$platform, unpacked: its module is the published one" "$root/cstrike/addons/$main$sfx" "$docroot/$main$sfx"
  done
done
stop_update_nginx "$ZUB_RUN/nginx-packages"

# fleet-report over the real nginx's log: starts made with curl under the updater's User-Agent.
# COUNT  PATH  USER-AGENT
fleet_docroot="$ZUB_RUN/fleet-docroot" fleet_nginx="$ZUB_RUN/nginx-fleet"
mkdir -p "$fleet_docroot"
for file in zubplugin_i486.so zubplugin_amd64.so zubplugin_i486.dll zubplugin_amd64.dll; do
  echo module >"$fleet_docroot/$file" && echo signature >"$fleet_docroot/$file.minisig"
done
start_update_nginx "$fleet_docroot" "$fleet_nginx" || record_result fail "fleet-report: nginx starts"
new=1798800000 old=1798000000
while read -r count path agent; do
  for ((i = 0; i < count; i++)); do
    curl -s -o /dev/null -A "$agent" "http://updates.zub.test$path"
  done
done <<EOF
3 /zubplugin_i486.so.minisig zub-updater/$version (linux-i686; release=$new; state=healthy)
1 /zubplugin_i486.so.minisig zub-updater/$version (linux-i686; release=$new; state=trial)
1 /zubplugin_i486.so zub-updater/$version (linux-i686; release=$new; state=trial)
4 /zubplugin_i486.so.minisig zub-updater/$version (linux-i686; release=$old; state=waiting:$new)
2 /zubplugin_i486.so.minisig zub-updater/$version (linux-i686; release=$old; state=rolled-back:$new)
2 /zubplugin_amd64.so.minisig zub-updater/$version (linux-x86_64; release=none; state=trial)
1 /zubplugin_amd64.so.minisig zub-updater/$version (linux-x86_64; release=$old; state=withdrawn:$new)
2 /zubplugin_i486.dll.minisig zub-updater/$version (windows-i686; release=$old; state=healthy)
1 /zubplugin_amd64.dll.minisig zub-updater/$version (windows-x86_64; release=$new; state=healthy)
1 /zubplugin_amd64.dll.minisig?cache=no zub-updater/$version (windows-x86_64; release=$new; state=trial)
2 /zubplugin_amd64.so.minisig curl/7.88.1
1 /zubplugin_amd64.so.minisig zub-updater/$version (linux-x86_64; release=soon; state=healthy)
1 /zubplugin_amd64.so.minisig zub-updater/$version (linux-x86_64; state=healthy)
1 /zubplugin_i486.so.minisig zub-updater/$version (linux-i686; release=$new; state=healthy) "quoted"
EOF
# One more start, sent to a redirect: the 302 is not a start, the request it leads to (other.zub.test,
# the same log) is.
touch "$fleet_docroot/.redirect"
curl -s -L -o /dev/null -A "zub-updater/$version (windows-i686; release=$old; state=waiting:$new)" \
  "http://updates.zub.test/zubplugin_i486.dll.minisig"
rm -f "$fleet_docroot/.redirect"
stop_update_nginx "$fleet_nginx"
# The log as a host rotates it: the older part compressed, the newer plain.
log="$fleet_nginx/access.log"
total=$(wc -l <"$log")
head -n $((total / 2)) "$log" | gzip >"$ZUB_RUN/access.log.2.gz"
tail -n +$((total / 2 + 1)) "$log" >"$ZUB_RUN/access.log.1"
expected_nginx="lines	$total	starts	18	malformed	3	other_clients	2	redirects	1	outside	0	unreadable	0
version	$version	18
release	linux-i686	$new	4	3	1	0	0	0
release	linux-i686	$old	6	0	0	2	0	4
rollout	linux-i686	$new	4	10	4
rollback	linux-i686	$new	127.0.0.1	-	-	2	rolled-back	$old
release	linux-x86_64	$old	1	0	0	0	1	0
release	linux-x86_64	none	2	0	2	0	0	0
rollout	linux-x86_64	$new	0	3	0
rollback	linux-x86_64	$new	127.0.0.1	-	-	1	withdrawn	$old
release	windows-i686	$old	3	2	0	0	0	1
rollout	windows-i686	$new	0	3	1
release	windows-x86_64	$new	2	1	1	0	0	0
rollout	windows-x86_64	$new	2	2	0"
# The rollback lines' first and last times are the run's: left out of the comparison.
report_tsv() { "$ZUB_REPO/scripts/fleet-report" --tsv "$@" 2>&1 | awk -F'\t' -v OFS='\t' '$1 == "window" {next} $1 == "rollback" {$5 = "-"; $6 = "-"} {print}'; }
for files in "$log" "$ZUB_RUN/access.log.2.gz $ZUB_RUN/access.log.1"; do
  # shellcheck disable=SC2086
  got=$(report_tsv $files)
  [ "$got" = "$expected_nginx" ] && record_result pass "fleet-report over nginx's log ($(basename -a $files | paste -sd ' '))" ||
    record_result fail "fleet-report over nginx's log ($(basename -a $files | paste -sd ' '))" \
      "$(diff <(echo "$expected_nginx") <(echo "$got"))"
done
out=$("$ZUB_REPO/scripts/fleet-report" "$log")
grep -qE "^  rollout of $new .* 40\.0%  4 of 10 starts run it, 4 wait for their turn$" <<<"$out" &&
  grep -qF "  rollbacks of $new: 2 starts from 1 address" <<<"$out" &&
  grep -qE "^    127\.0\.0\.1 +first .*, 2 starts: rolled back to $old$" <<<"$out" &&
  record_result pass "fleet-report's table: the rollout's share and the rollback of the newest release" ||
  { record_result fail "fleet-report's table: the rollout's share and the rollback of the newest release"; sed 's/^/    | /' <<<"$out"; }
out=$("$ZUB_REPO/scripts/fleet-report" --tsv --until @$(($(date +%s) - 86400)) "$log")
grep -qx "lines	$total	starts	0	malformed	0	other_clients	0	redirects	0	outside	24	unreadable	0" <<<"$out" &&
  record_result pass "fleet-report: the starts of now are outside yesterday's window" ||
  record_result fail "fleet-report: the starts of now are outside yesterday's window" "$out"

# The Apache fixture (vhost_combined and plain lines, \" escapes, "-" sizes, a zone of +0100, the
# window's edges, a cut line, a bad date), plain and compressed; bytes that are no log, and a
# compressed log cut short.
apache="$ZUB_REPO/tests/fixtures/fleet/apache-access.log"
gzip -c "$apache" >"$ZUB_RUN/apache-access.log.gz"
printf 'zub \xff\xfe\x00 /zubplugin_i486.so.minisig [02/Jan/2027:10:00:00 +0100] "GET /zubplugin_i486.so.minisig\n\x1f\x8b' \
  >"$ZUB_RUN/garbage.log"
head -c 20 "$ZUB_RUN/apache-access.log.gz" >"$ZUB_RUN/cut.log.gz"
expected_apache="lines	19	starts	9	malformed	2	other_clients	1	redirects	1	outside	2	unreadable	2
version	1.2	8
version	1.3	1
release	linux-i686	1798800000	2	1	1	0	0	0
release	linux-i686	1798000000	3	0	0	2	0	1
rollout	linux-i686	1798800000	2	5	1
rollback	linux-i686	1798800000	203.0.113.4	1798884000	1798887600	2	rolled-back	1798000000
release	linux-x86_64	1798800000	1	1	0	0	0	0
release	linux-x86_64	1798000000	1	1	0	0	0	0
rollout	linux-x86_64	1798800000	1	2	0
release	windows-i686	none	1	0	0	0	1	0
rollout	windows-i686	1798800000	0	1	0
rollback	windows-i686	1798800000	203.0.113.5	1798889400	1798889400	1	withdrawn	none
release	windows-x86_64	1798800000	1	1	0	0	0	0
rollout	windows-x86_64	1798800000	1	1	0"
for file in "$apache" "$ZUB_RUN/apache-access.log.gz"; do
  got=$("$ZUB_REPO/scripts/fleet-report" --tsv --since 2027-01-02 --until 2027-01-03T00:00:00Z "$file" 2>&1 | sed 1d)
  [ "$got" = "$expected_apache" ] && record_result pass "fleet-report over an Apache log ($(basename "$file"))" ||
    record_result fail "fleet-report over an Apache log ($(basename "$file"))" "$(diff <(echo "$expected_apache") <(echo "$got"))"
done
got=$("$ZUB_REPO/scripts/fleet-report" --tsv --redirects-are-starts --since 2027-01-02 --until 2027-01-03T00:00Z "$apache" |
  sed -n '2p; /^release	linux-x86_64	1798000000	/p')
[ "$got" = "lines	19	starts	10	malformed	2	other_clients	1	redirects	0	outside	2	unreadable	2
release	linux-x86_64	1798000000	2	2	0	0	0	0" ] &&
  record_result pass "fleet-report --redirects-are-starts: the redirected request is a start" ||
  record_result fail "fleet-report --redirects-are-starts: the redirected request is a start" "$got"
got=$("$ZUB_REPO/scripts/fleet-report" --tsv --since 2027-01-02T10:30+01:00 --hours 1 "$apache" | sed -n 2p)
[ "$got" = "lines	19	starts	1	malformed	0	other_clients	0	redirects	0	outside	14	unreadable	2" ] &&
  record_result pass "fleet-report --since --hours: a one-hour window" || record_result fail "fleet-report --since --hours: a one-hour window" "$got"
got=$("$ZUB_REPO/scripts/fleet-report" --tsv --since 2027-01-02 --until 2027-01-03T00:00Z "$ZUB_RUN/garbage.log" "$ZUB_RUN/cut.log.gz" "$apache" 2>/dev/null)
rc=$?
[ $rc = 1 ] && grep -qx "lines	21	starts	9	malformed	2	other_clients	1	redirects	1	outside	2	unreadable	3" <<<"$got" &&
  record_result pass "fleet-report: bytes that are no log and a cut gzip file counted, the other logs read" ||
  record_result fail "fleet-report: bytes that are no log and a cut gzip file counted, the other logs read" "status $rc: $got"
