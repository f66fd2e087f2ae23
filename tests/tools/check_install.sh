#!/usr/bin/env bash
# `cmake --install BUILD --prefix P` puts the two programs, and only them, under P/bin, runnable
# from there. Usage: check_install.sh BUILD_DIR
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
installed="$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
if [ "$installed" != "./bin/ferry ./bin/glr_installer " ]; then
  echo "installed files: $installed (expected ./bin/ferry ./bin/glr_installer)" >&2
  exit 1
fi
for program in ferry glr_installer; do
  [ -x "$prefix/bin/$program" ] || { echo "$prefix/bin/$program is not executable" >&2; exit 1; }
done
"$prefix/bin/ferry" --help | grep -q '^Usage: ferry ' || { echo "installed ferry does not run" >&2; exit 1; }
"$prefix/bin/glr_installer" --help >/dev/null || { echo "installed glr_installer --help failed" >&2; exit 1; }
echo "installed: $installed"
