#!/usr/bin/env bash
# The bash completion of karvel: commands, a command's options, gap modes.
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
