#!/bin/sh
# The plugin exports exactly one symbol, the entry, with C linkage; a
# Windows DLL imports from KERNEL32 and msvcrt only.
# Usage: check_exports.sh LIBRARY [objdump]
set -eu
library=$1
if [ "${2:-}" != "" ]; then
    table=$("$2" -p "$library")
    exports=$(printf '%s\n' "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep '\]' | grep -v 'Table' | sed 's/.*\] *//')
    imports=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: *//p' | sort | tr '\n' ' ')
    echo "imports: $imports"
    [ "$imports" = "KERNEL32.dll msvcrt.dll " ] || { echo "unexpected imports" >&2; exit 1; }
else
    exports=$(nm -D --defined-only "$library" | awk '{print $3}')
fi
echo "exports: $exports"
[ "$exports" = "zeb_entry__0_8_4" ]
