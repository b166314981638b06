#!/usr/bin/env bash
# CI stage: the API reference builds from include/callhome.h without a single
# Doxygen warning, so every public function, record, field and parameter
# stays documented; and every relative link of the tree's Markdown pages
# leads to a file of the tree (scripts/check-links).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

scripts/docs build/docs

ensure_packages python3
stage "links of the Markdown pages"
python3 scripts/check-links
