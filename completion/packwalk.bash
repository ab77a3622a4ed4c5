# bash completion for packwalk(1)
#
# Long options may stand anywhere, and "--" ends them. Of the other words,
# the first is a directory, which packwalk wants written with its
# terminating slash; the second can only be -s.

_packwalk() {
    local cur=${COMP_WORDS[COMP_CWORD]} word i
    local options='--all --keep-going --only-fragmented --check --summary
        --time-limit --resume --help --version'
    # Those of the options that take the next word as their value.
    local valued=' --time-limit --resume '
    local place=0 ended='' value_of=''
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [ -z "$ended" ] && [ "$word" = -- ]; then
            ended=1
        elif [ -z "$ended" ] && [[ $word == --?* ]]; then
            if [[ $valued == *" $word "* ]]; then
                ((i + 1 == COMP_CWORD)) && value_of=$word
                i=$((i + 1))
            fi
        else
            place=$((place + 1))
        fi
    done
    COMPREPLY=()
    # The word is an option's value: a file for --resume; a duration has
    # nothing to offer.
    if [ -n "$value_of" ]; then
        [ "$value_of" = --resume ] &&
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
    fi
    if [ -z "$ended" ] && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    fi
    # mapfile, not $(...) in a list, so that a name is neither split nor
    # taken as a pattern. Directories without their slash: -o filenames
    # marks them with one, as it lists them and as it puts one in.
    case $place in
    0)
        mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -d -- "$cur"
            [ -n "$cur$ended" ] || compgen -W "$options")
        ;;
    1) mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -W -s -- "$cur") ;;
    esac
}

# -o filenames: names are quoted as the shell needs, a directory gets its
# slash, and after one readline adds no space, so the next Tab goes on
# below it.
complete -o filenames -F _packwalk packwalk
