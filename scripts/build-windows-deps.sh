#!/usr/bin/env bash
# Builds the Windows target's dependencies (x86_64-w64-mingw32, static) from Debian's own
# sources into a cache folder outside the source tree, and keeps them current: each run reads
# Debian's source lists, bookworm and its security updates (bookworm-security), and rebuilds
# the cache when what a step is built from has changed since the cache was built. A run that
# cannot reach the mirror keeps a finished cache (with a warning).
#
#   QEM_CACHE   the cache folder (default: ~/.cache/qem)
#
# The result is $QEM_CACHE/mingw64 with include/ and lib/ (libtinyxml.a, libsqlite3.a,
# libgtest*.a, libgmock*.a and GTest's CMake package files), and .versions: one line per step,
# "<step> <what it was built from>".
#
# Adding a dependency: add its name to `steps` and define two functions, <name>_version (prints
# the versions it is built from, one word; a change rebuilds the cache) and <name>_build (puts
# it into $prefix; Debian source packages named in `source_packages` are unpacked in $work).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${QEM_CACHE:-$HOME/.cache/qem}"
prefix="$cache/mingw64"
record="$prefix/.versions"
cc=x86_64-w64-mingw32-gcc-posix
cxx=x86_64-w64-mingw32-g++-posix
ar=x86_64-w64-mingw32-ar
work="$cache/src"

steps=(compiler tinyxml sqlite googletest headers)
source_packages=(tinyxml sqlite3)

# Debian's source packages, read through a private deb-src list so that the system's apt
# configuration stays untouched.
apt_state="$cache/apt"
mkdir -p "$apt_state/lists/partial"
uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$uri" ] || uri=http://deb.debian.org/debian
security_uri=http://security.debian.org/debian-security
cat > "$apt_state/sources.list" <<SRC
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $security_uri bookworm-security main
SRC
apt_opts=(-o "Dir::Etc::sourcelist=$apt_state/sources.list" -o Dir::Etc::sourceparts=/dev/null
          -o "Dir::State::Lists=$apt_state/lists")

# The newest version of a source package across both lists (security updates included).
source_version() {
  local version best=
  for version in $(apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null |
                   awk '/^Version:/ {print $2}'); do
    if [ -z "$best" ] || dpkg --compare-versions "$version" gt "$best"; then best="$version"; fi
  done
  echo "$best"
}
installed_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }

compiler_version() { echo "gcc-mingw-w64-x86-64-posix=$(installed_version gcc-mingw-w64-x86-64-posix)"; }
compiler_build() { :; }  # nothing to build: a new compiler rebuilds everything else

tinyxml_version() { echo "tinyxml=$(source_version tinyxml)"; }
# Three translation units, built with the STL interface exactly as Debian builds it.
tinyxml_build() {
  local dir
  dir=$(find "$work" -maxdepth 1 -type d -name 'tinyxml-*' | head -n 1)
  for f in tinyxml tinyxmlparser tinyxmlerror; do
    $cxx -O2 -DTIXML_USE_STL -c "$dir/$f.cpp" -o "$work/$f.o"
  done
  $ar rcs "$prefix/lib/libtinyxml.a" "$work"/tinyxml*.o
  cp "$dir/tinyxml.h" "$dir/tinystr.h" "$prefix/include/"
}

sqlite_version() { echo "sqlite3=$(source_version sqlite3)"; }
# The amalgamation is generated natively, then compiled for Windows.
sqlite_build() {
  local dir
  dir=$(find "$work" -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)
  mkdir -p "$work/sqlite-native"
  (cd "$work/sqlite-native" && "$dir/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
  $cc -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c "$work/sqlite-native/sqlite3.c" \
      -o "$work/sqlite3.o"
  $ar rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$work/sqlite-native/sqlite3.h" "$prefix/include/"
}

# GoogleTest from the sources of Debian's googletest package, installed on this machine.
googletest_version() { echo "googletest=$(installed_version googletest)"; }
googletest_build() {
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work/gtest" >/dev/null
  cmake --install "$work/gtest" >/dev/null
}

# CLI11 and nlohmann-json are header-only: their headers are taken from Debian's packages
# (scripts/install-packages.sh installs libcli11-dev and nlohmann-json3-dev).
headers_version() {
  local cli json
  cli=$(installed_version libcli11-dev)
  json=$(installed_version nlohmann-json3-dev)
  if [ "$cli" = none ] || [ "$json" = none ]; then echo "headers=none"; return; fi
  echo "headers=libcli11-dev:$cli,nlohmann-json3-dev:$json"
}
headers_build() { cp -r /usr/include/CLI /usr/include/nlohmann "$prefix/include/"; }

finished() { [ -f "$record" ]; }

if ! apt-get "${apt_opts[@]}" update -qq 2>/dev/null; then
  if finished; then
    echo "build-windows-deps: cannot read Debian's source lists; using $prefix as built" >&2
    exit 0
  fi
  echo "build-windows-deps: cannot read Debian's source lists" >&2
  exit 1
fi

wanted="$(for step in "${steps[@]}"; do echo "$step $("${step}_version")"; done)"
if echo "$wanted" | grep -qE '=(none)?$'; then
  echo "build-windows-deps: a version cannot be found:" >&2
  echo "$wanted" >&2
  exit 1
fi
if finished && [ "$wanted" = "$(cat "$record")" ]; then
  echo "build-windows-deps: using $prefix"
  exit 0
fi
if finished; then
  echo "build-windows-deps: sources changed, rebuilding $prefix"
  diff <(cat "$record") <(echo "$wanted") | sed -n 's/^[<>] /  /p' || true
fi

# Built beside the cache and swapped in at the end, so builds using the cache meanwhile never
# see it half made.
final="$prefix"
prefix="$cache/mingw64.building.$$"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/include" "$prefix/lib"
trap 'rm -rf "$work" "$prefix"' EXIT
fetch=()
for package in "${source_packages[@]}"; do
  fetch+=("$package=$(source_version "$package")")
done
(cd "$work" && apt-get "${apt_opts[@]}" source -qq "${fetch[@]}" >/dev/null 2>&1)
for step in "${steps[@]}"; do
  "${step}_build"
done
echo "$wanted" > "$prefix/.versions"
touch "$prefix/.complete-v1"  # what earlier versions of this script look for
if [ -e "$final" ]; then mv "$final" "$final.old.$$"; fi
mv "$prefix" "$final"
rm -rf "$final.old.$$" "$work"
trap - EXIT
echo "build-windows-deps: built $final"
