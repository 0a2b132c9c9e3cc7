# Bash completion of karvel: its commands, each command's options, the gap
# modes, and where a download is wanted what the program takes for one:
# folders, part files and part.met files (any file after -o and --plugin).

# Folders, *.part and *.part.met files that begin with $1.
_karvel_downloads()
{
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$1") $(compgen -f -X '!*.part' -- "$1") $(compgen -f -X '!*.part.met' -- "$1"))
}

_karvel()
{
    local cur prev command
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    command=${COMP_WORDS[1]}
    local commands="cat info shell serve play mount module demo version help"
    local module_options="--gap-mode --file-caching --file-cat --access --plugin -v --verbose --help"

    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    case "$prev" in
    --gap-mode)
        COMPREPLY=($(compgen -W "remove skip zero auto" -- "$cur"))
        return ;;
    --access)
        COMPREPLY=($(compgen -W "file stream qumo" -- "$cur"))
        return ;;
    --plugin|-o|--output)
        COMPREPLY=($(compgen -f -- "$cur"))
        return ;;
    --file-cat)
        COMPREPLY=($(compgen -f -- "$cur"))
        return ;;
    --client)
        COMPREPLY=($(compgen -W "auto none" -- "$cur"))
        return ;;
    --file-caching|--offset|--length|--idle|--wait|--port|--max-clients|--bind|--player|--allow-host)
        return ;;
    esac
    local options
    case "$command" in
    cat) options="-o --output --offset --length -f --follow --idle --wait --progress --no-progress $module_options" ;;
    info) options="--json --client $module_options" ;;
    shell) options="$module_options" ;;
    serve) options="--bind --port --max-clients --wait --allow-host --allow-outside --open --client --preview-first $module_options" ;;
    play) options="--player --wait --client --preview-first $module_options" ;;
    mount) options="--wait --client --preview-first $module_options" ;;
    module) options="--plugin --help" ;;
    demo) options="--plugin -v --verbose --help" ;;
    version) options="--help" ;;
    help)
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [ "$command" = demo ]; then
        COMPREPLY=($(compgen -d -- "$cur"))
    elif [ "$command" = module ] || [ "$command" = version ]; then
        COMPREPLY=()
    else
        _karvel_downloads "$cur"
    fi
}
complete -o filenames -F _karvel karvel
