#!/usr/bin/env bash
# CI stage: install libcallhome into temporary prefixes and use it from
# outside the source tree, as a device project would.
#  1. A default install of the device build (no tools): the library with its
#     soname links, callhome.h and vesk.h, callhome.pc and the CMake package;
#     no stand-in transport, no tools.
#  2. An install with the test transport, then the consumers copied out of
#     the tree and built against it: C99 with -Wall -Wextra -pedantic -Werror
#     through pkg-config, and C++ through find_package(callhome). Both run
#     against the installed test transport and check what reached the wire.
#  3. A program that calls libcallhome functions only, built both ways with
#     --as-needed: it must record libvesk.so itself and load the installed
#     test transport at run time.
#  4. A default install of the workstation build: the tools, the local
#     transport, the man pages and the bash completion go in as they were
#     built. callhome and callhome-sim from the prefix talk to each other
#     without any search path, bash-completion finds the completion once
#     the prefix is on XDG_DATA_DIRS, and every man page renders cleanly.
#  5. A program of one's own against that install and the installed
#     simulator, through pkg-config (callhome callhome-vesk-local), through
#     find_package(callhome COMPONENTS vesk_local), and through
#     find_package(callhome) with callhome::callhome alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

ensure_packages cmake ninja-build g++ make pkg-config libglib2.0-dev libjson-glib-dev libsoup-3.0-dev \
  help2man scdoc groff-base man-db bash-completion python3 python3-pytest python3-venv flit

src=$PWD
build=$src/build-install
jobs=$(nproc); [ "$jobs" -gt 6 ] && jobs=6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

stage "install: default, the device build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALLHOME_BUILD_TESTS=OFF \
  -DCALLHOME_BUILD_TOOLS=OFF -DCALLHOME_INSTALL_TEST_TRANSPORT=OFF -DCALLHOME_MANPAGES=ON >/dev/null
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
# (share/doc/callhome holds the pages of the whole tree, the transports' too)
if find "$plain" -path "$plain/share/doc" -prune -o \( -name 'libvesk*' -o -name 'vesk_*.h' \
     -o -name '*vesk-*' -o -name '*Vesk*' \) -print | grep .; then
  fail "a stand-in transport was installed by the device build"
fi
if find "$plain" -path '*/bin/*' -o -path '*/man1/*' -o -path '*completion*' -o -path '*/python/*' |
   grep -v "^$plain/share/doc/"; then
  fail "the device build installed tools"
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

stage "install: default, the workstation build"
cmake -S . -B "$build" -DCALLHOME_INSTALL_TEST_TRANSPORT=OFF -DCALLHOME_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target callhome vesk_local callhome_cli callhome_sim callhome_man \
  >/dev/null
tools=$work/tools
cmake --install "$build" --prefix "$tools" >/dev/null
(cd "$tools" && find . \( -type f -o -type l \) | sort)
completions=share/bash-completion/completions
for f in bin/callhome bin/callhome-sim lib/callhome/vesk-local/libvesk.so include/vesk_local.h \
         lib/pkgconfig/callhome-vesk-local.pc lib/cmake/callhome/callhomeVeskLocalTargets.cmake \
         share/man/man1/callhome.1 share/man/man1/callhome-sim.1 share/man/man3/libcallhome.3 \
         "$completions/callhome" "$completions/callhome-sim"; do
  [ -e "$tools/$f" ] || fail "$f not installed by the workstation build"
done
[ ! -e "$tools/lib/libvesk.so" ] || fail "the local transport was installed beside the library"
if readelf -d "$tools/bin/callhome" | grep -q "$PWD"; then
  fail "the installed callhome still names the build tree"
fi
found=$(cmake --install "$build" --prefix "$work/tools-runtime" --component runtime >/dev/null &&
  cd "$work/tools-runtime" && find . \( -type f -o -type l \) | sort | tr '\n' ' ')
[ "$found" = "./lib/libcallhome.so.1 ./lib/libcallhome.so.1.0.0 " ] ||
  fail "the runtime component of the workstation build holds: $found"
PKG_CONFIG_PATH=$tools/lib/pkgconfig pkg-config --validate callhome-vesk-local
"$tools/bin/callhome" --version

# The installed simulator on a private runtime directory, for the tools and
# the consumers below.
rundir=$(mktemp -d)
chmod 700 "$rundir"
sim=""
stop_sim() {
  [ -n "$sim" ] || return 0
  kill "$sim"
  wait "$sim" || true
  sim=""
}
trap 'stop_sim; rm -rf "$work" "$rundir"' EXIT
export VESK_LOCAL_DIR=$rundir
"$tools/bin/callhome-sim" </dev/null >"$rundir/sim.jsonl" 2>"$rundir/sim.err" &
sim=$!
wait_sim_ready "$rundir/sim.jsonl" "$sim" "$rundir/sim.err"
"$tools/bin/callhome" alert INSTALLED --wait | tee "$rundir/alert.out"
grep -q '"status":0' "$rundir/alert.out" || fail "the installed tools did not talk to each other"

local_dir=$work/consumers/c-local
check_local_transport() { # program, alert name
  readelf -d "$1" | grep -q 'NEEDED.*\[libvesk.so\]' || fail "$1 does not record libvesk.so"
  local loaded
  loaded=$(ldd "$1" | sed -n 's/^[[:space:]]*libvesk.so => \([^ ]*\).*/\1/p')
  [ "$loaded" = "$tools/lib/callhome/vesk-local/libvesk.so" ] ||
    fail "$1 loads libvesk.so from '$loaded', not the installed local transport"
  "$1" "$2" || fail "$1 did not get status 0 from the installed simulator"
  # The simulator may print the message's event just after it answered.
  for _ in $(seq 50); do grep -q "\"$2\"" "$rundir/sim.jsonl" && break; sleep 0.1; done
  grep -q "\"$2\"" "$rundir/sim.jsonl" || fail "the simulator did not receive $2"
}

