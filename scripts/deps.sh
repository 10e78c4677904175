#!/usr/bin/env bash
# Checks that this machine has what a build of drumrender needs and installs what it
# lacks from Debian's packages (apt-get, as root or through sudo).
#
#   scripts/deps.sh [KIND ...]      KIND is one or more of (default: build):
#     build   the programs: cmake (at least the version CMakeLists.txt asks for),
#             a C++20 compiler, make
#     test    build, and GoogleTest, pkg-config and libsmf (MIDI files) for the
#             tests, mandoc for the manual-page lint, libsndfile, libsamplerate,
#             libxml2 and libarchive (foreign kits; libxml2 also reads the checker's
#             picture back in its fuzz target) and hydrogen-drumkits (kits
#             for the kit tests)
#     bench   build, and Google Benchmark
#     fuzz    build, and clang with its libFuzzer and sanitizer runtimes (the fuzz
#             targets, and CI's ThreadSanitizer build)
#
# What is there already is found without asking dpkg first (a command on the PATH, a
# header the compiler finds), so libraries installed by other means count too.
# Prints nothing, and runs neither apt-get nor sudo, when everything is there (the
# check takes a fraction of a second, so scripts call it on every run); otherwise it
# installs only what is missing. Exit status: 0 when everything is there or was
# installed; 1 when something is missing and could not be installed (the message
# names it and says how to install it); 2 for an unknown KIND.
set -euo pipefail
cd "$(dirname "$0")/.."

# ---- What each kind of build needs (Debian package names). Every kind but build
# also needs build's packages. A new kind needs a line here and a line in usage.
declare -A kind_packages=(
  [build]="cmake g++ make"
  [test]="libgtest-dev pkg-config libsmf-dev mandoc libsndfile1-dev libsamplerate0-dev libxml2-dev libarchive-dev hydrogen-drumkits"
  [bench]="libbenchmark-dev"
  [fuzz]="clang libclang-rt-dev"
)

# ---- Why each package is needed, for the messages.
declare -A purpose=(
  [cmake]="configures the build"
  [g++]="a C++20 compiler (g++ 10 or later, or clang)"
  [make]="runs the build that CMake writes"
  [libgtest-dev]="GoogleTest, the test framework"
  [pkg-config]="finds libsmf for the build"
  [libsmf-dev]="reads and writes MIDI files (the MIDI import and its tests)"
  [libsndfile1-dev]="reads kit samples in any sound format (drumscore --kit)"
  [libsamplerate0-dev]="resamples kit samples to 44.1 kHz (drumscore --kit)"
  [libxml2-dev]="reads Hydrogen kits' drumkit.xml (drumscore --kit) and the checker's picture in its fuzz target"
  [libarchive-dev]="opens .h2drumkit kit archives (drumscore --kit)"
  [hydrogen-drumkits]="Hydrogen's drum kits, which the kit tests render"
  [mandoc]="checks the manual pages"
  [libbenchmark-dev]="Google Benchmark, for the benchmarks"
  [clang]="the compiler the fuzz targets are built with"
  [libclang-rt-dev]="clang's libFuzzer runtime"
)

usage() {
  echo "Usage: $0 [build|test|bench|fuzz ...]" >&2
  exit 2
}

# The oldest cmake that CMakeLists.txt accepts, read from it so the two never disagree.
cmake_minimum=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The C++ compiler CMake would pick: $CXX, else the first of c++, g++, clang++.
cxx=${CXX:-}
if [ -z "$cxx" ]; then
  for candidate in c++ g++ clang++; do
    if command -v "$candidate" >/dev/null 2>&1; then
      cxx=$candidate
      break
    fi
  done
fi

# True when version $1 is at least version $2 (dotted numbers).
version_at_least() {
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]
}

cmake_version() {
  cmake --version 2>/dev/null | sed -n '1s/^cmake version \([0-9][0-9.]*\).*/\1/p'
}

# True when the compiler finds header $1 (preprocessing alone: quick, and enough).
has_header() {
  [ -n "$cxx" ] && printf '#include <%s>\n' "$1" | "$cxx" -x c++ -std=c++20 -E -o /dev/null - >/dev/null 2>&1
}

# True when the compiler takes C++20 (g++ 9 and older do not know -std=c++20).
compiles_cxx20() {
  [ -n "$cxx" ] && printf 'int main() { return 0; }\n' | "$cxx" -x c++ -std=c++20 -fsyntax-only - >/dev/null 2>&1
}

