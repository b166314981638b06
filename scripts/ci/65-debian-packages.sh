#!/usr/bin/env bash
# CI stage: the Debian packages on a clean Debian 12 root.
#  1. scripts/deb-packages builds them in build-deb/ (cpack -G DEB) and
#     checks them with lintian.
#  2. A minimal Debian 12 root (debootstrap --variant=minbase, from the
#     mirror of this machine's own apt sources, which the root also gets) is
#     unpacked afresh in build-debroot/root, with what a user brings along:
#     a compiler, make, cmake, pkg-config, python3, pytest and jq.
#  3. In it, in a chroot: `apt-get install ./*.deb` as root, then, as a
#     developer's account, the quick start (scripts/quickstart --installed) from the installed tools, and
#     the consumers of tests/consumers built against the installed files:
#     the local transport through pkg-config and through
#     find_package(callhome COMPONENTS vesk_local), run against the
#     installed simulator, and the test transport through pkg-config (C99)
#     and find_package(callhome COMPONENTS vesk_test) (C++); and the example
#     of the installed documentation with its pytest suite on the installed
#     plugin.
#  4. `apt-get purge --autoremove` of the packages, after which the root
#     holds exactly the files it held before they were installed (apt's and
#     dpkg's own state and logs apart).
# build-debroot/ keeps the bootstrapped root as a tarball and apt's
# downloaded packages, so that a rerun downloads nothing it has.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

ensure_packages debootstrap debian-archive-keyring
src=$PWD
suite=bookworm
cache=$src/build-debroot
root=$cache/root
fail() { echo "FAIL: $*" >&2; exit 1; }

scripts/deb-packages build-deb

stage "the packages' control files"
debs=build-deb/packages
version=$(dpkg-deb -f "$debs"/libcallhome1_*.deb Version)
# The packages of one build depend on one another at exactly their version.
while read -r pkg dep; do
  depends=$(dpkg-deb -f "$debs/${pkg}_${version}_"*.deb Depends)
  grep -qF "$dep (= $version)" <<<"$depends" || fail "$pkg does not depend on $dep (= $version): $depends"
  echo "$pkg: Depends: $depends"
done <<'TABLE'
libcallhome-dev libcallhome1
callhome-tools libcallhome1
libcallhome-vesk-test-dev libcallhome-dev
TABLE
# The library: a shlibs file for programs built against it, ldconfig
# through dpkg's trigger, and no maintainer script.
control=$(dpkg-deb --ctrl-tarfile "$debs"/libcallhome1_*.deb | tar -t | sort | tr '\n' ' ')
[ "$control" = "./control ./md5sums ./shlibs ./triggers " ] || fail "libcallhome1's control files: $control"
dpkg-deb --ctrl-tarfile "$debs"/libcallhome1_*.deb | tar -xO ./shlibs | grep -qx "libcallhome 1 libcallhome1 (>= ${version%-*})" ||
  fail "libcallhome1's shlibs file"

# The machine's Debian mirror for the suite: the URIs of the deb822 stanza
# (or the one-line entry) that names it.
mirror=$(awk -v suite="$suite" '
  BEGIN { RS = "" }
  /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ {
    uri = ""; found = 0
    n = split($0, lines, "\n")
    for (i = 1; i <= n; i++) {
      if (lines[i] ~ /^URIs:/) { split(lines[i], f, /[ \t]+/); uri = f[2] }
      if (lines[i] ~ /^Suites:/) { m = split(lines[i], f, /[ \t]+/); for (j = 2; j <= m; j++) if (f[j] == suite) found = 1 }
    }
    if (found && uri != "") { print uri; exit }
  }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
if [ -z "$mirror" ]; then
  mirror=$(awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
fi
[ -n "$mirror" ] || fail "no Debian mirror for $suite in /etc/apt/sources.list.d/ or /etc/apt/sources.list"

# The root is never removed while anything is mounted in it, and its removal
# stays on its own file system.
mounts=()
unmount_all() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" || umount -l "${mounts[i]}" || true
  done
  mounts=()
}
remove_root() {
  if findmnt -rn -o TARGET | grep -q "^$root"; then
    echo "$root still has mounts; left in place (umount them, then remove it)" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}
trap 'unmount_all; remove_root || true' EXIT
bind() { # source target [ro]
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounts+=("$2")
  if [ "${3:-}" = ro ]; then mount -o remount,bind,ro "$2"; fi
}
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# A developer of the workstation, not root: what they run cannot write into
# the system's folders (Python's bytecode, say), as it cannot on theirs.
in_user() {
  chroot "$root" /usr/sbin/runuser -u dev -- /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/dev \
    LC_ALL=C.UTF-8 "$@"
}

mkdir -p "$cache/archives/partial"
tarball=$cache/$suite-minbase.tar
remove_root || fail "a root from an earlier run is still mounted"
if [ ! -f "$tarball" ]; then
  stage "debootstrap: a minimal $suite root"
  debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    --cache-dir="$cache/archives" "$suite" "$root" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; fail "debootstrap failed (log: $cache/debootstrap.log)"; }
  tar -C "$root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
else
  stage "a minimal $suite root from $tarball"
  mkdir -p "$root"
  tar -C "$root" -xf "$tarball"
fi

# The machine's package sources and the apt settings that reaching them
# needs; DNS for the root.
rm -f "$root"/etc/apt/sources.list
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && cp "$f" "$root$f"
done
apt-config dump | grep -E '^Acquire::(Check-Valid-Until|https?::Proxy) ' >"$root/etc/apt/apt.conf.d/90host" || true
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A throw-away root: dpkg need not sync every file it unpacks.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"

