#!/usr/bin/env bash
# CI stage: the device's toolchain file (32-bit big-endian PowerPC) configures
# and drives Debian's powerpc cross compilers with a sysroot. There is no
# device sysroot with GLib here, so a stand-in one holds only what configure
# looks for: glib-2.0.pc, json-glib-1.0.pc and libsoup-3.0.pc (which tools/
# asks for) with empty libraries built for the device.
# The library itself is not built (that needs the device's GLib); the test
# transport, which needs no GLib, is compiled and linked for the device.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

ensure_packages cmake ninja-build pkg-config g++-powerpc-linux-gnu

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
toolchain=$PWD/cmake/toolchains/powerpc-linux-gnu.cmake

stage "powerpc toolchain: refuses to run without a sysroot"
if (unset CALLHOME_DEVICE_SYSROOT
    cmake -S . -B "$work/no-sysroot" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCALLHOME_BUILD_TESTS=OFF) >"$work/no-sysroot.log" 2>&1; then
  fail "configure succeeded without CALLHOME_DEVICE_SYSROOT"
fi
grep -q "set CALLHOME_DEVICE_SYSROOT" "$work/no-sysroot.log" || {
  cat "$work/no-sysroot.log"; fail "no word on the missing sysroot"; }
echo "refused, naming CALLHOME_DEVICE_SYSROOT"

stage "powerpc toolchain: configure with a stand-in device sysroot"
sysroot=$work/sysroot
mkdir -p "$sysroot/usr/lib/pkgconfig"
echo 'int callhome_glib_stand_in;' >"$work/stub.c"
for lib in glib-2.0 json-glib-1.0 libsoup-3.0; do
  powerpc-linux-gnu-gcc -shared -fPIC -o "$sysroot/usr/lib/lib$lib.so" "$work/stub.c"
  mkdir -p "$sysroot/usr/include/$lib"
  cat >"$sysroot/usr/lib/pkgconfig/$lib.pc" <<PC
prefix=/usr
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: $lib
Description: stand-in for the toolchain's configure check
Version: 2.74.0
Libs: -L\${libdir} -l$lib
Cflags: -I\${includedir}/$lib
PC
done

build=$work/build
CALLHOME_DEVICE_SYSROOT=$sysroot cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALLHOME_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"; fail "configure with the toolchain file"; }

compiler=$(ls "$build"/CMakeFiles/*/CMakeCCompiler.cmake)
grep -q 'set(CMAKE_C_BYTE_ORDER "BIG_ENDIAN")' "$compiler" || fail "the target is not big-endian"
grep -q 'set(CMAKE_C_SIZEOF_DATA_PTR "4")' "$compiler" || fail "the target is not 32-bit"
commands=$(ninja -C "$build" -t commands)
grep -q -- "powerpc-linux-gnu-g++ --sysroot=$sysroot " <<<"$commands" ||
  fail "the device compiler is not given the sysroot"
grep -q -- "-isystem $sysroot/usr/include/glib-2.0" <<<"$commands" ||
  fail "GLib was not taken from the sysroot"
echo "configured: 32-bit big-endian, sysroot and its GLib used"

stage "powerpc toolchain: the test transport built for the device"
cmake --build "$build" --target vesk_test >/dev/null
so=$build/transport/vesk-test/libvesk.so
readelf -h "$so" | grep -q 'ELF32' || fail "not a 32-bit object"
readelf -h "$so" | grep -q 'big endian' || fail "not big-endian"
readelf -h "$so" | grep -q 'PowerPC' || fail "not PowerPC"
readelf -d "$so" | grep -q 'Library soname: \[libvesk.so\]' || fail "soname"
echo "libvesk.so: $(readelf -h "$so" | sed -n 's/ *Machine: *//p'), ELF32 big-endian"
