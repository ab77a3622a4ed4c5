# bash completion for packwalk(1)
#
# The first argument is a directory, which packwalk wants written with its
# terminating slash, or --help or --version; the second can only be -s.

_packwalk() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    # mapfile, not $(...) in a list, so that a name is neither split nor
    # taken as a pattern.
    case $COMP_CWORD in
    1)
        mapfile -t COMPREPLY < <(compgen -d -S / -- "$cur"
            compgen -W '--help --version' -- "$cur")
        ;;
    2) mapfile -t COMPREPLY < <(compgen -W -s -- "$cur") ;;
    *) COMPREPLY=() ;;
    esac
}

# -o filenames: names are quoted as the shell needs, and after a directory
# readline adds no space, so the next Tab goes on below it.
complete -o filenames -F _packwalk packwalk
