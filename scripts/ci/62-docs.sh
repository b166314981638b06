#!/usr/bin/env bash
# CI stage: the API reference builds from include/callhome.h without a single
# Doxygen warning, so every public function, record, field and parameter
# stays documented.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec scripts/docs build/docs
