#!/usr/bin/env bash
# The library as another program sees it: installs a build into a prefix, checks the installed
# library's export table against the public headers, builds the two C examples against the
# installed tree through find_package and through pkg-config, runs them and checks what they
# print.
#
#   scripts/check-sdk.sh            native, then windows
#   scripts/check-sdk.sh native     one target (native or windows)
#
# Builds only what the install needs (the library, the tool, the header checks) in
# build/native or build/windows; everything else goes to build/sdk/<target>.
#
# Natively the examples run on a sandbox machine root (QemSystemRoot). The Windows programs
# run under Wine, in the shared prefix $HOME/.cache/qem/wineprefix, while holding
# /tmp/qem-wine.lock (set QEM_WINE_LOCK_HELD=1 when the caller already holds it), with the
# prefix's suite folders moved aside (scripts/wine-sandbox.sh); what they write goes to
# build/sdk/windows/machine-<variant>.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
top="$PWD"

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(native windows)

# Runs the examples of one build folder and compares what they print with what they should.
# $1: folder of the programs, $2: how to run a program ("" natively, "wine" for Windows),
# $3: a token that names this run's sub-domains.
run_examples() {
  local bin="$1" runner="$2" token="$3" out="$1/output.txt" exe=""
  [ "$runner" = wine ] && exe=.exe
  run() {
    if [ "$runner" = wine ]; then
      "$wine" "$@" | tr -d '\r'
    else
      "$@"
    fi
  }
  {
    run "$bin/qem_set_and_read$exe" "$token-KVL-ORBIT-Alpha" ProductMapping orbit-1
    run "$bin/qem_set_and_read$exe" "$token-Beta" Colour blue
    run "$bin/qem_list_mappings$exe" ProductMapping "$token"
  } > "$out"
  cat > "$bin/expected.txt" <<EXPECTED
$token-KVL-ORBIT-Alpha: ProductMapping = orbit-1
$token-Beta: Colour = blue
$token-Beta: no ProductMapping (no such value)
$token-KVL-ORBIT-Alpha: orbit-1
EXPECTED
  if ! diff -u "$bin/expected.txt" "$out"; then
    echo "check-sdk: the examples in $bin printed something else" >&2
    return 1
  fi
  echo "check-sdk: examples in $bin: output as expected"
}

check_native() {
  local sdk="$top/build/sdk/native" prefix="$top/build/sdk/native/prefix"
  cmake --preset native >/dev/null
  cmake --build --preset native -j2 --target qem kelvane qemcfg qem_public_headers_check
  rm -rf "$sdk"
  cmake --install build/native --prefix "$prefix" >/dev/null
  bash scripts/check-exports.sh "$(readlink -f "$prefix/lib/libqem.so")" "$prefix/include/qem"

  cmake -S "$prefix/share/qem/examples" -B "$sdk/find_package" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$sdk/find_package"

  mkdir -p "$sdk/pkg-config"
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  for example in set_and_read list_mappings; do
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror "$prefix/share/qem/examples/$example.c" \
       -o "$sdk/pkg-config/qem_$example" $(pkg-config --cflags --libs qem) \
       -Wl,-rpath,"$(pkg-config --variable=libdir qem)"
  done
  unset PKG_CONFIG_PATH

  for variant in find_package pkg-config; do
    local sandbox="$sdk/sandbox-$variant"
    mkdir -p "$sandbox/root" "$sandbox/tmp"
    QemSystemRoot="$sandbox/root" TMPDIR="$sandbox/tmp" \
      run_examples "$sdk/$variant" "" "Example"
  done
}

check_windows() {
  local sdk="$top/build/sdk/windows" prefix="$top/build/sdk/windows/prefix"
  local toolchain="$top/cmake/mingw-w64-x86_64.cmake"
  bash scripts/build-windows-deps.sh
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j2 --target qem kelvane qemcfg qem_public_headers_check
  rm -rf "$sdk"
  cmake --install build/windows --prefix "$prefix" >/dev/null
  bash scripts/check-exports.sh "$prefix/bin/qem.dll" "$prefix/include/qem"

  # The toolchain searches the Windows root only; the package is named by its folder.
  cmake -S "$prefix/share/qem/examples" -B "$sdk/find_package" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dqem_DIR="$prefix/lib/cmake/qem" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$sdk/find_package"

  mkdir -p "$sdk/pkg-config"
  for example in set_and_read list_mappings; do
    # shellcheck disable=SC2046
    x86_64-w64-mingw32-gcc-posix -std=c11 -Wall -Wextra -Werror \
      "$prefix/share/qem/examples/$example.c" -o "$sdk/pkg-config/qem_$example.exe" \
      $(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --cflags --libs qem)
  done
  cp "$prefix/bin/qem.dll" "$sdk/pkg-config/"

  if [ "${QEM_WINE_LOCK_HELD:-}" != 1 ]; then
    QEM_WINE_LOCK_HELD=1 flock -w 3600 /tmp/qem-wine.lock \
      bash "${BASH_SOURCE[0]}" windows-run
  else
    run_windows
  fi
}

# Under the Wine lock: the Windows programs, in the shared prefix, starting from an empty
# machine; what they write there is dropped afterwards.
run_windows() {
  local sdk="$top/build/sdk/windows" status=0 variant
  source scripts/wine-sandbox.sh
  wine_sandbox_enter
  for variant in find_package pkg-config; do
    run_examples "$sdk/$variant" wine "Example" || status=1
    wine_sandbox_leave "$sdk/machine-$variant"
    [ "$variant" = pkg-config ] || wine_sandbox_enter
  done
  return $status
}

for target in "${targets[@]}"; do
  case "$target" in
    native) check_native ;;
    windows) check_windows ;;
    windows-run) run_windows ;;
    *) echo "check-sdk: unknown target $target" >&2; exit 2 ;;
  esac
done
