#!/usr/bin/env bash
# CI stage: install libcallhome into temporary prefixes and use it from
# outside the source tree, as a device project would.
#  1. A default install: the library with its soname links, callhome.h and
#     vesk.h, callhome.pc and the CMake package; no stand-in transport.
#  2. An install with the test transport, then the consumers copied out of
#     the tree and built against it: C99 with -Wall -Wextra -pedantic -Werror
#     through pkg-config, and C++ through find_package(callhome). Both run
#     against the installed test transport and check what reached the wire.
#  3. A program that calls libcallhome functions only, built both ways with
#     --as-needed: it must record libvesk.so itself and load the installed
#     test transport at run time.
#  4. An install with the tools: callhome and callhome-sim from the prefix
#     talk to each other without any search path; their man pages and the
#     bash completion are installed, and every man page renders cleanly.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

ensure_packages cmake ninja-build g++ make pkg-config libglib2.0-dev libjson-glib-dev libsoup-3.0-dev \
  help2man scdoc groff-base man-db bash-completion

src=$PWD
build=$src/build-install
jobs=$(nproc); [ "$jobs" -gt 6 ] && jobs=6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

stage "install: default"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALLHOME_BUILD_TESTS=OFF \
  -DCALLHOME_INSTALL_TEST_TRANSPORT=OFF -DCALLHOME_INSTALL_TOOLS=OFF -DCALLHOME_MANPAGES=ON >/dev/null
cmake --build "$build" -j "$jobs" --target callhome vesk_test callhome_man >/dev/null
plain=$work/plain
cmake --install "$build" --prefix "$plain" >/dev/null
(cd "$plain" && find . \( -type f -o -type l \) | sort)

libdir=$plain/lib
[ -f "$libdir/libcallhome.so.1.0.0" ] && [ ! -L "$libdir/libcallhome.so.1.0.0" ] ||
  fail "libcallhome.so.1.0.0 missing"
[ "$(readlink "$libdir/libcallhome.so.1")" = libcallhome.so.1.0.0 ] || fail "soname link"
[ "$(readlink "$libdir/libcallhome.so")" = libcallhome.so.1 ] || fail "development link"
for f in include/callhome.h include/vesk.h lib/pkgconfig/callhome.pc share/man/man3/libcallhome.3 \
         lib/cmake/callhome/callhomeConfig.cmake lib/cmake/callhome/callhomeConfigVersion.cmake \
         lib/cmake/callhome/callhomeTargets.cmake; do
  [ -f "$plain/$f" ] || fail "$f not installed"
done
if find "$plain" -name 'libvesk*' -o -name 'vesk_test.h' -o -name '*vesk-test*' | grep .; then
  fail "a stand-in transport was installed by default"
fi
if readelf -d "$libdir/libcallhome.so.1.0.0" | grep -E 'RPATH|RUNPATH'; then
  fail "the installed library carries a run path"
fi
cmp include/callhome.h "$plain/include/callhome.h" || fail "callhome.h differs"
libs=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --libs callhome)
echo "pkg-config --libs callhome: $libs"
for want in "-L$libdir" -lcallhome -lvesk -lglib-2.0; do
  grep -qw -- "$want" <<<"$libs" || fail "callhome.pc lacks $want"
done
PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --validate callhome
PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --print-requires callhome | grep -qx glib-2.0 ||
  fail "callhome.pc does not require glib-2.0"

stage "install: the runtime component alone (what goes onto the device)"
runtime=$work/runtime
cmake --install "$build" --prefix "$runtime" --component runtime >/dev/null
found=$(cd "$runtime" && find . \( -type f -o -type l \) | sort | tr '\n' ' ')
[ "$found" = "./lib/libcallhome.so.1 ./lib/libcallhome.so.1.0.0 " ] ||
  fail "runtime component holds: $found"
echo "$found"

