#!/usr/bin/env bash
# The main command: runs the tool once on a demo machine, natively and as the Windows program
# under Wine, and shows what it printed, its exit code and its log.
#
#   scripts/run.sh                   both targets; the demo folder is deleted at the end
#   scripts/run.sh --keep            the same, and the demo folder is kept for a look
#   scripts/run.sh native            one target (native or windows)
#
# Installs the Debian packages that are missing, and for Windows builds the dependencies and the
# Wine prefix when they are missing (in ~/.cache/qem). Builds only the tool and the demo seeder
# (build/native, build/windows). The demo folder (under TMPDIR, default /tmp) holds per target
# the machine's stores and the tool's log:
# - native: a machine root (QemSystemRoot) and a temporary folder (TMPDIR) of its own;
# - windows: the programs run in the shared Wine prefix, holding /tmp/qem-wine.lock (set
#   QEM_WINE_LOCK_HELD=1 when the caller already holds it). The prefix's suite folders
#   ("Kymra" under both views of Common Files and under ProgramData) and its kelvane.log are
#   moved aside for the run, and the run's own are moved into the demo folder afterwards
#   (scripts/wine-sandbox.sh), so the prefix is left as it was found.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

keep=0
targets=()
for argument in "$@"; do
  case "$argument" in
    --keep) keep=1 ;;
    native|windows) targets+=("$argument") ;;
    windows-demo) targets+=("$argument") ;;  # internal: the Windows run, under the lock
    *) echo "usage: scripts/run.sh [--keep] [native|windows ...]" >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(native windows)

# The Windows run re-enters this script under the lock, with the demo folder already made.
if [ "${targets[*]}" = windows-demo ]; then
  demo="$QEM_DEMO_FOLDER"
else
  bash scripts/install-packages.sh
  demo="$(mktemp -d "${TMPDIR:-/tmp}/kelvane-demo.XXXXXX")"
  if [ $keep = 1 ]; then
    trap 'echo; echo "Demo folder kept: $demo"' EXIT
  else
    trap 'rm -rf "$demo"; echo; echo "Demo folder deleted: $demo (keep it with --keep)"' EXIT
  fi
fi

show_run() {  # $1: the log's name to show, $2: its file; the rest: how to run the tool
  local name="$1" log="$2"
  shift 2
  echo
  echo "== Running kelvane (standard output between the lines)"
  echo "----------------------------------------"
  set +e
  "$@" | tr -d '\r'
  local code=${PIPESTATUS[0]}
  set -e
  echo "----------------------------------------"
  echo "Exit code: $code"
  echo
  echo "== Its log ($name)"
  if [ -f "$log" ]; then tr -d '\r' < "$log"; else echo "(none)"; fi
}

run_native() {
  cmake --preset native >/dev/null
  cmake --build --preset native -j2 --target kelvane kelvane_demo_seed
  local here="$demo/native"
  mkdir -p "$here/root" "$here/tmp"
  echo
  echo "== Native: seeding the demo cache store in $here/root"
  QemSystemRoot="$here/root" TMPDIR="$here/tmp" build/native/tool/kelvane_demo_seed
  QemSystemRoot="$here/root" TMPDIR="$here/tmp" show_run "$here/tmp/kelvane.log" \
    "$here/tmp/kelvane.log" build/native/tool/kelvane
}

run_windows() {
  bash scripts/build-windows-deps.sh
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j2 --target kelvane kelvane_demo_seed
  if [ "${QEM_WINE_LOCK_HELD:-}" = 1 ]; then
    run_windows_demo
  else
    echo "== Windows: waiting for /tmp/qem-wine.lock"
    QEM_WINE_LOCK_HELD=1 QEM_DEMO_FOLDER="$demo" flock /tmp/qem-wine.lock \
      bash "${BASH_SOURCE[0]}" windows-demo
  fi
}

# Under the Wine lock.
run_windows_demo() {
  source scripts/wine-sandbox.sh
  wine_sandbox_enter
  local here="$demo/windows"
  echo
  echo "== Windows (under Wine): seeding the demo cache store"
  "$wine" build/windows/tool/kelvane_demo_seed.exe | tr -d '\r'
  show_run "%TEMP%\\kelvane.log" "$wine_sandbox_temp/kelvane.log" \
    "$wine" build/windows/tool/kelvane.exe
  wine_sandbox_leave "$here"
  echo
  echo "The Windows run's suite folders and log are in $here"
}

for target in "${targets[@]}"; do
  case "$target" in
    native) run_native ;;
    windows) run_windows ;;
    windows-demo) run_windows_demo ;;
  esac
done
