#!/usr/bin/env bash
# scripts/deps.sh on machines it cannot fix: each case runs it with a PATH of its own
# (a fake id for root or for a user who is not, a fake apt-get and sudo that record
# each call, a fake cmake, clang or a compiler that cannot find GoogleTest) and
# checks its exit status, what it says and what it asked apt-get and sudo to do.
# Nothing is ever installed.
#   tests/scripts/deps_test.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The real tools deps.sh uses, in a folder of their own.
mkdir "$work/tools"
for tool in bash env sed sort head mktemp rm id dirname cat grep pkg-config make mandoc c++ g++; do
  path=$(command -v "$tool") && ln -s "$path" "$work/tools/$tool"
done

# Fakes, each enabled per case by putting its folder first on the PATH.
fake() {  # fake FOLDER NAME SCRIPT-BODY
  mkdir -p "$work/$1"
  printf '#!/bin/sh\n%s\n' "$3" > "$work/$1/$2"
  chmod +x "$work/$1/$2"
}
# apt-get and sudo append their command line to the calls file.
calls="$work/calls"
fake user id 'echo 1000'
fake root id 'echo 0'
fake apt apt-get "echo \"apt-get \$*\" >> '$calls'; exit 1"
fake aptok apt-get "echo \"apt-get \$*\" >> '$calls'"
fake oldcmake cmake 'echo "cmake version 3.18.4"'
fake sudo sudo "echo \"sudo \$*\" >> '$calls'; echo 'sudo: a password is required' >&2; exit 1"
fake noclangrt clang++ 'exit 1'
ln -s "$(command -v cmake)" "$work/tools/cmake"
# A compiler that finds everything but GoogleTest's header.
fake nogtest cxx "in=\$(cat); case \$in in *gtest*) exit 1 ;; esac; printf '%s\\n' \"\$in\" | exec g++ \"\$@\""

failures=0
passes=0
# check NAME STATUS EXPECTED-TEXT CALLS PATH-FOLDERS CXX KIND...
# CALLS is every call of apt-get and sudo, in order, separated by "; " (empty: none).
check() {
  local name=$1 want_status=$2 want_text=$3 want_calls=$4 folders=$5 cxx=$6
  shift 6
  local path="" folder
  for folder in $folders; do path+="$work/$folder:"; done
  rm -f "$calls"
  local out status
  out=$(cd "$work" && PATH="${path}$work/tools" CXX="$cxx" bash "$root/scripts/deps.sh" "$@" 2>&1)
  status=$?
  local problem=""
  [ "$status" -eq "$want_status" ] || problem="exit status $status, expected $want_status"
  if [ -z "$want_text" ]; then
    [ -z "$out" ] || problem+="${problem:+; }printed something"
  elif [[ "$out" != *"$want_text"* ]]; then
    problem+="${problem:+; }does not say: $want_text"
  fi
  local made_calls=""
  [ ! -e "$calls" ] || made_calls=$(sed ':a;N;$!ba;s/\n/; /g' "$calls")
  [ "$made_calls" = "$want_calls" ] || problem+="${problem:+; }called [$made_calls], expected [$want_calls]"
  if [ -n "$problem" ]; then
    echo "FAIL $name: $problem"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
    passes=$((passes + 1))
  fi
}

cxx_real=$(command -v g++)
cxx_nogtest="$work/nogtest/cxx"
install_gtest="apt-get update -q; apt-get install -y -q libgtest-dev"
check "everything there, root: silent, no apt-get" 0 "" "" "root apt" "$cxx_real" test
check "everything there, not root: silent, no sudo" 0 "" "" "user sudo apt" "$cxx_real" test
check "build needs no GoogleTest" 0 "" "" "user apt" "$cxx_nogtest" build
check "root: installs only what is missing, then checks it again" 1 \
  "Installed, but still not usable" "$install_gtest" "root aptok" "$cxx_nogtest" test
check "not root, no sudo: names the package and the command" 1 \
  "apt-get update && apt-get install -y libgtest-dev" "" "user apt" "$cxx_nogtest" test
check "not root, no sudo: says why" 1 "you are not root, and there is no sudo" "" "user apt" "$cxx_nogtest" test
check "sudo that fails: gives the command" 1 \
  "sudo apt-get update && sudo apt-get install -y libgtest-dev" "sudo apt-get update -q" \
  "user sudo apt" "$cxx_nogtest" test
check "no apt-get" 1 "This machine has no apt-get" "" "user" "$cxx_nogtest" test
check "cmake older than the minimum" 1 \
  "cmake 3.18.4 is installed; CMakeLists.txt needs 3.25 or later" "" "user oldcmake apt" "$cxx_real" build
check "CXX that does not exist" 1 "named by CXX, is not installed" "" "user apt" "$work/none" build
check "clang without its runtimes: names the runtime package" 1 "libclang-rt-dev" "" \
  "user noclangrt apt" "$cxx_real" fuzz
check "unknown kind" 2 "Usage:" "" "user apt" "$cxx_real" tests
check "empty kind" 2 "Usage:" "" "user apt" "$cxx_real" ""

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
