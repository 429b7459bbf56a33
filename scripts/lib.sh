# Shared shell helpers for the project's scripts; sourced, not run.
log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }
die() { log "error: $*"; exit 1; }
# Root is needed (apt-get, debootstrap, chroot, namespaces). need_root "$@" (the script's arguments):
# not root, the script runs itself again through sudo, keeping the ZUB_* settings; without sudo, it
# says how to run it instead.
need_root() {
  [ "$(id -u)" = 0 ] && return 0
  command -v sudo >/dev/null 2>&1 ||
    die "run as root (apt-get, debootstrap, chroot and namespaces need it): as root (su -), or install sudo"
  local keep=() name
  for name in $(compgen -e); do
    case $name in ZUB_* | WINEPREFIX) keep+=("$name=${!name}") ;; esac
  done
  log "not root: running again through sudo"
  exec sudo -- env ${keep[@]+"${keep[@]}"} "$0" "$@"
}
zub_cache() { echo "${ZUB_CACHE:-/var/cache/zubplugin}"; }

# The deliverables' targets, OS-processor: each has its own dist/TARGET folder.
ZUB_ALL_TARGETS="linux-i686 windows-i686 linux-x86_64 windows-x86_64"
target_os() { echo "${1%%-*}"; }  # TARGET: linux or windows
target_bits() { case $1 in *-x86_64) echo 64 ;; *) echo 32 ;; esac; }  # TARGET: 32 or 64
# The main plugin's module name (without suffix): one per width, so that both share an update server.
main_module_name() { [ "$(target_bits "$1")" = 64 ] && echo zubplugin_amd64 || echo zubplugin_i486; }
module_suffix() { [ "$(target_os "$1")" = windows ] && echo .dll || echo .so; }  # TARGET (or OS)

