#!/usr/bin/env bash
# Fails when a C or C++ file of the repository is not laid out as clang-format
# 14 lays it out (.clang-format), and shows where. Every tracked file is
# checked, not only the ones a change touched: the whole tree takes a second,
# and a fresh clone of one branch has no merge base to compare against.
# `bash scripts/check-format.sh --fix` rewrites the files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format)
mode=(--dry-run --Werror)
[ "${1:-}" = --fix ] && mode=(-i)
git ls-files -z -- '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 -P "$(nproc)" -n 16 "$format" "${mode[@]}"
