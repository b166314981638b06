#!/usr/bin/env bash
# CI stage: the habits (scripts/lint): clang-format over the project's
# sources, clang-tidy over the library, shellcheck -S warning over every
# script.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec scripts/lint