# True when clang links a libFuzzer target with the sanitizers the fuzz targets use,
# and a program with ThreadSanitizer (CI's threaded tests): the runtimes of all three
# come in the one package, whichever clang version it is for.
clang_links_fuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local out status=0
  out=$(mktemp)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o "$out" >/dev/null 2>&1 &&
    printf 'int main() { return 0; }\n' | clang++ -x c++ -fsanitize=thread - -o "$out" >/dev/null 2>&1 ||
    status=1
  rm -f "$out"
  return "$status"
}

# True when package $1 is usable on this machine, however it was installed.
present() {
  case $1 in
    cmake) command -v cmake >/dev/null 2>&1 && version_at_least "$(cmake_version)" "$cmake_minimum" ;;
    g++) compiles_cxx20 ;;
    libgtest-dev) has_header gtest/gtest.h ;;
    libbenchmark-dev) has_header benchmark/benchmark.h ;;
    # smf.h includes glib's headers, which only pkg-config knows where to find.
    libsmf-dev) pkg-config --exists smf 2>/dev/null || [ -e /usr/include/smf.h ] || [ -e /usr/local/include/smf.h ] ;;
    libsndfile1-dev) has_header sndfile.h ;;
    libsamplerate0-dev) has_header samplerate.h ;;
    # libxml2's headers live in their own folder, which pkg-config names.
    libxml2-dev) pkg-config --exists libxml-2.0 2>/dev/null || [ -e /usr/include/libxml2/libxml/parser.h ] ;;
    libarchive-dev) has_header archive.h ;;
    hydrogen-drumkits) [ -d /usr/share/hydrogen/data/drumkits ] ;;
    clang) command -v clang++ >/dev/null 2>&1 ;;
    libclang-rt-dev) clang_links_fuzzer ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}

# ---- The packages the requested kinds need, each once.
(($# > 0)) || set -- build
wanted=()
for kind in build "$@"; do
  [ -n "$kind" ] && [ -n "${kind_packages[$kind]+set}" ] || usage
  for package in ${kind_packages[$kind]}; do
    [[ " ${wanted[*]} " == *" $package "* ]] || wanted+=("$package")
  done
done

missing=()
for package in "${wanted[@]}"; do
  present "$package" || missing+=("$package")
done
((${#missing[@]} > 0)) || exit 0
# From here on everything, apt-get's output included, is a diagnostic.
exec >&2

# Lists the missing packages with the reason for each (and what is wrong with a
# cmake or a compiler that is there but too old).
explain() {
  local package
  for package in "${missing[@]}"; do
    local note=""
    if [ "$package" = cmake ] && command -v cmake >/dev/null 2>&1; then
      note=" (cmake $(cmake_version) is installed; CMakeLists.txt needs $cmake_minimum or later)"
    elif [ "$package" = g++ ] && [ -n "$cxx" ]; then
      if command -v "$cxx" >/dev/null 2>&1; then
        note=" ($cxx is installed but does not take -std=c++20)"
      else
        note=" ($cxx, named by CXX, is not installed)"
      fi
    fi
    printf '  %-18s %s%s\n' "$package" "${purpose[$package]}" "$note"
  done
}

echo "Building drumrender ($*) needs these, which this machine lacks:"
explain

if ! command -v apt-get >/dev/null 2>&1; then
  echo "This machine has no apt-get, so this script cannot install them. The names above"
  echo "are Debian's: install the same software with this system's package manager, then"
  echo "run $0 again."
  exit 1
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "Installing them needs root: you are not root, and there is no sudo. As root"
    echo "(or ask someone who can), run:"
    echo "  apt-get update && apt-get install -y ${missing[*]}"
    exit 1
  fi
  as_root=(sudo)
fi

echo "Installing: ${missing[*]}"
if ! "${as_root[@]}" apt-get update -q ||
   ! DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q "${missing[@]}"; then
  sudo_word=${as_root[*]:+sudo }
  echo "apt-get failed (see above). The commands were:"
  echo "  ${sudo_word}apt-get update && ${sudo_word}apt-get install -y ${missing[*]}"
  exit 1
fi

# Installed is not yet usable: the package may be too old (cmake above all).
still=()
for package in "${missing[@]}"; do
  present "$package" || still+=("$package")
done
if ((${#still[@]} > 0)); then
  missing=("${still[@]}")
  echo "Installed, but still not usable:"
  explain
  if [[ " ${still[*]} " == *" cmake "* ]]; then
    echo "This system's cmake package is too old: install cmake $cmake_minimum or later from"
    echo "its backports or from cmake.org, and put it first on the PATH."
  fi
  exit 1
fi
