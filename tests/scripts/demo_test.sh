#!/usr/bin/env bash
# The README's quick start runs scripts/demo.sh and then the programs it built
# (build/drumscore render ...): each program the quick start calls from build/ must
# be one of the targets demo.sh builds, or a newcomer's second command is "No such
# file or directory".
#   tests/scripts/demo_test.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
quick_start=$(sed -n '/^## Quick start/,/^## /p' "$root/README.md")
targets=$(grep -o -- '--target [a-z ]*' "$root/scripts/demo.sh" | head -n 1)
called=$(grep -o '^ *build/[a-z_]* ' <<< "$quick_start" | sed 's|^ *build/||; s| $||' | sort -u)
failed=0
if [ -z "$called" ]; then
  echo "FAIL: the quick start calls no program from build/ (the test reads it wrongly)"
  failed=1
fi
for program in $called; do
  if ! grep -qw -- "$program" <<< "$targets"; then
    echo "FAIL: the quick start runs build/$program, which demo.sh does not build ($targets)"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "1 passed, 0 failed"
exit "$failed"
