#!/usr/bin/env bash
# Checks that a built library exports exactly the functions its public headers declare.
#
#   scripts/check-exports.sh LIBRARY [HEADER_FOLDER]
#
# LIBRARY is libqem.so* (its dynamic symbol table is read with nm) or qem.dll (its export table
# is read with the mingw-w64 objdump). The headers' functions are listed by the C compiler
# itself (gcc -aux-info), from every header of HEADER_FOLDER (default include/qem), so the
# check does not depend on how a declaration is laid out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
library="$1"
headers="${2:-$here/include/qem}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

root="$(cd "$headers/.." && pwd)"
touch "$work/declared.aux"
for header in "$headers"/*.h; do
  name="$(basename "$header")"
  echo "#include \"qem/$name\"" > "$work/check.c"
  (cd "$root" && gcc -std=c11 -I. -aux-info "$work/$name.aux" -fsyntax-only "$work/check.c")
  # Each line is "/* file:line:kind */ declaration;": keep those of this header.
  grep -F "/* ./qem/$name:" "$work/$name.aux" >> "$work/declared.aux" || true
done
sed -E 's/^.*\*\/ *//; s/ *\(.*$//; s/^.*[ *]//' "$work/declared.aux" | sort -u > "$work/declared"

case "$library" in
  *.dll)
    x86_64-w64-mingw32-objdump -p "$library" |
      awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $NF; next} on {on = 0}' |
      sort -u > "$work/exported"
    # A DLL may import system DLLs only: nothing of the C++ or threading run-times.
    imports="$(x86_64-w64-mingw32-objdump -p "$library" | awk '/DLL Name:/ {print $3}' | sort -u)"
    foreign="$(echo "$imports" | grep -viE '^(kernel32|msvcrt|advapi32|bcrypt|shell32|ole32|user32|shlwapi|ws2_32|api-ms-win-.*)\.dll$' || true)"
    if [ -n "$foreign" ]; then
      echo "check-exports: $library imports DLLs that are not part of Windows:" >&2
      echo "$foreign" >&2
      exit 1
    fi
    ;;
  *)
    nm -D --defined-only "$library" | awk '$2 ~ /^[TW]$/ {print $3}' | sort -u > "$work/exported"
    ;;
esac

if [ ! -s "$work/declared" ]; then
  echo "check-exports: no function found in $headers" >&2
  exit 1
fi
if ! diff -u --label "declared in $headers" --label "exported by $library" \
     "$work/declared" "$work/exported"; then
  echo "check-exports: the export table and the public headers differ" >&2
  exit 1
fi
echo "check-exports: $(wc -l < "$work/exported") functions, as the headers declare"
