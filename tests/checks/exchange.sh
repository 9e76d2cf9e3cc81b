# exchange.sh, for the shell checks of whole programs to source: a stocker
# started from a path, a picker during its hold and one after it, each
# output checked exactly. Needs $work, a folder of the caller's; gives
# fail MESSAGE, which reports a fault and sets $status to 1.

status=0
fail() {
    echo "FAIL: $*"
    status=1
}

# expect_file FILE TEXT: FILE holds exactly TEXT, once each address is
# replaced by ADDR and each carriage return by \r.
expect_file() {
    got=$(sed -E 's/address: (0x[0-9a-f]+|[0-9a-fA-F]{16}|[0-9a-fA-F]{8})/address: ADDR/' "$1" | od -An -c | tr -s ' \n' ' ')
    want=$(printf "$2" | od -An -c | tr -s ' \n' ' ')
    [ "$got" = "$want" ] || fail "$1: got [$(sed -E 's/address: (0x[0-9a-f]+|[0-9a-fA-F]{16}|[0-9a-fA-F]{8})/address: ADDR/' "$1")]"
}

# eventually TRIES MESSAGE COMMAND...: COMMAND again every 50 ms until it
# succeeds, TRIES times at most; then fail MESSAGE.
eventually() {
    left=$1 message=$2
    shift 2
    until "$@"; do
        left=$((left - 1))
        if [ $left -le 0 ]; then
            fail "$message"
            return
        fi
        sleep 0.05
    done
}

# reads_text COMMAND...: the picker COMMAND prints the stocker's text.
reads_text() { "$@" 2>/dev/null | grep -q HelloWorld; }

# exchange LABEL EOL STOCKER PICKER [LAUNCHER]
exchange() {
    label=$1 eol=$2 stocker=$3 picker=$4
    shift 4
    before=$status
    status=0
    out=$work/$label
    mkdir -p "$out"
    "$@" "$stocker" >"$out/stocker.out" 2>"$out/stocker.err" &
    pid=$!
    eventually 600 "$label: the stocker never printed its address" grep -q 'sender mapped address' "$out/stocker.out"
    # The stocker prints its address before it stores the text (a moment
    # that an emulated stocker makes long): pickers look until the text is
    # there, then one picker's output is checked exactly.
    eventually 100 "$label: the stocker never stored its text" reads_text "$@" "$picker"
    "$@" "$picker" >"$out/during.out" 2>"$out/during.err" && during=0 || during=$?
    wait "$pid" && held=0 || held=$?
    "$@" "$picker" >"$out/after.out" 2>"$out/after.err" && after=0 || after=$?
    [ "$held:$during:$after" = "0:0:1" ] || fail "$label: exit statuses stocker:picker:picker $held:$during:$after"
    expect_file "$out/stocker.out" "sender mapped address: ADDR$eol\n"
    expect_file "$out/stocker.err" ""
    expect_file "$out/during.out" "receiver mapped address: ADDR$eol\nHelloWorld$eol\n"
    expect_file "$out/during.err" ""
    expect_file "$out/after.out" ""
    expect_file "$out/after.err" "OpenFileMapping() failed"
    [ $status -eq 0 ] && echo "$label: the exchange as expected"
    [ $before -eq 0 ] || status=$before
}
