#!/usr/bin/env bash
# The bash completion of karvel: commands, a command's options, gap modes,
# and what a command takes for a download: folders, part files, part.mets.
set -euo pipefail
source "$1"
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _karvel
    echo "${COMPREPLY[*]}"
}
check() {
    local got
    got=$(complete_words "${@:2}")
    if [ "$got" != "$1" ]; then
        echo "completion of '${*:2}': '$got', not '$1'" >&2
        exit 1
    fi
}
check "cat" karvel c
check "shell serve" karvel s
check "--follow" karvel cat --fo
check "remove" karvel cat --gap-mode re
check "auto" karvel serve --gap-mode a
check "--player --plugin" karvel play --pl
check "--max-clients" karvel serve --max
check "mount module" karvel m
check "--wait" karvel mount --w
check "zero" karvel mount --gap-mode z
check "--allow-host --allow-outside" karvel serve --allow
check "--client" karvel info --cl
check "--preview-first" karvel mount --pr
check "none" karvel serve --client n
check "--open" karvel serve --op
check "--json" karvel info --j
# In a Temp folder: its downloads' files and folders, nothing else; any file after -o.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/Temp" "$work/Incoming"
touch "$work/Temp/001.part" "$work/Temp/001.part.met" "$work/Temp/001.part.met.bak" "$work/notes.txt"
cd "$work"
check "Incoming Temp" karvel serve ""
check "Temp/001.part Temp/001.part.met" karvel cat Temp/0
check "Temp/001.part Temp/001.part.met" karvel mount Temp/
check "Incoming Temp" karvel demo ""
check "notes.txt" karvel cat -o n
check "" karvel info n