stage "install: with the test transport"
cmake -S . -B "$build" -DCALLHOME_INSTALL_TEST_TRANSPORT=ON >/dev/null
cmake --build "$build" -j "$jobs" --target callhome vesk_test callhome_man >/dev/null
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/lib/callhome/vesk-test/libvesk.so" ] || fail "test transport not installed"
[ -f "$prefix/include/vesk_test.h" ] || fail "vesk_test.h not installed"
[ ! -e "$prefix/lib/libvesk.so" ] || fail "test transport installed beside the library"

# The consumers are copied out, so that nothing can reach into the tree.
cp -r tests/consumers "$work/consumers"

stage "consumer: C99 through pkg-config"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -C "$work/consumers/c-pkgconfig" --no-print-directory check

stage "consumer: C++ through find_package(callhome)"
cxx=$work/consumers/cxx-cmake
cmake -S "$cxx" -B "$cxx/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$cxx/build" >/dev/null
ctest --test-dir "$cxx/build" --output-on-failure -V | grep -E 'consumer:|tests passed|Failed'

# A program that calls no vesk_* function itself: only the package files keep
# libvesk.so among its own dependencies, which is how its run path reaches
# the test transport.
only=$work/consumers/c-callhome-only
check_needs_transport() {
  readelf -d "$1" | grep -q 'NEEDED.*\[libvesk.so\]' || fail "$1 does not record libvesk.so"
  local loaded
  loaded=$(ldd "$1" | sed -n 's/^[[:space:]]*libvesk.so => \([^ ]*\).*/\1/p')
  [ "$loaded" = "$prefix/lib/callhome/vesk-test/libvesk.so" ] ||
    fail "$1 loads libvesk.so from '$loaded', not the installed test transport"
  echo "$(basename "$(dirname "$1")")/$(basename "$1"): libvesk.so from $loaded"
}

stage "consumer: libcallhome functions only, through pkg-config (--as-needed)"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -C "$only" --no-print-directory check
check_needs_transport "$only/callhome_only"

stage "consumer: libcallhome functions only, through find_package(callhome) (--as-needed)"
cmake -S "$only" -B "$only/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$only/build" >/dev/null
ctest --test-dir "$only/build" --output-on-failure -V | grep -E 'consumer:|tests passed|Failed'
check_needs_transport "$only/build/callhome_only"

stage "install: with the tools"
cmake -S . -B "$build" -DCALLHOME_INSTALL_TEST_TRANSPORT=OFF -DCALLHOME_INSTALL_TOOLS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target callhome vesk_local callhome_cli callhome_sim callhome_man \
  >/dev/null
tools=$work/tools
cmake --install "$build" --prefix "$tools" --component tools >/dev/null
(cd "$tools" && find . \( -type f -o -type l \) | sort)
for f in bin/callhome bin/callhome-sim lib/callhome/vesk-local/libvesk.so \
         share/man/man1/callhome.1 share/man/man1/callhome-sim.1 \
         share/bash-completion/completions/callhome; do
  [ -e "$tools/$f" ] || fail "$f not installed with the tools"
done
[ ! -e "$tools/lib/libvesk.so" ] || fail "the local transport was installed beside the library"
cmake --install "$build" --prefix "$tools" --component runtime >/dev/null
if readelf -d "$tools/bin/callhome" | grep -q "$PWD"; then
  fail "the installed callhome still names the build tree"
fi
"$tools/bin/callhome" --version
rundir=$(mktemp -d)
VESK_LOCAL_DIR=$rundir "$tools/bin/callhome-sim" </dev/null >"$rundir/sim.jsonl" &
sim=$!
for _ in $(seq 100); do grep -q '"event":"ready"' "$rundir/sim.jsonl" && break; sleep 0.1; done
VESK_LOCAL_DIR=$rundir "$tools/bin/callhome" alert INSTALLED --wait | tee "$rundir/alert.out"
kill "$sim"
wait "$sim" || true
grep -q '"status":0' "$rundir/alert.out" || fail "the installed tools did not talk to each other"
rm -rf "$rundir"

stage "man pages render without warnings"
for page in "$tools"/share/man/man1/*.1 "$plain"/share/man/man3/libcallhome.3; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "$page: $out"
  echo "$(basename "$page"): $(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | wc -l) lines"
done
