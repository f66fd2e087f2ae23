#!/usr/bin/env bash
# The documentation against the programs: docs/ferry.md has every command's usage line as the
# command prints it, docs/players.md every option of the installer's help, the README its two
# quick-start commands, and every relative link of README.md and docs/ names a file that exists.
# Usage: check_docs.sh SOURCE_DIR FERRY INSTALLER
set -euo pipefail
source_dir="$1" ferry="$2" installer="$3"
failures=0
problem() { echo "FAIL: $*"; failures=1; }

commands="$("$ferry" --help | sed -n 's/^  \([a-z]*\) .*/\1/p' | grep -v '^help$')"
[ -n "$commands" ] || problem "ferry --help lists no command"
for command in $commands; do
  grep -q "^## .*\`ferry $command" "$source_dir/docs/ferry.md" || problem "docs/ferry.md has no section on ferry $command"
  usage="$("$ferry" "$command" --help | head -n 1)"
  grep -qxF "$usage" "$source_dir/docs/ferry.md" || problem "docs/ferry.md lacks the usage line: $usage"
done

for option in $(env -u DISPLAY "$installer" --help | sed -n 's/^\(--[a-z-]*\).*/\1/p'); do
  grep -q -- "\`$option" "$source_dir/docs/players.md" || problem "docs/players.md does not describe $option"
done

for line in 'scripts/run.sh     # install packages, build, and run the installer against a local demo server' \
  'scripts/test.sh    # install packages, build (normal and ASan+UBSan), run all tests'; do
  grep -qxF "$line" "$source_dir/README.md" || problem "the README's quick start lacks: $line"
done

for page in "$source_dir/README.md" "$source_dir"/docs/*.md; do
  dir="$(dirname "$page")"
  for target in $(grep -o '](\([^)#]*\)[)#]' "$page" | sed 's/^](//; s/[)#]$//' | grep -v '^[a-z]*://' | sort -u); do
    [ -e "$dir/$target" ] || problem "$(basename "$page") links to $target, which does not exist"
  done
done
[ "$failures" = 0 ] && echo "documentation: ok"
exit "$failures"