# The Debian 11 build roots: i386 for 32-bit Linux, amd64 for 64-bit; ZUB_ROOT_ARCH picks the one
# that in_buildroot enters (i386 unless set).
buildroot_dir() {  # [i386|amd64]
  case ${1:-${ZUB_ROOT_ARCH:-i386}} in
    amd64) echo "${ZUB_BUILDROOT64:-$(zub_cache)/buildroot-bullseye-amd64}" ;;
    *) echo "${ZUB_BUILDROOT:-$(zub_cache)/buildroot-bullseye-i386}" ;;
  esac
}
target_root_arch() { [ "$(target_bits "$1")" = 64 ] && echo amd64 || echo i386; }  # TARGET
# Runs a command in the build root of a Linux TARGET.
in_target_root() {  # TARGET COMMAND...
  local arch; arch=$(target_root_arch "$1"); shift
  ZUB_ROOT_ARCH=$arch in_buildroot "$@"
}
zub_repo() { (cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd); }
# The updater's version, from the tree's VERSION file (as cmake/zub-version.cmake reads it).
zub_version() {
  local version; version=$(head -n 1 "$(zub_repo)/VERSION")
  [[ $version =~ ^[0-9]+(\.[0-9]+)*(-[0-9A-Za-z.]+)?$ ]] && [ ${#version} -le 24 ] ||
    { log "VERSION holds \"$version\", not a version such as 1.2 or 1.3.0-rc1"; return 1; }
  echo "$version"
}

# Runs a command inside the build root with /proc and /dev, in a private mount namespace.
in_buildroot_raw() {
  local root; root=$(buildroot_dir)
  unshare -m --propagation private sh -c '
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    exec chroot "$root" "$@"' sh "$root" "$@"
}

# Runs a command inside the build root with the checkout (and ZUB_BIND_EXTRA, space-separated
# directories) mounted at the same paths as outside, so that paths mean the same on both sides.
# ZUB_HOSTS_FILE and ZUB_RESOLV_FILE, when set, replace the build root's /etc/hosts and /etc/resolv.conf
# for this command.
in_buildroot() {
  local root repo; root=$(buildroot_dir); repo=$(zub_repo)
  unshare -m --propagation private sh -c '
    root=$1 repo=$2; shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    for dir in "$repo" ${ZUB_BIND_EXTRA:-}; do
      mkdir -p "$root$dir" && mount --bind "$dir" "$root$dir"
    done
    if [ -n "${ZUB_RESOLV_FILE:-}" ]; then mount --bind "$ZUB_RESOLV_FILE" "$root/etc/resolv.conf"; fi
    if [ -n "${ZUB_HOSTS_FILE:-}" ]; then
      [ -e "$root/etc/hosts" ] || : >"$root/etc/hosts"
      mount --bind "$ZUB_HOSTS_FILE" "$root/etc/hosts"
    fi
    here=$PWD
    [ -d "$root$here" ] || here=/
    exec chroot "$root" sh -c "cd \"\$1\" && shift && exec \"\$@\"" sh "$here" "$@"' sh "$root" "$repo" "$@"
}

# A Wine server of our own for this mount namespace. Wine keeps its server socket in a directory
# under /tmp whose name the prefix records (Debian's Wine: $WINEPREFIX/wineserver), so every run that
# shares the prefix would share one server, and with it that server's network namespace. A private
# tmpfs over that directory makes this namespace start its own; the same for both prefixes.
private_wine_server_dir() {
  ensure_wine_prefix 32 && ensure_wine_prefix 64
  local names dir
  # One name a line: the files end without a newline.
  names=$(for dir in "$(wine_prefix 32)" "$(wine_prefix 64)"; do cat "$dir/wineserver" 2>/dev/null; echo; done)
  for dir in ".wine-$(id -u)" $names; do
    mkdir -p "/tmp/$dir" && chmod 700 "/tmp/$dir"
    mount -t tmpfs -o mode=700 tmpfs "/tmp/$dir"
  done
}

# The names of the test runs and the demo: updates.zub.test is the update server (127.0.0.1),
# other.zub.test its redirect target, mirror1 and mirror2 the update hosts of the mirror build, the
# rest the real HTTP and https servers of the unit tests (tests/realservers/start).
write_test_hosts() {  # FILE
  cat >"$1" <<'HOSTS'
127.0.0.1 localhost updates.zub.test
127.0.0.2 other.zub.test
127.0.0.3 third.zub.test
127.0.0.4 mirror1.zub.test
127.0.0.5 mirror2.zub.test
127.0.0.10 nginx.zub.test
127.0.0.11 lighttpd.zub.test
127.0.0.12 python.zub.test
127.0.0.20 tls13.zub.test wrong.zub.test
127.0.0.21 tls12.zub.test
127.0.0.22 expired.zub.test
127.0.0.23 future.zub.test
127.0.0.24 chain.zub.test
127.0.0.25 untrusted.zub.test
127.0.0.26 sni.zub.test nosni.zub.test
127.0.0.27 cdn.zub.test
127.0.0.40 sha1root.zub.test sha1leaf.zub.test sha1mid.zub.test eku.zub.test chain20k.zub.test chain32k.zub.test chain56k.zub.test
127.0.0.41 chain20k-tls12.zub.test
HOSTS
}

# The inside of scripts/in-test-namespace (a fresh network and mount namespace): loopback up,
# DIR/hosts over /etc/hosts (the test names, unless DIR/hosts is there already), DIR/resolv.conf over
# /etc/resolv.conf (empty: no name server, unless it is there already), both also for in_buildroot
# (ZUB_HOSTS_FILE, ZUB_RESOLV_FILE, DIR added to ZUB_BIND_EXTRA), and a Wine server of this
# namespace's own (not with --no-wine). Status 1 when something could not be set up.
setup_test_namespace() {  # [--no-wine] DIR
  local wine=1
  if [ "${1:-}" = --no-wine ]; then wine=; shift; fi
  local dir=$1
  ip link set lo up || return 1
  [ -e "$dir/hosts" ] || write_test_hosts "$dir/hosts" || return 1
  [ -e "$dir/resolv.conf" ] || : >"$dir/resolv.conf" || return 1
  mount --bind "$dir/hosts" /etc/hosts && mount --bind "$dir/resolv.conf" /etc/resolv.conf || return 1
  export ZUB_HOSTS_FILE="$dir/hosts" ZUB_RESOLV_FILE="$dir/resolv.conf"
  case " ${ZUB_BIND_EXTRA:-} " in
    *" $dir "*) ;;
    *) export ZUB_BIND_EXTRA="${ZUB_BIND_EXTRA:+$ZUB_BIND_EXTRA }$dir" ;;
  esac
  [ -z "$wine" ] || { private_wine_server_dir && wine_test_hosts "$(wine_prefix 32)" && wine_test_hosts "$(wine_prefix 64)"; }
}

# The test run's CA among the system's authorities, in this mount namespace: the host's bundle and
# each build root's, with CA-FILE (one or more PEM certificates) added, bound over them (copies in DIR). So Linux programs trust it
# without SSL_CERT_FILE, and so does Wine, whose server takes the host's bundle into its root store
# when it starts: no Wine program may have run in this namespace before. Namespaces made inside it
# inherit the mounts. Status 1 when a bundle is missing (scripts/setup installs ca-certificates).
trust_test_ca() {  # CA-FILE DIR
  local root bundle copy
  for root in "" "$(buildroot_dir i386)" "$(buildroot_dir amd64)"; do
    bundle=$root/etc/ssl/certs/ca-certificates.crt
    [ -f "$bundle" ] || { log "no $bundle (scripts/setup installs it)"; return 1; }
    copy="$2/bundle-$(echo "${root:-host}" | tr -c 'a-zA-Z0-9\n' _).crt"
    { cat "$bundle" && echo && cat "$1"; } >"$copy" && mount --bind "$copy" "$bundle" || return 1
  done
}

