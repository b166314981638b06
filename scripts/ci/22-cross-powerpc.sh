#!/usr/bin/env bash
# CI stage: the device's ABI, 32-bit big-endian PowerPC. The device's
# toolchain file refuses to configure without a sysroot; with the stand-in
# sysroot of scripts/device-sysroot (GLib cross-built from Debian's sources,
# kept in build-device/ across runs), scripts/cross-check powerpc builds the
# library, the transports and the suite with it, checks what the library is
# and needs, runs the suite under qemu-ppc, then the example device
# program's suite under qemu-ppc against the workstation's simulator.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

ensure_packages cmake ninja-build pkg-config g++-powerpc-linux-gnu

stage "powerpc toolchain: refuses to run without a sysroot"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if (unset CALLHOME_DEVICE_SYSROOT
    cmake -S . -B "$work/no-sysroot" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/powerpc-linux-gnu.cmake" \
      -DCALLHOME_BUILD_TESTS=OFF) >"$work/no-sysroot.log" 2>&1; then
  echo "FAIL: configure succeeded without CALLHOME_DEVICE_SYSROOT" >&2
  exit 1
fi
grep -q "set CALLHOME_DEVICE_SYSROOT" "$work/no-sysroot.log" || {
  cat "$work/no-sysroot.log"; echo "FAIL: no word on the missing sysroot" >&2; exit 1; }
echo "refused, naming CALLHOME_DEVICE_SYSROOT"

scripts/cross-check powerpc build-powerpc