mount -t proc proc "$root/proc" && mounts+=("$root/proc")
bind /dev "$root/dev"
bind /dev/pts "$root/dev/pts"
bind "$cache/archives" "$root/var/cache/apt/archives"

stage "the root: what a user brings along"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends gcc g++ make cmake pkg-config python3 jq \
  python3-pytest >/dev/null

in_root useradd --create-home --shell /bin/bash dev

# What the packages depend on comes from Debian, and some of it (dbus and
# systemd, through libsoup's glib-networking) leaves run-time state behind
# when it is removed: it goes in first, as apt would install it along with
# the packages, so that the comparison below sees the packages alone.
mkdir -p "$root/tmp/debs"
cp build-deb/packages/*.deb "$root/tmp/debs/"
packages="libcallhome1 libcallhome-dev callhome-tools libcallhome-vesk-test-dev"
deps=$(in_root sh -c 'cd /tmp/debs && apt-get install -s ./*.deb' |
  awk '/^Inst / { print $2 }' | grep -vxF "$(tr ' ' '\n' <<<"$packages")" || true)
[ -n "$deps" ] || fail "apt would install nothing besides the packages: no dependency resolved?"
stage "their dependencies from Debian ($(wc -w <<<"$deps") packages)"
# shellcheck disable=SC2086 # one word per package
in_root apt-get install -y -qq $deps >/dev/null

# Every file and link of the root, apart from apt's and dpkg's own state,
# their logs and caches, the scratch folder, the developer's home and the
# folders mounted from outside.
list_root() {
  (cd "$root" && find . \( -path ./proc -o -path ./dev -o -path ./src -o -path ./tmp -o -path ./home \
      -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/cache/apt \
      -o -path ./var/cache/debconf -o -path ./var/cache/ldconfig -o -path ./var/log \) -prune \
      -o -print | sort)
}
list_root >"$cache/before.txt"

stage "apt-get install ./*.deb"
in_root sh -c 'cd /tmp/debs && apt-get install -y -qq ./*.deb' >/dev/null
# shellcheck disable=SC2086 # one word per package
in_root dpkg-query -W -f='${Package} ${Version}\n' $packages
in_root callhome --version

stage "the quick start from the installed tools"
bind "$src" "$root/src" ro
in_user /src/scripts/quickstart --installed

stage "consumers against the installed files"
cp -r tests/consumers "$root/tmp/consumers"
in_root chown -R dev: /tmp/consumers
cat >"$root/tmp/consumers.sh" <<'SCRIPT'
set -eu
cd /tmp/consumers
fail() { echo "FAIL: $*" >&2; exit 1; }
export VESK_LOCAL_DIR=$(mktemp -d)
callhome-sim </dev/null >"$VESK_LOCAL_DIR/sim.jsonl" &
sim=$!
trap 'kill $sim; wait $sim || true; rm -rf "$VESK_LOCAL_DIR"' EXIT
for _ in $(seq 100); do grep -q '"event":"ready"' "$VESK_LOCAL_DIR/sim.jsonl" && break; sleep 0.1; done

echo "== the local transport through pkg-config"
make -C c-local --no-print-directory
c-local/local_alert DEB_PKG_CONFIG_ALERT || fail "local_alert (pkg-config) did not get status 0"
echo "== the local transport through find_package(callhome COMPONENTS vesk_local)"
cmake -S c-local -B c-local/build >/dev/null
cmake --build c-local/build >/dev/null
c-local/build/local_alert DEB_CMAKE_ALERT || fail "local_alert (CMake) did not get status 0"
for alert in DEB_PKG_CONFIG_ALERT DEB_CMAKE_ALERT; do
  grep -q "\"$alert\"" "$VESK_LOCAL_DIR/sim.jsonl" || fail "the simulator did not receive $alert"
done
echo "== the test transport through pkg-config (C99)"
make -C c-pkgconfig --no-print-directory check
echo "== the test transport through find_package(callhome COMPONENTS vesk_test) (C++)"
cmake -S cxx-cmake -B cxx-cmake/build >/dev/null
cmake --build cxx-cmake/build >/dev/null
ctest --test-dir cxx-cmake/build --output-on-failure
echo "== the example of the installed documentation, its suite on the installed plugin"
doc=/usr/share/doc/callhome/examples
mkdir agent
cc -Wall -Wextra -Werror -o agent/device-agent "$doc/device_agent.c" \
  $(pkg-config --cflags --libs callhome callhome-vesk-local glib-2.0)
PATH=$PWD/agent:$PATH PYTHONPATH=/usr/share/callhome/python \
  python3 -m pytest -q -p pytest_callhome -p no:cacheprovider "$doc/tests"
SCRIPT
in_user sh /tmp/consumers.sh

stage "apt-get purge: nothing left"
# shellcheck disable=SC2086 # one word per package
in_root apt-get purge -y -qq $packages >/dev/null
rm -rf "$root/tmp/debs" "$root/tmp/consumers" "$root/tmp/consumers.sh"
unmount_all
list_root >"$cache/after.txt"
if ! diff -u "$cache/before.txt" "$cache/after.txt"; then
  fail "the root holds other files after the purge than before the install (above)"
fi
echo "the root holds the $(wc -l <"$cache/after.txt") files and folders it held before the install"