stage "consumer: the local transport through pkg-config, against the installed simulator"
PKG_CONFIG_PATH=$tools/lib/pkgconfig make -C "$local_dir" --no-print-directory
check_local_transport "$local_dir/local_alert" PKG_CONFIG_ALERT

stage "consumer: the local transport through find_package(callhome COMPONENTS vesk_local)"
cmake -S "$local_dir" -B "$local_dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$tools" >/dev/null
cmake --build "$local_dir/build" >/dev/null
check_local_transport "$local_dir/build/local_alert" CMAKE_COMPONENT_ALERT

stage "consumer: find_package(callhome) and callhome::callhome alone, on a workstation install"
cmake -S "$local_dir" -B "$local_dir/build-plain" -G Ninja -DCMAKE_PREFIX_PATH="$tools" \
  -DCONSUMER_PLAIN=ON | grep 'callhome:' || true
cmake --build "$local_dir/build-plain" >/dev/null
check_local_transport "$local_dir/build-plain/local_alert" CMAKE_PLAIN_ALERT

stop_sim
stage "consumer: with no simulator, the program says why"
status=0
"$local_dir/local_alert" 2>"$rundir/err" || status=$?
cat "$rundir/err"
[ "$status" = 1 ] && grep -q '(no_peer)' "$rundir/err" || fail "no cause given without a simulator"

stage "bash completion from a prefix of one's own (XDG_DATA_DIRS)"
for cmd in callhome callhome-sim; do
  XDG_DATA_DIRS=$tools/share:/usr/share bash -c \
    'source /usr/share/bash-completion/bash_completion && __load_completion "$1" && complete -p "$1"' \
    _ "$cmd" || fail "bash-completion did not load the completion of $cmd from $tools/share"
done

stage "man pages render without warnings"
for page in "$tools"/share/man/man1/*.1 "$plain"/share/man/man3/libcallhome.3; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "$page: $out"
  echo "$(basename "$page"): $(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | wc -l) lines"
done

stage "installed documentation: every relative link of its pages holds"
for f in README.md docs/install.md docs/testing.md python/README.md examples/device_agent.c \
         examples/tests/conftest.py; do
  [ -f "$tools/share/doc/callhome/$f" ] || fail "share/doc/callhome/$f not installed"
done
mapfile -t pages < <(find "$tools/share/doc/callhome" -name '*.md' | sort)
/usr/bin/python3 scripts/check-links "${pages[@]}"

stage "the example and its suite from the installed documentation, with the installed plugin"
doc=$tools/share/doc/callhome/examples
agent=$work/agent
mkdir "$agent"
# As docs/install.md shows it; the suite finds device-agent on PATH.
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$agent/device-agent" "$doc/device_agent.c" \
  $(PKG_CONFIG_PATH=$tools/lib/pkgconfig pkg-config --cflags --libs callhome callhome-vesk-local glib-2.0)
# A system install's copy is read-only: running from it writes nothing there.
before=$(find "$tools/share" | sort)
PATH=$agent:$tools/bin:$PATH PYTHONPATH=$tools/share/callhome/python \
  /usr/bin/python3 -m pytest -q -p pytest_callhome -p no:cacheprovider "$doc/tests"
venv=$work/venv
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-build-isolation --no-index --quiet "$tools/share/callhome/python"
PATH=$agent:$tools/bin:$PATH "$venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$doc/tests" -k refused
[ "$(find "$tools/share" | sort)" = "$before" ] || fail "running the installed suite wrote into the install"

stage "uninstall: the files, the folders the install created, ldconfig where the install ran it"
# A stand-in ldconfig on PATH reports the folder system/lib as searched and
# logs what it is asked, so that no real cache is touched.
stub=$work/stub
mkdir "$stub"
cat >"$stub/ldconfig" <<STUB
#!/bin/sh
echo "\$*" >>"$stub/log"
[ "\$*" = "-v -N -X" ] && echo "$work/system/lib: (from stub)"
exit 0
STUB
chmod +x "$stub/ldconfig"
system=$work/system
mkdir -p "$system/lib"  # there before: the uninstall leaves it
PATH=$stub:$PATH cmake --install "$build" --prefix "$tools" >/dev/null
[ ! -s "$stub/log" ] || ! grep -qx '' "$stub/log" || fail "ldconfig ran for a prefix it does not search"
PATH=$stub:$PATH cmake --install "$build" --prefix "$system" --component runtime >/dev/null
grep -qx '' "$stub/log" || fail "the install into a searched folder did not run ldconfig"
: >"$stub/log"
PATH=$stub:$PATH cmake --build "$build" --target uninstall
for gone in "$tools" "$system/lib/libcallhome.so.1" "$system/include"; do
  if [ -e "$gone" ]; then
    find "$gone" >&2
    fail "uninstall left $gone"
  fi
done
[ -d "$system/lib" ] || fail "uninstall removed a folder that was there before the install"
grep -qx '' "$stub/log" || fail "uninstall did not run ldconfig after the install had"
[ -f "$plain/lib/libcallhome.so.1.0.0" ] || fail "uninstall removed an earlier install's files"
cmake --build "$build" --target uninstall | grep -q 'nothing to remove' ||
  fail "a second uninstall did not find the first one's work done"
