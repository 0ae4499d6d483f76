# Sourced by the scripts that run programs of the suite in the shared Wine prefix outside the
# test suite (scripts/run.sh, scripts/check-sdk.sh). Call them while holding
# /tmp/qem-wine.lock.
#
# wine_sandbox_enter: sets up WINEPREFIX (creating the prefix when missing) and moves the
#   prefix's suite folders (the maker's folder under both views of Common Files and under
#   ProgramData) and its kelvane.log aside, so the programs start from an empty machine.
# wine_sandbox_leave FOLDER: moves what the programs left in those places into FOLDER
#   (drive_c/... and kelvane.log), then puts the prefix's own back. Also run on exit.

wine_sandbox_places=("Program Files/Common Files/Kymra" "Program Files (x86)/Common Files/Kymra"
                     "ProgramData/Kymra")
wine=/usr/lib/wine/wine64  # Debian puts no wine64 on PATH

wine_sandbox_enter() {
  export WINEPREFIX="$HOME/.cache/qem/wineprefix" WINEDEBUG=-all
  unset TZ  # Wine's C run-time misreads a Linux TZ
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating the Wine prefix $WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    (cd /tmp && "$wine" wineboot -i)
    /usr/lib/wine/wineserver -w
  fi
  # The first program of a new wineserver starts Wine's own services, which inherit its
  # standard handles and keep them open while the server lives: start them here, on /dev/null
  # and from /tmp, so that a pipe from a later program closes when that program ends.
  (cd /tmp && "$wine" cmd /c exit </dev/null >/dev/null 2>&1) || true
  wine_sandbox_drive="$WINEPREFIX/drive_c"
  # The Windows temporary folder: the user's TEMP in the prefix's registry (stored with doubled
  # backslashes, possibly under %USERPROFILE%, which is C:\users\<the Unix user>).
  local temp
  temp="$(grep -m 1 '^"TEMP"=' "$WINEPREFIX/user.reg" |
          sed -E 's/^"TEMP"=(str\(2\):)?"(.*)"$/\2/; s/%USERPROFILE%/C:\\\\users\\\\'"$(id -un)"'/; s/\\\\/\//g; s/^[Cc]://')" || true
  [ -n "$temp" ] || temp="/users/$(id -un)/Temp"
  wine_sandbox_temp="$wine_sandbox_drive$temp"
  mkdir -p "$wine_sandbox_temp"
  wine_sandbox_aside="$wine_sandbox_drive/.qem-sandbox-aside.$$"
  mkdir -p "$wine_sandbox_aside"
  wine_sandbox_keep="$wine_sandbox_aside/left"  # until wine_sandbox_leave names a folder
  trap 'wine_sandbox_leave "$wine_sandbox_keep"' EXIT
  local place
  for place in "${wine_sandbox_places[@]}" "kelvane.log"; do
    local from="$wine_sandbox_drive/$place"
    [ "$place" = kelvane.log ] && from="$wine_sandbox_temp/kelvane.log"
    if [ -e "$from" ]; then
      mkdir -p "$(dirname "$wine_sandbox_aside/$place")"
      mv "$from" "$wine_sandbox_aside/$place"
    fi
  done
}

wine_sandbox_leave() {
  local keep="$1" place
  [ -d "${wine_sandbox_aside:-}" ] || return 0
  for place in "${wine_sandbox_places[@]}" "kelvane.log"; do
    local there="$wine_sandbox_drive/$place" kept="$keep/drive_c/$place"
    if [ "$place" = kelvane.log ]; then
      there="$wine_sandbox_temp/kelvane.log"
      kept="$keep/kelvane.log"
    fi
    if [ -e "$there" ]; then
      mkdir -p "$(dirname "$kept")"
      mv "$there" "$kept"
    fi
    if [ -e "$wine_sandbox_aside/$place" ]; then
      mv "$wine_sandbox_aside/$place" "$there"
    fi
  done
  # The folders the programs made for the places (Common Files, ProgramData) stay, empty.
  rm -rf "$wine_sandbox_aside"
  trap - EXIT
}
