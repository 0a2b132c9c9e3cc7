#!/bin/sh
# The plugin exports exactly one symbol, the entry, with C linkage.
# Usage: check_exports.sh LIBRARY [objdump]
set -eu
library=$1
if [ "${2:-}" != "" ]; then
    # A PE DLL: the names in its export table.
    exports=$("$2" -p "$library" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep '\]' | grep -v 'Table' | sed 's/.*\] *//')
else
    exports=$(nm -D --defined-only "$library" | awk '{print $3}')
fi
echo "exports: $exports"
[ "$exports" = "zeb_entry__0_8_4" ]