# The test names for Windows programs too: the updater's resolver (c-ares) reads Windows' hosts file,
# not /etc/hosts. Bound over the prefix's own in this mount namespace, so that changes to DIR/hosts
# (hide_host) show there as well.
wine_test_hosts() {  # PREFIX
  local hosts="$1/drive_c/windows/system32/drivers/etc/hosts"
  mkdir -p "$(dirname "$hosts")" && { [ -e "$hosts" ] || : >"$hosts"; } && mount --bind "$ZUB_HOSTS_FILE" "$hosts"
}

# Two Wine prefixes: a 32-bit one for the i686 programs and a 64-bit one for the x86-64 programs,
# which run under Wine's 64-bit loader (Debian puts only the 32-bit one's wrapper on the PATH).
wine_prefix() {  # [32|64]
  if [ "${1:-32}" = 64 ]; then echo "${WINEPREFIX64:-$(zub_cache)/wineprefix64}"; else echo "${WINEPREFIX:-$(zub_cache)/wineprefix}"; fi
}
wine_loader() { [ "${1:-32}" = 64 ] && echo /usr/lib/wine/wine64 || echo wine; }  # [32|64]
wine_arch() { [ "${1:-32}" = 64 ] && echo win64 || echo win32; }  # [32|64]
# Makes the prefix of that width on first use.
ensure_wine_prefix() {  # [32|64]
  local bits=${1:-32} prefix; prefix=$(wine_prefix "$bits")
  if [ ! -f "$prefix/.zub-ready" ]; then
    mkdir -p "$prefix"
    WINEPREFIX=$prefix WINEARCH=$(wine_arch "$bits") WINEDEBUG=-all "$(wine_loader "$bits")" wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
    touch "$prefix/.zub-ready"
  fi
}
# The command words that run a Windows program of TARGET under Wine, in WINE_COMMAND (an array).
# RES_OPTIONS, unless the caller sets it: Wine does not pass on the refusal of a loopback port where no
# name server listens, so without it a name outside the hosts file waits out c-ares' own 5 s, 4 tries.
set_wine_command() {  # TARGET
  local bits; bits=$(target_bits "$1")
  ensure_wine_prefix "$bits"
  WINE_COMMAND=(env RES_OPTIONS="${RES_OPTIONS:-timeout:1 attempts:1}" WINEPREFIX="$(wine_prefix "$bits")"
    WINEARCH="$(wine_arch "$bits")" WINEDEBUG=-all "$(wine_loader "$bits")")
}
# Runs a Windows program under Wine with the project's prefix of its width (32-bit unless TARGET).
run_wine() {  # [--target TARGET] PROGRAM ARGS...
  local target=windows-i686
  if [ "${1:-}" = --target ]; then target=$2; shift 2; fi
  set_wine_command "$target"
  "${WINE_COMMAND[@]}" "$@"
}
# A path of this machine as a Windows program under Wine names it (drive Z: is the root).
wine_dos_path() { printf 'Z:%s' "${1//\//\\}"; }  # PATH
# Runs a program of TARGET: a Linux one in its build root, a Windows one under Wine.
run_target() {  # TARGET PROGRAM ARGS...
  local target=$1; shift
  if [ "$(target_os "$target")" = windows ]; then run_wine --target "$target" "$@"; else in_target_root "$target" "$@"; fi
}

