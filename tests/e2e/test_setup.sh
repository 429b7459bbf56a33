# scripts/setup's package check (missing_packages of scripts/lib.sh) against what dpkg-query answers on
# machines of every kind, here an amd64 host: each package counts only when installed for the
# architecture that setup asks for. Sourced by tests/run-isolated.

# What the fake dpkg-query knows, "NAME=ARCH STATUS;ARCH STATUS..." (the -W -f format setup asks for);
# a name it does not know is not installed (status 1, as dpkg-query answers).
declare -A dpkg_answers
fake_dpkg_query() {
  local name=${!#} answer
  answer=${dpkg_answers[$name]:-}
  [ -n "$answer" ] || return 1
  tr ';' '\n' <<<"$answer"
}

# case | package setup asks for | what dpkg-query knows of its name | missing?
while IFS='|' read -r name wanted answer missing; do
  name=$(echo $name) wanted=$(echo $wanted) answer=$(echo "$answer" | sed 's/^ *//; s/ *$//') missing=$(echo $missing)
  dpkg_answers=()
  [ -z "$answer" ] || dpkg_answers[${wanted%%:*}]=$answer
  got=$(ZUB_DPKG_QUERY=fake_dpkg_query ZUB_NATIVE_ARCH=amd64 missing_packages "$wanted")
  want=; [ "$missing" = yes ] && want=$wanted
  [ "$got" = "$want" ] && record_result pass "setup: $name: $wanted ${want:+not }installed" ||
    record_result fail "setup: $name: $wanted" "missing_packages said '$got', wanted '$want'"
done <<'CASES'
only the i386 copy of a dev package      | libsodium-dev     | i386 ii                | yes
the native copy                          | libsodium-dev     | amd64 ii               | no
both copies                              | libsodium-dev     | i386 ii ;amd64 ii      | no
the native copy removed, i386 kept       | libsodium-dev     | amd64 rc ;i386 ii      | yes
the native copy half installed           | libsodium-dev     | amd64 iU               | yes
not installed at all                     | libsodium-dev     |                        | yes
a package of architecture all            | ca-certificates   | all ii                 | no
a package of architecture all, removed   | ca-certificates   | all rc                 | yes
wine32 asked for as i386, installed      | wine32:i386       | i386 ii                | no
wine32 asked for as i386, not installed  | wine32:i386       |                        | yes
an i386 package, only the native copy    | libc6:i386        | amd64 ii               | yes
CASES

# Several at once: only the missing ones, in order; and every package that setup installs is named so
# that the check can hold (wine32 exists for i386 only).
dpkg_answers=([libsodium-dev]="i386 ii" [cmake]="amd64 ii" [wine32]="i386 ii" [nginx]="")
got=$(ZUB_DPKG_QUERY=fake_dpkg_query ZUB_NATIVE_ARCH=amd64 missing_packages cmake libsodium-dev wine32:i386 nginx | tr '\n' ' ')
[ "$got" = "libsodium-dev nginx " ] && record_result pass "setup: several packages: only the missing ones, in order" ||
  record_result fail "setup: several packages: only the missing ones, in order" "got '$got'"
grep -qE '^  .* wine32:i386( |$)' "$ZUB_REPO/scripts/setup" && record_result pass "setup: asks for wine32 as wine32:i386" ||
  record_result fail "setup: asks for wine32 as wine32:i386"
