#!/usr/bin/env bash
# CI stage: the API reference builds from include/callhome.h without a single
# Doxygen warning, so every public function, record, field and parameter
# stays documented; and every relative link of the tree's Markdown pages
# leads to a file of the tree (scripts/check-links); and the man pages take
# their date from SOURCE_DATE_EPOCH, else the last commit, else the release
# date recorded in the tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

scripts/docs build/docs

ensure_packages python3
stage "links of the Markdown pages"
python3 scripts/check-links

# The man pages' date: a copy of the tree without git takes the release
# date recorded in CMakeLists.txt (never its files' time), the same copy as
# a git checkout the time of its last commit, and SOURCE_DATE_EPOCH wins over
# both. libcallhome(3) alone is built: scdoc, no compiler run.
stage "man pages' date"
ensure_packages git scdoc
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
mkdir "$copy/src"
git ls-files -z | tar --null -T - -c | tar -x -C "$copy/src"  # the tracked files as they are
find "$copy/src" -exec touch -d 2001-02-03 {} +
page_date() { # [VAR=VALUE...]: configures the copy, builds the page, prints its date
  env "$@" cmake -S "$copy/src" -B "$copy/build" -G Ninja -DCALLHOME_BUILD_TESTS=OFF \
    -DCALLHOME_BUILD_TOOLS=OFF -DCALLHOME_MANPAGES=ON >/dev/null
  cmake --build "$copy/build" --target callhome_man >/dev/null
  sed -n 's/^\.TH "libcallhome" "3" "\([^"]*\)".*/\1/p' "$copy/build/packaging/man/libcallhome.3"
}
release=$(sed -n 's/^set(CALLHOME_RELEASE_DATE "\(.*\)")$/\1/p' CMakeLists.txt)
got=$(page_date)
[ "$got" = "$release" ] || { echo "FAIL: without git the page's date is '$got', not the release's $release" >&2; exit 1; }
echo "without git: $got (the release date)"
git -C "$copy/src" init -q
git -C "$copy/src" add -A
GIT_COMMITTER_DATE=2024-05-06T12:00:00Z git -C "$copy/src" -c user.name=ci -c user.email=ci@localhost \
  commit -qm copy
got=$(page_date)
[ "$got" = 2024-05-06 ] || { echo "FAIL: in a checkout the page's date is '$got', not the last commit's" >&2; exit 1; }
echo "from git: $got (the last commit)"
got=$(page_date SOURCE_DATE_EPOCH=86400)
[ "$got" = 1970-01-02 ] || { echo "FAIL: with SOURCE_DATE_EPOCH=86400 the page's date is '$got'" >&2; exit 1; }
echo "SOURCE_DATE_EPOCH=86400: $got"
