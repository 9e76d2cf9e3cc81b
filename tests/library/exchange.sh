# exchange N MAKER READER, for the library's checks to source: MAKER makes
# the region /exchange-<pid>-N with the text "made by <MAKER's file name>"
# and holds it (from its "ready" until its input ends) while READER opens
# it; what READER printed is in $work/read-N. Needs $work (a folder of the caller's) and
# fail MESSAGE; $maker is the holding process while there is one.
exchange() {
    name=/exchange-$$-$1
    input=$work/input-$1
    mkfifo "$input"
    "$2" make "$name" "made by $(basename "$2")" <"$input" >"$work/said-$1" 2>&1 &
    maker=$!
    exec 3>"$input"
    tries=0
    until grep -q '^ready$' "$work/said-$1" 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -le 1000 ] && kill -0 "$maker" 2>/dev/null || { fail "$2 never became ready: $(cat "$work/said-$1")"; break; }
        sleep 0.01
    done
    "$3" open "$name" >"$work/read-$1" 2>&1 || :
    exec 3>&-
    wait "$maker" || fail "$2 failed: $(cat "$work/said-$1")"
    maker=
}
