#!/usr/bin/env bash
# CI stage: install libcallhome into temporary prefixes and use it from
# outside the source tree, as a device project would.
#  1. A default install: the library with its soname links, callhome.h and
#     vesk.h, callhome.pc and the CMake package; no stand-in transport.
#  2. An install with the test transport, then two consumers copied out of
#     the tree and built against it: C99 with -Wall -Wextra -pedantic -Werror
#     through pkg-config, and C++ through find_package(callhome). Both run
#     against the installed test transport and check what reached the wire.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

ensure_packages cmake ninja-build g++ make pkg-config libglib2.0-dev libjson-glib-dev libsoup-3.0-dev

src=$PWD
build=$src/build-install
jobs=$(nproc); [ "$jobs" -gt 6 ] && jobs=6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

stage "install: default"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALLHOME_BUILD_TESTS=OFF \
  -DCALLHOME_INSTALL_TEST_TRANSPORT=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target callhome vesk_test >/dev/null
plain=$work/plain
cmake --install "$build" --prefix "$plain" >/dev/null
(cd "$plain" && find . \( -type f -o -type l \) | sort)

libdir=$plain/lib
[ -f "$libdir/libcallhome.so.1.0.0" ] && [ ! -L "$libdir/libcallhome.so.1.0.0" ] ||
  fail "libcallhome.so.1.0.0 missing"
[ "$(readlink "$libdir/libcallhome.so.1")" = libcallhome.so.1.0.0 ] || fail "soname link"
[ "$(readlink "$libdir/libcallhome.so")" = libcallhome.so.1 ] || fail "development link"
for f in include/callhome.h include/vesk.h lib/pkgconfig/callhome.pc \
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
cmake --build "$build" -j "$jobs" --target callhome vesk_test >/dev/null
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