# nginx as the update server, in the current network namespace: updates.zub.test (127.0.0.1:80)
# serves DOCROOT; other.zub.test (127.0.0.2:80) serves the same files as a redirect target. While
# DOCROOT/.redirect exists, 127.0.0.1 answers every request with a 302 to 127.0.0.2; while
# DOCROOT/.slow exists, it sends a module in about three seconds.
start_update_nginx() {  # DOCROOT RUNDIR
  local docroot=$1
  run_nginx "$2" <<CONF
    keepalive_timeout 0;
    map \$uri \$slow_rate { ~\\.dll 120k; default 16k; }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:80;
        root $docroot;
        location / {
            if (-f $docroot/.redirect) { return 302 http://other.zub.test\$request_uri; }
            if (-f $docroot/.slow) { set \$limit_rate \$slow_rate; }
        }
    }
    server {
        listen 127.0.0.2:80;
        root $docroot;
    }
CONF
}
# nginx as root in the current network namespace, everything it writes in RUNDIR (its log in
# RUNDIR/access.log); the http block's own lines come on standard input. Stopped by stop_update_nginx.
run_nginx() {  # RUNDIR < HTTP-LINES
  local run=$1
  mkdir -p "$run"
  {
    cat <<CONF
daemon on;
user root;
pid $run/nginx.pid;
error_log $run/error.log;
worker_processes 1;
events { worker_connections 64; }
http {
    access_log $run/access.log;
    client_body_temp_path $run/body; proxy_temp_path $run/proxy; fastcgi_temp_path $run/fastcgi;
    uwsgi_temp_path $run/uwsgi; scgi_temp_path $run/scgi;
CONF
    cat
    echo "}"
  } >"$run/nginx.conf"
  nginx -c "$run/nginx.conf" -p "$run" -e "$run/error.log"
}
stop_update_nginx() {  # RUNDIR
  [ -f "$1/nginx.pid" ] && kill "$(cat "$1/nginx.pid")" 2>/dev/null
  local i; for i in 1 2 3 4 5 6 7 8 9 10; do [ -f "$1/nginx.pid" ] || break; sleep 0.1; done
  return 0
}

# The packages of the list that are not installed, one a line. A package is named as apt-get takes
# it: NAME for the host's own architecture, NAME:ARCH for another (wine32:i386). Each is checked for
# that architecture: dpkg-query answers "installed" for a bare name when only another architecture's
# copy is there (libsodium-dev:i386 on an amd64 host), which does not build anything native. A package
# of architecture "all" serves every one. ZUB_DPKG_QUERY and ZUB_NATIVE_ARCH stand in for dpkg-query
# and the host's architecture in a test.
missing_packages() {  # PACKAGE...
  local native wanted name arch
  native=${ZUB_NATIVE_ARCH:-$(dpkg --print-architecture)}
  for wanted in "$@"; do
    name=${wanted%%:*} arch=$native
    [ "$name" = "$wanted" ] || arch=${wanted#*:}
    ${ZUB_DPKG_QUERY:-dpkg-query} -W -f='${Architecture} ${db:Status-Abbrev}\n' "$name" 2>/dev/null |
      awk -v arch="$arch" '($1 == arch || $1 == "all") && $2 == "ii" { found = 1 } END { exit !found }' ||
      echo "$wanted"
  done
}

# apt-get install of the packages not installed yet (needs root).
apt_install_missing() {
  local missing=()
  mapfile -t missing < <(missing_packages "$@")
  ((${#missing[@]})) || return 0
  log "installing ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
}

# deb-src entries mirroring the Debian deb822 entries (same URIs, suites, components, keyring).
add_deb_src() {
  local main=/etc/apt/sources.list.d/debian.sources
  if [ -f "$main" ]; then
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "") {
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, suites, comps
          if (signed != "") printf "Signed-By: %s\n", signed
          printf "\n"
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
        if (key == "types:") types = val
        else if (key == "uris:") uris = val
        else if (key == "suites:") suites = val
        else if (key == "components:") comps = val
        else if (key == "signed-by:") signed = val
        else if (key == "enabled:") enabled = tolower(val)
      }
      END { flush() }' "$main" >"$deb_src_file.new"
  elif [ -f /etc/apt/sources.list ]; then
    # One-line style: the same lines as deb-src, written as a one-line list.
    deb_src_file=/etc/apt/sources.list.d/zub-debian-src.list
    sed -n 's/^[ \t]*deb\([ \t]\)/deb-src\1/p' /etc/apt/sources.list >"$deb_src_file.new"
  else
    die "no Debian package source found in /etc/apt"
  fi
  [ -s "$deb_src_file.new" ] || { rm -f "$deb_src_file.new"; die "no deb entries to mirror as deb-src"; }
  mv "$deb_src_file.new" "$deb_src_file"
  log "added $deb_src_file"
}

has_deb_src() {
  grep -hqs -e '^[ \t]*deb-src[ \t]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    || grep -hqsi -e '^[ \t]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources
}

# Makes `apt-get source PACKAGE` work: source entries may be there with stale lists; only when none
# serves PACKAGE are Debian's added (deb-src lines mirroring the deb entries).
ensure_source_package() {  # PACKAGE
  deb_src_file=/etc/apt/sources.list.d/zub-debian-src.sources
  apt-get source --print-uris -qq "$1" >/dev/null 2>&1 && return 0
  has_deb_src && apt-get update -qq
  apt-get source --print-uris -qq "$1" >/dev/null 2>&1 && return 0
  [ -f "$deb_src_file" ] || [ -f "${deb_src_file%.sources}.list" ] || add_deb_src
  apt-get update -qq
}
