# bash completion for tovrin: its options, and folders for the argument.

_tovrin() {
    local cur prev words cword
    _init_completion || return

    case $prev in
        --min-size)
            # A size such as 100K or 1.5MiB: nothing to offer.
            return
            ;;
        --only)
            # A wildcard over original paths: nothing to offer.
            return
            ;;
        --prefer)
            _filedir -d
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        local options="-h --help --version --no-phash --min-size --rescan --no-preview
            --prefer --largest-first --restore --only --list --json"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    _filedir -d
} &&
    complete -F _tovrin tovrin
