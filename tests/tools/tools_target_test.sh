#!/bin/sh
# SPDX-License-Identifier: MIT
# The bring-up tools on the virtual controller (run-target-suite), each
# against a peer that no one here wrote: can-utils' candump, cansend and
# canplayer on the emulated CAN bus, vgpio on the simulated GPIO lines, and
# busybox's tools on the other UART. Output formats are pinned by comparing
# with candump's own lines, not by restating the tools' code.
#
# Each check prints "ok" or "FAIL" with what differed; the script exits 1
# when any failed. TAVIK_TOOLS_TARGET_PARTS picks parts (default "can gpio
# serial"); TAVIK_GPIO_INTERFACE (sysfs or chardev) says which GPIO interface
# the library must meet, by default the one this kernel offers.
set -eu

tmp=$(mktemp -d)
cleanups=":"
defer() { cleanups="$*; $cleanups"; }
trap 'eval "$cleanups"' EXIT
defer rm -rf "$tmp"

failed=""
pass() { echo "ok   $1"; }
fail() {
    echo "FAIL $1"
    shift
    for line in "$@"; do printf '     %s\n' "$line"; done
    failed="$failed x"
}

# expect_same NAME WANT-FILE GOT-FILE
expect_same() {
    if cmp -s "$2" "$3"; then
        pass "$1"
    else
        fail "$1" "wanted:" "$(cat -A "$2")" "got:" "$(cat -A "$3")"
    fi
}

# expect_text NAME WANT GOT
expect_text() {
    if [ "$2" = "$3" ]; then
        pass "$1"
    else
        fail "$1" "wanted: $2" "got:    $3"
    fi
}

# run CMD...: its status in $st, its output in $tmp/out and $tmp/err.
run() {
    st=0
    "$@" >"$tmp/out" 2>"$tmp/err" || st=$?
}

# expect_run NAME STATUS CMD...: the status, and for status 1 exactly one
# line on standard error; nothing on standard output unless it succeeded.
expect_run() {
    name=$1 want=$2
    shift 2
    run "$@"
    lines=$(wc -l <"$tmp/err")
    if [ "$st" -ne "$want" ]; then
        fail "$name" "status $st, wanted $want" "$(cat "$tmp/err")"
    elif [ "$want" -eq 1 ] && [ "$lines" -ne 1 ]; then
        fail "$name" "status 1 with $lines lines on standard error:" "$(cat "$tmp/err")"
    elif [ "$want" -ne 0 ] && [ -s "$tmp/out" ]; then
        fail "$name" "standard output: $(cat "$tmp/out")"
    else
        pass "$name"
    fi
}

# until_true SECONDS CMD...: polls CMD every 20 ms.
until_true() {
    limit=$(($1 * 50))
    shift
    i=0
    while ! "$@"; do
        i=$((i + 1))
        [ "$i" -lt "$limit" ] || return 1
        usleep 20000
    done
}

# A started program is ready once its main thread waits in poll or select:
# its devices are open and set up.
# The shell's own read: a program started per poll costs milliseconds on the
# emulated target.
is_waiting() {
    w=""
    { read -r w <"/proc/$1/wchan"; } 2>/dev/null || :
    case $w in
    *poll* | *select*) return 0 ;;
    *) return 1 ;;
    esac
}

# start NAME CMD...: runs CMD in the background into $tmp/NAME.out and
# .err, and waits until it is ready. stop NAME [SIGNAL]: ends it, status in
# $st.
start() {
    name=$1
    shift
    "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
    echo $! >"$tmp/$name.pid"
    until_true 10 is_waiting $! || fail "$name started" "$* never waited"
}
stop() {
    pid=$(cat "$tmp/$1.pid")
    kill -"${2:-TERM}" "$pid" 2>/dev/null || true
    st=0
    wait "$pid" || st=$?
}
finished() { ! kill -0 "$(cat "$tmp/$1.pid")" 2>/dev/null; }

# --- CAN --------------------------------------------------------------------
# Channel 0 is lnxcan1, 1 is lnxcan2, 2 is can2: three cards on one bus.

# A frame that every dump below lets through, sent last: once a dump has
# printed it, it has printed everything before it.
marker_id=7A5
marker=7A5#454E44
marker_filter=7A5:7FF
has_marker() { grep -q -e '45 4E 44' -e '#454E44' "$tmp/$1.out"; }
# finish_dumps NAME...: sends the marker, waits for it, stops the dumps.
finish_dumps() {
    cansend lnxcan1 "$marker"
    for d in "$@"; do
        until_true 10 has_marker "$d" || fail "$d saw the marker" "$(cat "$tmp/$d.out")"
        stop "$d"
        [ "$st" -eq 0 ] || fail "$d stopped by SIGTERM" "status $st"
    done
}
# Frames without the marker; in the log format without the time stamp.
frames_of() { grep -v -e " $marker_id " -e " $marker_id#" "$tmp/$1.out" | sed 's/^([0-9.]*) //' || true; }

# Standard before extended (candump lines them up after one), DLC 0 and 8,
# the dot between bytes, lower-case hex.
traffic="123#DEADBEEF 001#01 7ff# 1F334455#11.22 123# 00000000# 0ab#0102030405060708 1abcdef0#ff 456#aa.bb"
traffic_count=$(echo "$traffic" | wc -w)

# what ip -details -statistics says of an interface, in tavik-can state's
# lines: the link, the controller's state line, the bit rate, the counters.
ip_state() {
    ip -details -statistics link show "$1" >"$tmp/ip"
    case $(head -n 1 "$tmp/ip") in
    *"<"*UP*LOWER_UP*">"*) echo "$1: link up" ;;
    *) echo "$1: link down" ;;
    esac
    if grep -q 'can state' "$tmp/ip"; then
        sed -n 's/^[[:space:]]*\(can state .* restart-ms [0-9]*\).*/\1/p' "$tmp/ip"
        sed -n 's/^[[:space:]]*\(bitrate [0-9]*\) .*/\1/p' "$tmp/ip"
        echo "re-started bus-errors arbit-lost error-warn error-pass bus-off"
        sed -n '/re-started bus-errors/{n;p;}' "$tmp/ip" | awk '{ print $1, $2, $3, $4, $5, $6 }'
    fi
}
# tavik-can state CHANNEL, counters with single blanks, without the lines
# ip has nothing for (canInf_getState's, the one that says there is no
# controller).
tool_state() { tavik-can state "$1" 2>&1 | grep -v -e '^canInf_getState: ' -e '^no controller state' | tr -s ' '; }
# state_agrees CHANNEL INTERFACE: the tool's lines are ip's.
state_agrees() {
    ip_state "$2" >"$tmp/want.state"
    tool_state "$1" >"$tmp/got.state"
    cmp -s "$tmp/want.state" "$tmp/got.state"
}
expect_state_agrees() {
    if until_true 5 state_agrees "$2" "$3"; then
        pass "$1"
    else
        fail "$1" "ip:" "$(cat "$tmp/want.state")" "tavik-can state $2:" "$(cat "$tmp/got.state")"
    fi
}

can_link() {
    expect_run "tavik-can bitrate sets lnxcan1 and lnxcan2 to 500 kbit/s" 0 \
        sh -c 'tavik-can bitrate 0 500000 && tavik-can bitrate lnxcan2 500000'
    # The card's 8 MHz clock cannot make 300 kbit/s exactly: it runs the
    # nearest rate it can, which ip and the tool read back.
    expect_run "tavik-can bitrate 2 300000 is accepted" 0 tavik-can bitrate 2 300000
    ip_rate=$(ip -details link show can2 | sed -n 's/^[[:space:]]*\(bitrate [0-9]*\) .*/\1/p')
    expect_text "and says the rate the controller now runs, as ip does" "$ip_rate" "$(cat "$tmp/out")"
    [ "$ip_rate" != "bitrate 300000" ] && pass "which is not the rate asked for ($ip_rate)" ||
        fail "which is not the rate asked for" "$ip_rate"
    expect_run "tavik-can bitrate sets can2 to 250 kbit/s" 0 tavik-can bitrate 2 250000
    expect_text "and says so" "bitrate 250000" "$(cat "$tmp/out")"
    expect_run "tavik-can bitrate fails on a rate the card cannot run" 1 tavik-can bitrate 2 1
    expect_text "its line gives ip's reason and the rate the controller still runs" \
        "tavik-can: can_set_bitrate can2: the link commands ended with status 2: RTNETLINK answers: Numerical argument out of domain; the controller runs at 250000 bit/s" \
        "$(cat "$tmp/err")"
    if ip -details link show can2 | grep -q 'bitrate 250000'; then
        pass "the link reports the new bit rate"
    else
        fail "the link reports the new bit rate" "$(ip -details link show can2)"
    fi

    expect_state_agrees "tavik-can state 0 says what ip says of lnxcan1" 0 lnxcan1
    expect_state_agrees "tavik-can state lnxcan2 says what ip says of it" lnxcan2 lnxcan2
    expect_state_agrees "tavik-can state 2 says what ip says of can2" 2 can2
    grep -q '^can state ERROR-ACTIVE (berr-counter tx 0 rx 0) restart-ms 1000$' "$tmp/got.state" &&
        pass "an emulated card that runs is ERROR-ACTIVE" ||
        fail "an emulated card that runs is ERROR-ACTIVE" "$(cat "$tmp/got.state")"
    run tavik-can state 2
    expect_text "can2 also has canInf_getState's answer, on its own line" "canInf_getState: up" "$(tail -n 1 "$tmp/out")"
    run tavik-can state 0
    expect_text "lnxcan1 has none (canInf_getState reads can0), and state still succeeds" \
        "0 0" "$st $(grep -c canInf_getState "$tmp/out")"

    ip link set can2 down
    expect_state_agrees "tavik-can state 2 of a link that is down says what ip says" 2 can2
    grep -q '^can state STOPPED ' "$tmp/got.state" && pass "a link that is down is STOPPED" ||
        fail "a link that is down is STOPPED" "$(cat "$tmp/got.state")"
    run tavik-can state 2
    expect_text "and canInf_getState says down" "canInf_getState: down" "$(tail -n 1 "$tmp/out")"
    expect_run "tavik-can reopen brings the link up again" 0 tavik-can reopen 2
    expect_state_agrees "tavik-can state says it is up after reopen" 2 can2
}

can_send() {
    start ref candump -L lnxcan2
    # shellcheck disable=SC2086
    cansend_all() { for f in $traffic; do cansend lnxcan1 "$f"; done; }
    cansend_all
    finish_dumps ref
    start tool candump -L lnxcan2
    # shellcheck disable=SC2086
    expect_run "tavik-can send writes every frame, the channel named by its interface" 0 \
        tavik-can send lnxcan1 $traffic
    finish_dumps tool
    frames_of ref >"$tmp/want"
    frames_of tool >"$tmp/got"
    expect_text "candump saw every frame of cansend" "$traffic_count" "$(wc -l <"$tmp/want")"
    expect_same "candump sees tavik-can send's frames as cansend's" "$tmp/want" "$tmp/got"
}

can_dump() {
    start ref candump lnxcan2
    start tool tavik-can dump 1
    start reflog candump -L lnxcan2
    start toollog tavik-can dump -l 1
    for f in $traffic; do cansend lnxcan1 "$f"; done
    finish_dumps ref tool reflog toollog
    expect_text "candump saw every frame" "$traffic_count" "$(frames_of ref | wc -l)"
    expect_same "tavik-can dump prints cansend's frames as candump does" "$tmp/ref.out" "$tmp/tool.out"
    # The kernel's receive time: the same stamp as candump's for each frame.
    expect_same "tavik-can dump -l prints candump -L's log lines, time stamps included" "$tmp/reflog.out" \
        "$tmp/toollog.out"

    # candump's time stamp modes, each beside candump's own.
    for t in a d z A; do
        start "ref$t" candump "-t$t" lnxcan2
        start "tool$t" tavik-can dump -t "$t" lnxcan2
    done
    for f in $traffic; do
        cansend lnxcan1 "$f"
        usleep 30000
    done
    finish_dumps refa toola refd toold refz toolz refA toolA
    for t in a d z A; do
        expect_text "candump -t$t saw every frame" "$((traffic_count + 1))" "$(wc -l <"$tmp/ref$t.out")"
        expect_same "tavik-can dump -t $t prints candump -t$t's lines, time stamps included" "$tmp/ref$t.out" \
            "$tmp/tool$t.out"
    done

    # A remote frame as candump prints and logs it (DLC 0 only between the
    # emulated cards; others on the vcan, can_remote).
    start ref candump lnxcan2
    start tool tavik-can dump 1
    start reflog candump -L lnxcan2
    start toollog tavik-can dump -l 1
    cansend lnxcan1 321#R
    cansend lnxcan1 1F334455#R
    finish_dumps ref tool reflog toollog
    grep -q 'remote request' "$tmp/ref.out" || fail "candump printed the remote frames" "$(cat "$tmp/ref.out")"
    expect_same "tavik-can dump prints a remote frame as candump does" "$tmp/ref.out" "$tmp/tool.out"
    expect_same "tavik-can dump -l logs a remote frame as candump -L does" "$tmp/reflog.out" "$tmp/toollog.out"

    start tool tavik-can dump -n 2 1
    cansend lnxcan1 111#01
    cansend lnxcan1 222#02
    cansend lnxcan1 333#03
    until_true 10 finished tool || true
    stop tool
    expect_text "tavik-can dump -n 2 ends by itself after two frames" "0:2" "$st:$(wc -l <"$tmp/tool.out")"

    start tool tavik-can dump 1
    stop tool INT
    expect_text "tavik-can dump ends at SIGINT with status 0" 0 "$st"
}

can_replay() {
    start log tavik-can dump -l 1
    for f in $traffic; do cansend lnxcan1 "$f"; done
    finish_dumps log
    grep -v " $marker_id#" "$tmp/log.out" >"$tmp/replay.log"
    frames_of log >"$tmp/want"
    expect_text "the log holds every frame" "$traffic_count" "$(wc -l <"$tmp/want")"
    # Logged on lnxcan2, replayed on lnxcan1: the frames cross the bus back.
    start replayed candump -L lnxcan2
    expect_run "canplayer reads tavik-can dump -l's log" 0 canplayer -I "$tmp/replay.log" lnxcan1=lnxcan2
    finish_dumps replayed
    frames_of replayed >"$tmp/got"
    expect_same "the replayed frames arrive unchanged" "$tmp/want" "$tmp/got"
}

can_filters() {
    filter_traffic="123#01 00000123#02 124#03 12345678#04 1234567F#05 150#06 1FF#07 205#08 20F#09 210#0A 723#0B"
    # Each set as candump takes it; the marker's filter joins every set.
    for set in "123:7FF" "12345678:DFFFFFFF" "100:700 200:7F0" "123:C00007FF" "00000123:1FFFFFFF" "0:0"; do
        start ref candump "lnxcan2,$(echo "$set $marker_filter" | tr ' ' ',')"
        # shellcheck disable=SC2086
        start tool tavik-can dump 1 $set $marker_filter
        for f in $filter_traffic; do cansend lnxcan1 "$f"; done
        finish_dumps ref tool
        [ -n "$(frames_of ref)" ] || fail "candump passed frames with filters $set" "none"
        expect_same "tavik-can dump passes the frames candump passes with filters $set" \
            "$tmp/ref.out" "$tmp/tool.out"
    done
}

can_restart() {
    start tool tavik-can dump 1
    expect_run "tavik-can reopen restarts lnxcan2 under a running dump" 0 tavik-can reopen 1
    up() { ip link show lnxcan2 | grep -q ',UP'; }
    until_true 5 up || true
    sleep 1
    cansend lnxcan1 124#42
    finish_dumps tool
    if grep -q '124   \[1\]  42' "$tmp/tool.out"; then
        pass "the dump goes on across the restart"
    else
        fail "the dump goes on across the restart" "$(cat "$tmp/tool.out" "$tmp/tool.err")"
    fi
    expect_text "and says on standard error that the link went down" \
        "tavik-can: lnxcan2: interface down" "$(cat "$tmp/tool.err")"
}

# uptime in centiseconds, for durations
centis() { cut -d' ' -f1 /proc/uptime | tr -d .; }

# gen_beside_cangen COUNT CANGEN_OPTS GEN_OPTS: COUNT frames 2 ms apart from
# cangen, then from tavik-can gen, on lnxcan1; candump -L on lnxcan2 must see
# the same frames from both.
gen_beside_cangen() {
    start ref candump -L lnxcan2
    # shellcheck disable=SC2086
    cangen -g 2 -p 1000 -n "$1" $2 lnxcan1
    finish_dumps ref
    start tool candump -L lnxcan2
    # shellcheck disable=SC2086
    expect_run "tavik-can gen $3 writes its frames" 0 tavik-can gen -g 2 -n "$1" $3 lnxcan1
    finish_dumps tool
    frames_of ref >"$tmp/want"
    frames_of tool >"$tmp/got"
    expect_text "candump saw cangen $2's $1 frames" "$1" "$(wc -l <"$tmp/want")"
    expect_same "candump sees tavik-can gen $3's frames as cangen $2's" "$tmp/want" "$tmp/got"
}

can_gen() {
    # cangen with incrementing data (-D i) counts the frames in the data
    # bytes, least significant first, as gen does: the same options give
    # the same frames.
    for pair in "-I 1F334455 -L 8|-e -I 1F334455 -L 8" "-I 123 -L 3|-I 123 -L 3" "-I i -L 2|-I i -L 2"; do
        gen_beside_cangen 40 "${pair#*|} -D i" "${pair%%|*}"
    done

    # The gap, as candump -td measures it between frames.
    start tool candump -td lnxcan2
    expect_run "tavik-can gen -g 100 -n 5 writes five frames" 0 tavik-can gen -g 100 -n 5 -I 321 -L 1 lnxcan1
    finish_dumps tool
    sed -n 's/^ (\([0-9]*\.[0-9]*\))  lnxcan2  321 .*/\1/p' "$tmp/tool.out" >"$tmp/gaps"
    if [ "$(wc -l <"$tmp/gaps")" -eq 5 ] && sed 1d "$tmp/gaps" | awk '$1 < 0.08 || $1 > 0.5 { exit 1 }'; then
        pass "candump -td sees tavik-can gen -g 100's frames about 100 ms apart"
    else
        fail "candump -td sees tavik-can gen -g 100's frames about 100 ms apart" "$(cat "$tmp/tool.out")"
    fi

    # Back to back: every frame reaches the bus, in order (the data count
    # them); cangen's result beside it, for the record.
    # A receive buffer large enough that candump itself loses nothing.
    start ref candump -r 4000000 -L lnxcan2
    st=0
    cangen -g 0 -n 500 -I i -L 8 -D i lnxcan1 2>"$tmp/cangen.err" || st=$?
    finish_dumps ref
    echo "note cangen -g 0 -n 500: status $st, candump saw $(frames_of ref | wc -l) frames $(head -n1 "$tmp/cangen.err")"
    start tool candump -r 4000000 -L lnxcan2
    expect_run "tavik-can gen -g 0 -n 500 writes every frame" 0 tavik-can gen -g 0 -n 500 -I i -L 8 lnxcan1
    finish_dumps tool
    if frames_of tool | awk -F'#' '
        function hex(s) { return index("0123456789ABCDEF", substr(s, 1, 1)) * 16 + index("0123456789ABCDEF", substr(s, 2, 1)) - 17 }
        { n = 0; for (i = 8; i >= 1; i--) n = n * 256 + hex(substr($2, 2 * i - 1, 2)) }
        n != NR - 1 { bad = 1; exit 1 } END { if (bad || NR != 500) exit 1 }'; then
        pass "candump saw all 500 frames of gen -g 0, in order"
    else
        fail "candump saw all 500 frames of gen -g 0, in order" "$(frames_of tool | head -n 3) ... $(frames_of tool | wc -l) lines"
    fi

    start tool tavik-can gen -g 20 lnxcan1
    sleep 0.3
    stop tool INT
    expect_text "tavik-can gen without -n ends at SIGINT with status 0" 0 "$st"
}

# A vcan under can2's name for a while: remote frames with a length, which
# the emulated cards cannot carry. Its own sockets see what is sent on it.
with_vcan_can2() {
    ip link set can2 down
    ip link set can2 name canhold
    defer "ip link set canhold name can2 2>/dev/null || true"
    ip link add dev can2 type vcan
    ip link set can2 up
}
without_vcan_can2() {
    ip link del can2
    ip link set canhold name can2
    ip link set can2 up
}
# end_dumps_on IF NAME...: the marker on IF, then the dumps stop.
end_dumps_on() {
    cansend "$1" "$marker"
    shift
    for d in "$@"; do
        until_true 10 has_marker "$d" || fail "$d saw the marker" "$(cat "$tmp/$d.out")"
        stop "$d"
    done
}

can_remote() {
    with_vcan_can2
    remotes="123#R 123#R3 1F334455#R 1F334455#R8 456#R0 7ff#R1"
    start ref candump can2
    start tool tavik-can dump 2
    start reflog candump -L can2
    start toollog tavik-can dump -l 2
    for f in $remotes; do cansend can2 "$f"; done
    end_dumps_on can2 ref tool reflog toollog
    expect_text "candump saw every remote frame" 6 "$(grep -c 'remote request' "$tmp/ref.out")"
    expect_same "tavik-can dump prints remote frames with a length as candump does" "$tmp/ref.out" "$tmp/tool.out"
    expect_same "tavik-can dump -l logs them as candump -L does" "$tmp/reflog.out" "$tmp/toollog.out"

    # canplayer replays the log: the same requests come back.
    grep -v "#454E44" "$tmp/toollog.out" >"$tmp/replay.log"
    frames_of reflog >"$tmp/want"
    start replayed candump -L can2
    expect_run "canplayer replays tavik-can dump -l's remote frames" 0 canplayer -I "$tmp/replay.log"
    end_dumps_on can2 replayed
    frames_of replayed >"$tmp/got"
    expect_same "and candump logs them as it logged the requests sent" "$tmp/want" "$tmp/got"

    # cangen -R with a length, beside gen -R.
    for opts in "-I 123 -L 3" "-e -I i -L 8" "-I i -L i"; do
        start ref candump -L can2
        # shellcheck disable=SC2086
        cangen -g 2 -p 1000 -n 12 -R $opts can2
        end_dumps_on can2 ref
        start tool candump -L can2
        # shellcheck disable=SC2086
        expect_run "tavik-can gen -R $opts writes its requests" 0 tavik-can gen -g 2 -n 12 -R $opts 2
        end_dumps_on can2 tool
        frames_of ref >"$tmp/want"
        frames_of tool >"$tmp/got"
        expect_same "candump sees tavik-can gen -R $opts's frames as cangen -R's" "$tmp/want" "$tmp/got"
    done
    without_vcan_can2
}

can_drops() {
    # Two receivers that read nothing while 300 frames go by: the same
    # receive buffer loses the same frames in both, and both say so. The
    # reference frames are sent with -p: on a busy host the card's queue
    # fills, and a cangen that gave up at ENOBUFS would send too few to
    # overrun anything.
    start ref candump -d -r 4096 lnxcan2
    start tool tavik-can dump -d -r 4096 1
    kill -STOP "$(cat "$tmp/ref.pid")" "$(cat "$tmp/tool.pid")" || true
    cangen -g 0 -p 1000 -n 300 -I i -L 8 -D i lnxcan1 || true
    kill -CONT "$(cat "$tmp/ref.pid")" "$(cat "$tmp/tool.pid")" || true
    # Continued, each is runnable until it has read its queue empty and
    # waits again: only then may the marker come.
    until_true 10 is_waiting "$(cat "$tmp/ref.pid")" || true
    until_true 10 is_waiting "$(cat "$tmp/tool.pid")" || true
    finish_dumps ref tool
    grep -q '^DROPCOUNT: dropped [0-9]* CAN frames on .lnxcan2. socket (total drops [0-9]*)$' "$tmp/ref.out" &&
        pass "candump -d lost frames and said so: $(grep DROPCOUNT "$tmp/ref.out")" ||
        fail "candump -d lost frames and said so" "$(head -n 3 "$tmp/ref.out")"
    expect_same "tavik-can dump -d -r 4096 reports the frames lost as candump -d -r 4096 does" "$tmp/ref.out" \
        "$tmp/tool.out"
}

can_down() {
    ip link set can2 down
    run candump can2
    expect_text "candump on a link that is down fails" "1 read: Network is down" "$st $(cat "$tmp/err")"
    # (measured before: it waited for ever, and exited 0 at SIGTERM)
    expect_run "tavik-can dump on a link that is down fails with one line" 1 timeout 10 tavik-can dump 2
    expect_text "its line gives candump's reason" "tavik-can: read can2: Network is down" "$(cat "$tmp/err")"
    expect_run "also among several channels" 1 timeout 10 tavik-can dump 0 2
    ip link set can2 up
}

# stamped_frames NAME: the lines of a dump with -t a or -l, without the
# marker, in the order of their time stamps. dump_frames NAME: as printed.
stamped_frames() { grep -v -e " $marker_id " -e " $marker_id#" "$tmp/$1.out" | sort -s -k1,1; }
dump_frames() { grep -v -e " $marker_id " -e " $marker_id#" "$tmp/$1.out" || true; }

can_multi() {
    start ref candump -ta lnxcan1 can2
    start tool tavik-can dump -t a 0 2
    start reflog candump -L lnxcan1 can2
    start toollog tavik-can dump -l lnxcan1 can2
    start refany candump -ta any
    start toolany tavik-can dump -t a any
    for f in $traffic 321#R; do cansend lnxcan2 "$f"; done
    # Sent on lnxcan1, the marker reaches every dump on each of its channels.
    cansend lnxcan1 "$marker"
    for d in ref tool reflog toollog refany toolany; do
        until_true 10 has_marker "$d" || fail "$d saw the marker" "$(cat "$tmp/$d.out")"
    done
    sleep 0.5
    for d in ref tool reflog toollog refany toolany; do stop "$d"; done
    expect_text "candump saw every frame on both channels" "$((2 * traffic_count + 2))" "$(dump_frames ref | wc -l)"
    for pair in "ref tool dump -t a 0 2" "reflog toollog dump -l lnxcan1 can2" "refany toolany dump -t a any"; do
        # shellcheck disable=SC2086
        set -- $pair
        stamped_frames "$1" >"$tmp/want"
        dump_frames "$2" >"$tmp/got"
        shift 2
        expect_same "tavik-can $* prints candump's lines of them all, in the kernel's time order" "$tmp/want" \
            "$tmp/got"
    done
    expect_run "a channel named twice is a usage error" 2 tavik-can dump 1 lnxcan2
}

# state_all_agrees: tavik-can state is state 0, 1 and 2, and what ip says.
state_all_agrees() {
    tavik-can state >"$tmp/all" 2>&1 || return 1
    for ch in 0 1 2; do tavik-can state $ch; done >"$tmp/each" 2>&1
    for i in lnxcan1 lnxcan2 can2; do ip_state "$i"; done >"$tmp/want.state"
    grep -v -e '^canInf_getState: ' "$tmp/all" | tr -s ' ' >"$tmp/got.state"
    cmp -s "$tmp/each" "$tmp/all" && cmp -s "$tmp/want.state" "$tmp/got.state"
}

can_state_all() {
    if until_true 5 state_all_agrees; then
        pass "tavik-can state shows all three channels as state 0, 1 and 2 do, and as ip does"
    else
        fail "tavik-can state shows all three channels as state 0, 1 and 2 do, and as ip does" \
            "tavik-can state:" "$(cat "$tmp/all")" "state 0, 1, 2:" "$(cat "$tmp/each")" "ip:" "$(cat "$tmp/want.state")"
    fi
}

can_gen_options() {
    # cangen's -D (fixed data, increments), -e and -R beside gen's.
    for opts in "-I 123 -L 4 -D 1122" "-I 7FF -L 8 -D 0102030405060708" "-e -I i -L 1 -D i" \
        "-e -I 123 -L 3 -D 00FF" "-R -I 321 -L 0" "-R -e -I i -L 0"; do
        gen_beside_cangen 20 "$opts" "$opts"
    done
    # Random extended identifiers: 29 bits, not 11.
    start tool candump -L lnxcan2
    run tavik-can gen -g 1 -n 40 -e -L 1 lnxcan1
    finish_dumps tool
    if frames_of tool | awk -F'[ #]' 'length($2) != 8 { exit 1 } $2 > "000007FF" { big++ } END { exit !(NR == 40 && big > 0) }'; then
        pass "tavik-can gen -e picks extended identifiers"
    else
        fail "tavik-can gen -e picks extended identifiers" "$(frames_of tool | head -n 5)"
    fi
}

can_failures() {
    start ref candump lnxcan2
    # Bad input: nothing may reach the bus.
    expect_run "a channel above 2 is a usage error" 2 tavik-can send 3 100#01
    expect_run "a malformed frame is a usage error" 2 tavik-can send 0 100#01 10#02
    expect_run "an unknown option is a usage error" 2 tavik-can dump -x 1
    finish_dumps ref
    frames_of ref >"$tmp/got"
    : >"$tmp/want"
    expect_same "no frame of a refused command reaches the bus" "$tmp/want" "$tmp/got"

    ip link set lnxcan1 down
    expect_run "tavik-can send on a link that is down fails with one line" 1 tavik-can send 0 100#01
    expect_text "its line names the call, the frame and the cause" \
        "tavik-can: can_send lnxcan1 100#01: Network is down" "$(cat "$tmp/err")"
    ip link set lnxcan1 up

    ip link set can2 down
    ip link set can2 name cantmp
    defer "ip link set cantmp name can2 2>/dev/null || true"
    expect_run "tavik-can send on a channel without its interface fails" 1 tavik-can send 2 100#01
    expect_text "its line names the call, the interface and the cause" \
        "tavik-can: can_init can2: No such device" "$(cat "$tmp/err")"
    expect_run "tavik-can state on a channel without its interface fails" 1 tavik-can state can2
    expect_text "its line names the call, the interface and the cause" \
        "tavik-can: can_get_bus_state can2: No such device" "$(cat "$tmp/err")"

    # A vcan under a channel's name: a link without a CAN controller.
    ip link add dev tavikvcan type vcan
    ip link set tavikvcan name can2
    ip link set can2 up
    expect_state_agrees "tavik-can state of a vcan says what ip says" 2 can2
    run tavik-can state 2
    expect_text "a vcan has no controller state" "0 no controller state: the interface is no CAN controller" \
        "$st $(sed -n 2p "$tmp/out")"
    ip link del can2
    ip link set cantmp name can2
}

# --- CAN on the faulty bus --------------------------------------------------
# run-target-suite's second boot: controllers that vcanfault fails on
# demand, under the same names. They send the kernel's error frames.

can_faulty_errors() {
    expect_run "tavik-can bitrate sets the faulty bus's controllers to 500 kbit/s" 0 \
        sh -c 'for ch in 0 1 2; do tavik-can bitrate $ch 500000 || exit; done'
    start ref candump -e lnxcan2,#FFFFFFFF
    start tool tavik-can dump -e 1
    start reflog candump -L lnxcan2,#FFFFFFFF
    start toollog tavik-can dump -e -l 1
    # Every class and detail that can-utils 2020.11's candump -e knows,
    # among data, remote and extended frames.
    errors="1|2 05|2 ff|4 0 01|4 0 0c|4 0 40|4 0 80|8 0 0 83 01|8 0 0 01 08|8 0 0 10 1b|8 0 0 0 0|8 0 0 0 14|8 0 0 04 20"
    errors="$errors|10|20|40|80|100|c 0 04 02 08|1ff 3 ff ff ff ff 0 1 2|4 0 10 0 0 0 0 80 7f"
    old_ifs=$IFS
    IFS='|'
    for e in $errors; do
        IFS=$old_ifs
        # shellcheck disable=SC2086
        vcanfault error lnxcan2 $e
        IFS='|'
    done
    IFS=$old_ifs
    cansend lnxcan1 123#11
    cansend lnxcan1 1F334455#R
    vcanfault error lnxcan2 8 0 0 02 0a
    cansend lnxcan1 7FF#
    finish_dumps ref tool reflog toollog
    expect_text "candump -e saw every error frame" 22 "$(grep -c ERRORFRAME "$tmp/ref.out")"
    expect_same "tavik-can dump -e shows error frames as candump -e does" "$tmp/ref.out" "$tmp/tool.out"
    expect_same "tavik-can dump -e -l logs them as candump -L does" "$tmp/reflog.out" "$tmp/toollog.out"

    # The kernel's frames for a change of state carry the counters
    # (CAN_ERR_CNT), which can-utils 2020.11 does not decode ("Error class
    # 0x204 is invalid"): each class, then the counters, as for the others.
    start tool tavik-can dump -e 1
    vcanfault state lnxcan2 error-warning 96 3
    vcanfault state lnxcan2 error-active
    finish_dumps tool
    printf '%s\n' "  lnxcan2  20000204   [8]  00 08 00 00 00 00 60 03   ERRORFRAME" \
        "	controller-problem{tx-error-warning}" "	error-counter-tx-rx{{96}{3}}" \
        "  lnxcan2  20000204   [8]  00 40 00 00 00 00 00 00   ERRORFRAME" \
        "	controller-problem{back-to-error-active}" "	error-counter-tx-rx{{0}{0}}" >"$tmp/want"
    grep -v " $marker_id " "$tmp/tool.out" >"$tmp/got"
    expect_same "tavik-can dump -e shows a change of state with its counters" "$tmp/want" "$tmp/got"

    start tool tavik-can dump 1
    vcanfault error lnxcan2 8 0 0 02 0a
    finish_dumps tool
    expect_text "without -e a dump shows no error frame" "" "$(grep -v " $marker_id " "$tmp/tool.out")"
}

# --- GPIO -------------------------------------------------------------------
# The library meets sysfs GPIO, or the character devices where sysfs GPIO is
# missing: run-target-suite runs this part once with it hidden, with
# TAVIK_GPIO_INTERFACE=chardev. A line held through a character device
# belongs to the process: each tool releases its lines when it exits, and
# keeps no edge beyond its run; direction and level stay with the chip.

gpio_interface=${TAVIK_GPIO_INTERFACE:-}
if [ -z "$gpio_interface" ]; then
    gpio_interface=chardev
    [ ! -e /sys/class/gpio/export ] || gpio_interface=sysfs
fi
# Who holds a line, in the kernel's words: sysfs exports it as "sysfs".
case $gpio_interface in
sysfs) gpio_holder=sysfs ;;
*) gpio_holder=tavik_hal ;;
esac
# The lines this part uses. A line exported in sysfs cannot be requested
# through a character device: the sysfs run leaves none exported.
gpio_lines="5 6 7 8 9 11 12 13 14 15 16 17 18 20 21 22 23"
release_lines() {
    for n in $gpio_lines; do
        [ ! -e "/sys/class/gpio/gpio$n" ] || echo "$n" >/sys/class/gpio/unexport
    done
}

# chip_state LINE: the simulator's own direction and level of a line.
chip_state() { vgpio show | awk -v n="$1" '$1 == n { print $2, $3 }'; }
# line_holder PIN: the consumer the kernel lists for a global pin number in
# /sys/kernel/debug/gpio (" gpio-5   (NAME|CONSUMER) in  lo"), empty when
# nobody has requested it.
line_holder() {
    awk -v pin="gpio-$1" '$1 == pin {
        sub(/^[^(]*\([^|]*\|/, ""); sub(/\).*$/, ""); sub(/ +$/, ""); print; exit }' /sys/kernel/debug/gpio
}

gpio_pins() {
    expect_run "tavik-gpio set drives an output" 0 tavik-gpio set 7 1
    expect_text "the chip drives the line high" "out 1" "$(chip_state 7)"
    if [ "$gpio_interface" = sysfs ]; then
        expect_text "set reads back through sysfs" "out 1" \
            "$(cat /sys/class/gpio/gpio7/direction) $(cat /sys/class/gpio/gpio7/value)"
    else
        expect_text "the tool's line is released at its exit" "" "$(line_holder 7)"
    fi
    run tavik-gpio get 7
    expect_text "tavik-gpio get reads the output back" "1" "$(cat "$tmp/out")"
    tavik-gpio set 7 0
    run tavik-gpio get 7
    expect_text "set 0 reads back 0" "0" "$(cat "$tmp/out")"
    expect_text "and the chip drives it low" "out 0" "$(chip_state 7)"

    tavik-gpio direction 8 in
    vgpio set 8 1
    run tavik-gpio get 8
    expect_text "tavik-gpio get reads the level vgpio drives" "1" "$(cat "$tmp/out")"
    run tavik-gpio direction 8
    # gpio_direction_get prints "pinnum:8" on standard output: not here.
    expect_text "tavik-gpio direction prints the direction alone" "in" "$(cat "$tmp/out")"
    tavik-gpio direction 8 out
    run tavik-gpio direction 8
    expect_text "tavik-gpio direction sets it" "out" "$(cat "$tmp/out")"
    expect_text "and the chip has it" "out" "$(chip_state 8 | cut -d' ' -f1)"

    tavik-gpio direction 9 in
    expect_run "tavik-gpio edge sets an input's edge" 0 tavik-gpio edge 9 rising
    if [ "$gpio_interface" = sysfs ]; then
        expect_text "the edge reads back through sysfs" "rising" "$(cat /sys/class/gpio/gpio9/edge)"
    else
        expect_text "the edge ends with the tool's line" "" "$(line_holder 9)"
    fi
    expect_run "an edge on an output fails with one line" 1 tavik-gpio edge 7 both
    # The kernel's refusal through sysfs; the library's own, with the same
    # cause, on a character device.
    expect_text "its line names the call, the pin and the cause" \
        "tavik-gpio: gpio_edge 7: Input/output error" "$(cat "$tmp/err")"

    tavik-gpio direction 11 in
    vgpio fail 11 5
    defer vgpio fail 11 0
    expect_run "a failing read fails with one line" 1 tavik-gpio get 11
    expect_text "its line names the call, the pin and the cause" \
        "tavik-gpio: gpio_val_get 11: Input/output error" "$(cat "$tmp/err")"
    vgpio fail 11 0

    vgpio show >"$tmp/chip.before"
    expect_run "a pin that is not a number is a usage error" 2 tavik-gpio set 12x 1
    expect_run "a value other than 0 or 1 is a usage error" 2 tavik-gpio set 12 2
    expect_run "a bad pin among watched ones is a usage error" 2 tavik-gpio watch 12 13 x14
    vgpio show >"$tmp/chip.after"
    expect_same "a refused command changes no line" "$tmp/chip.before" "$tmp/chip.after"
    if [ -z "$(line_holder 12)$(line_holder 13)" ] && [ ! -e /sys/class/gpio/gpio12 ] &&
        [ ! -e /sys/class/gpio/gpio13 ]; then
        pass "a refused command exports nothing"
    else
        fail "a refused command exports nothing" "$(ls /sys/class/gpio)" "$(cat /sys/kernel/debug/gpio)"
    fi
}

# The chip's character device as debugfs names it, by its first pin
# ("gpiochipN: GPIOs A-B, ..."): a source that the tool does not read for
# a chip sysfs shows.
dev_of_base() {
    awk -v base="$1" '/^gpiochip[0-9]+: GPIOs / {
        split($3, r, "-"); if (r[1] == base) { sub(/:$/, "", $1); print "/dev/" $1; exit } }' /sys/kernel/debug/gpio
}

# What sysfs lists, read here: each chip by its first pin, with its
# device, and under it each exported pin it holds, in order.
sysfs_listing() {
    for c in /sys/class/gpio/gpiochip*; do
        [ -e "$c" ] || continue
        echo "$(cat "$c/base") ${c##*/}"
    done | sort -n |
        while read -r base chip; do
            last=$((base + $(cat "/sys/class/gpio/$chip/ngpio") - 1))
            echo "$(dev_of_base "$base"): $base-$last \"$(cat "/sys/class/gpio/$chip/label")\" sysfs $chip"
            for p in /sys/class/gpio/gpio[0-9]*; do
                [ -e "$p" ] || continue
                n=${p##*/gpio}
                if [ "$n" -ge "$base" ] && [ "$n" -le "$last" ]; then
                    active="active-high"
                    [ "$(cat "$p/active_low")" = 0 ] || active="active-low"
                    echo "$n $(cat "$p/direction") $(cat "$p/value") $(cat "$p/edge") $active"
                fi
            done | sort -n | sed 's/^/    /'
        done
}

# Without sysfs: the chips as debugfs lists them, by their first pin, with
# the labels and line counts of their devices' own files (sysfs's class
# entries are hidden, not the devices').
chardev_chips() {
    awk '/^gpiochip[0-9]+: GPIOs / { split($3, r, "-"); sub(/,$/, "", r[2]); sub(/:$/, "", $1); print r[1], r[2], $1 }' \
        /sys/kernel/debug/gpio | sort -n
}

gpio_info() {
    tavik-gpio direction 20 in
    tavik-gpio edge 20 falling
    vgpio set 20 1
    tavik-gpio set 21 1
    tavik-gpio direction 22 in
    if [ "$gpio_interface" != sysfs ]; then
        gpio_info_chardev
        return
    fi
    ls /sys/class/gpio >"$tmp/before"
    sysfs_listing >"$tmp/want"
    expect_run "tavik-gpio info lists the chips and exported pins" 0 tavik-gpio info
    expect_same "tavik-gpio info says what sysfs and debugfs say" "$tmp/want" "$tmp/out"
    ls /sys/class/gpio >"$tmp/after"
    expect_same "tavik-gpio info exports nothing" "$tmp/before" "$tmp/after"
    grep -q '^    20 in 1 falling active-high$' "$tmp/out" && grep -q '^    21 out 1 none active-high$' "$tmp/out" &&
        pass "info shows the pins as the commands left them" ||
        fail "info shows the pins as the commands left them" "$(cat "$tmp/out")"
    grep -q '^/dev/gpiochip1: 0-63 "vgpio" sysfs gpiochip0$' "$tmp/out" &&
        pass "info names the simulator by its device, /dev/gpiochip1, and its sysfs name" ||
        fail "info names the simulator by its device, /dev/gpiochip1, and its sysfs name" "$(cat "$tmp/out")"

    # It lists what it can, as ls does, and fails with one line.
    vgpio fail 22 5
    run tavik-gpio info
    vgpio fail 22 0
    expect_text "tavik-gpio info with a value it cannot read fails with one line" \
        "1 tavik-gpio: info /sys/class/gpio/gpio22/value: Input/output error" "$st $(cat "$tmp/err")"
    grep -q '^    22 in ? none active-high$' "$tmp/out" && pass "and the listing shows ? for it" ||
        fail "and the listing shows ? for it" "$(cat "$tmp/out")"
}

# Without sysfs GPIO every chip is listed from its character device, and
# under it each line that someone holds: here a watch's line, which the
# kernel reports with its edge and consumer; its level is the holder's.
gpio_info_chardev() {
    tavik-gpio direction 23 in
    start holder tavik-gpio watch 23
    chardev_chips | while read -r first last chip; do
        echo "/dev/$chip: $first-$last"
        [ "$first" != 0 ] || echo '    23 in - both active-high "tavik_hal"'
    done >"$tmp/want"
    expect_run "tavik-gpio info lists the chips and held lines without sysfs" 0 tavik-gpio info
    stop holder
    # The labels come from the chips' devices, the rest as debugfs has it.
    sed '/^\//s/ "[^"]*"$//' "$tmp/out" >"$tmp/got"
    expect_same "tavik-gpio info lists each chip by its device and range, and the held line" \
        "$tmp/want" "$tmp/got"
    grep -q '^/dev/gpiochip1: 0-63 "vgpio"$' "$tmp/out" &&
        pass "info gives the simulator's label from its device" ||
        fail "info gives the simulator's label from its device" "$(cat "$tmp/out")"
}

gpio_watch() {
    for p in 5 6; do
        tavik-gpio direction $p in
        vgpio set $p 0
    done
    start watch tavik-gpio watch -n 4 5 6
    # The interface the library took: the kernel names who holds the lines.
    expect_text "tavik-gpio watch holds its lines through $gpio_interface" \
        "$gpio_holder $gpio_holder" "$(line_holder 5) $(line_holder 6)"
    for change in "5 1" "6 1" "5 0" "6 0"; do
        # shellcheck disable=SC2086
        vgpio set $change
        sleep 0.3
    done
    until_true 10 finished watch || true
    stop watch
    expect_text "tavik-gpio watch -n 4 ends by itself" 0 "$st"
    sed 's/^[0-9]*\.[0-9]\{6\} //' "$tmp/watch.out" >"$tmp/got"
    printf '5 1\n6 1\n5 0\n6 0\n' >"$tmp/want"
    expect_same "tavik-gpio watch prints each change vgpio makes, nothing else" "$tmp/want" "$tmp/got"
    # Monotonic seconds, six digits of microseconds, in order, about the
    # 0.3 s apart that vgpio made them.
    if awk -v up="$(cut -d' ' -f1 /proc/uptime)" '
        !/^[0-9]+\.[0-9][0-9][0-9][0-9][0-9][0-9] [0-9]+ [01]$/ { exit 1 }
        NR > 1 && ($1 - last < 0.15 || $1 - last > 5) { exit 1 }
        { last = $1 } END { if (last > up + 1 || last < up - 30) exit 1 }' "$tmp/watch.out"; then
        pass "each line carries the monotonic time of its change"
    else
        fail "each line carries the monotonic time of its change" "$(cat "$tmp/watch.out")" "uptime $(cat /proc/uptime)"
    fi

    start watch tavik-gpio watch 5
    vgpio set 5 1
    until_true 5 grep -q ' 5 1$' "$tmp/watch.out" || true
    stop watch TERM
    expect_text "tavik-gpio watch ends at SIGTERM with status 0" "0 1" "$st $(wc -l <"$tmp/watch.out")"
}

# A look at pins changes nothing: get and watch give back what they
# exported, a watch refuses an output and puts an input's edge back, and
# unexport gives back what set left exported.
gpio_leave_alone() {
    tavik-gpio set 14 1
    expect_run "tavik-gpio watch refuses an output with one line" 1 timeout 10 tavik-gpio watch -n 1 14
    expect_text "its line says why" \
        "tavik-gpio: watch 14: an output; watch takes inputs only, as the kernel reports no edges on an output" \
        "$(cat "$tmp/err")"
    expect_text "and the output still drives its level" "out 1" "$(chip_state 14)"
    if [ "$gpio_interface" = sysfs ]; then
        expect_text "and sysfs still has it as set left it" "out 1 none" \
            "$(cat /sys/class/gpio/gpio14/direction) $(cat /sys/class/gpio/gpio14/value) $(cat /sys/class/gpio/gpio14/edge)"
    fi
    expect_run "tavik-gpio unexport gives back what set exported" 0 tavik-gpio unexport 14
    expect_text "the kernel lists nobody holding it" "" "$(line_holder 14)"
    [ ! -e /sys/class/gpio/gpio14 ] && pass "and sysfs has no gpio14" || fail "and sysfs has no gpio14"
    expect_run "tavik-gpio unexport of a pin nobody exported does nothing" 0 tavik-gpio unexport 18

    # An input with edge rising: the watch sees both edges, then puts
    # rising back (a line request's edge ends with the tool anyway).
    tavik-gpio direction 15 in
    tavik-gpio edge 15 rising
    vgpio set 15 0
    start watch15 tavik-gpio watch -n 2 15
    vgpio set 15 1
    sleep 0.3
    vgpio set 15 0
    until_true 10 finished watch15 || true
    stop watch15
    expect_text "a watch of an input with edge rising reports both edges" "15 1,15 0," \
        "$(sed 's/^[^ ]* //' "$tmp/watch15.out" | tr '\n' ',')"
    if [ "$gpio_interface" = sysfs ]; then
        expect_text "and leaves it an input with edge rising, exported" "in rising" \
            "$(cat /sys/class/gpio/gpio15/direction) $(cat /sys/class/gpio/gpio15/edge)"
    else
        expect_text "and leaves nothing held" "" "$(line_holder 15)"
    fi

    # Pins nobody had exported: given back after get and after a watch.
    for n in 16 17; do
        [ ! -e "/sys/class/gpio/gpio$n" ] || echo "$n" >/sys/class/gpio/unexport
    done
    vgpio set 16 1
    run tavik-gpio get 16
    expect_text "tavik-gpio get of a pin nobody exported reads it" "0 1" "$st $(cat "$tmp/out")"
    if [ -z "$(line_holder 16)" ] && [ ! -e /sys/class/gpio/gpio16 ]; then
        pass "and gives it back"
    else
        fail "and gives it back" "$(ls /sys/class/gpio)" "$(cat /sys/kernel/debug/gpio)"
    fi
    vgpio set 17 0
    start watch17 tavik-gpio watch -n 1 17
    vgpio set 17 1
    until_true 10 finished watch17 || true
    stop watch17
    expect_text "tavik-gpio watch of a pin nobody exported reports its change" "0 17 1" \
        "$st $(sed 's/^[^ ]* //' "$tmp/watch17.out")"
    if [ -z "$(line_holder 17)" ] && [ ! -e /sys/class/gpio/gpio17 ]; then
        pass "and gives it back"
    else
        fail "and gives it back" "$(ls /sys/class/gpio)" "$(cat /sys/kernel/debug/gpio)"
    fi
}

# The stamp of a change while the tool was stopped: the kernel's edge time
# on a line request, so from before the tool could see it; on sysfs the
# moment the monitor read the new level, after the tool went on.
gpio_watch_stamps() {
    tavik-gpio direction 18 in
    vgpio set 18 0
    start stamp tavik-gpio watch -n 1 18
    kill -STOP "$(cat "$tmp/stamp.pid")"
    before=$(cut -d' ' -f1 /proc/uptime)
    vgpio set 18 1
    sleep 1
    resumed=$(cut -d' ' -f1 /proc/uptime)
    kill -CONT "$(cat "$tmp/stamp.pid")"
    until_true 10 finished stamp || true
    stop stamp
    stamp=$(cut -d' ' -f1 "$tmp/stamp.out")
    if [ "$gpio_interface" = sysfs ]; then
        awk -v s="$stamp" -v r="$resumed" 'BEGIN { exit !(s != "" && s + 0.05 >= r) }' &&
            pass "on sysfs tavik-gpio watch stamps a change when the monitor read it" ||
            fail "on sysfs tavik-gpio watch stamps a change when the monitor read it" \
                "stamp $stamp, resumed at $resumed" "$(cat "$tmp/stamp.out")"
    else
        awk -v s="$stamp" -v b="$before" -v r="$resumed" 'BEGIN { exit !(s != "" && s + 0.05 >= b && s < r - 0.5) }' &&
            pass "tavik-gpio watch stamps a change with the kernel's edge time" ||
            fail "tavik-gpio watch stamps a change with the kernel's edge time" \
                "stamp $stamp, drive after $before, resumed at $resumed" "$(cat "$tmp/stamp.out")"
    fi
}

gpio() {
    case $gpio_interface in
    sysfs) [ -e /sys/class/gpio/export ] && pass "sysfs GPIO is there" ||
        fail "sysfs GPIO is there" "no /sys/class/gpio/export" ;;
    chardev) [ ! -e /sys/class/gpio/export ] && pass "sysfs GPIO is hidden: the character devices serve" ||
        fail "sysfs GPIO is hidden: the character devices serve" "/sys/class/gpio/export exists" ;;
    *) fail "TAVIK_GPIO_INTERFACE is sysfs or chardev" "not $gpio_interface" ;;
    esac
    defer release_lines
    gpio_pins
    gpio_watch
    gpio_leave_alone
    gpio_watch_stamps
    gpio_info
}

# --- serial -----------------------------------------------------------------
# ttyS0 and ttyS1 are wired to each other. The test holds ttyS1 open on
# descriptor 3, raw, so that what reaches it waits there for the responder.

serial() {
    # A freshly booted port has the kernel's settings (CR read as NL among
    # them): both ends are set here as the checks below mean to meet them.
    stty -F /dev/ttyS0 raw -echo 115200
    stty -F /dev/ttyS1 raw -echo 115200
    exec 3<>/dev/ttyS1
    defer exec 3>&-

    # A responder that no one here wrote: head takes the request, printf
    # answers it.
    { head -c 5 >"$tmp/request" && printf 'pong\r\n'; } <&3 >&3 &
    responder=$!
    run tavik-serial -t 1000 /dev/ttyS0 request 'ping\r'
    wait "$responder" || true
    expect_text "tavik-serial request writes the request" "ping$(printf '\r')" "$(cat "$tmp/request")"
    expect_text "tavik-serial request prints the reply, escaped as it takes text" '0 pong\r\n' "$st $(cat "$tmp/out")"

    { head -c 2 >"$tmp/request" && printf '\001\203\002\177\052'; } <&3 >&3 &
    responder=$!
    run tavik-serial -x -t 1000 /dev/ttyS0 request '01 03'
    wait "$responder" || true
    expect_text "tavik-serial -x request prints the reply in hex" "0 01 83 02 7F 2A" "$st $(cat "$tmp/out")"

    # A reply 50 ms late: the tool ends one inter-byte gap after it, not a
    # response timeout later (measured before: 1160 ms at -t 1000).
    { head -c 4 >/dev/null && usleep 50000 && printf 'late'; } <&3 >&3 &
    responder=$!
    t0=$(centis)
    run tavik-serial -t 1000 -i 20 /dev/ttyS0 request 'ping'
    t1=$(centis)
    wait "$responder" || true
    expect_text "tavik-serial request prints a late reply" "0 late" "$st $(cat "$tmp/out")"
    if [ $((t1 - t0)) -lt 70 ]; then
        pass "and ends soon after it: $(((t1 - t0) * 10)) ms at -t 1000"
    else
        fail "and ends soon after it" "$(((t1 - t0) * 10)) ms at -t 1000"
    fi

    # Input that waited before the request is no reply (measured before:
    # STALE printed as the reply). ttyS0 is held open so that it arrives.
    exec 4<>/dev/ttyS0
    printf 'STALE\r\n' >&3
    sleep 0.2
    { head -c 4 >/dev/null && usleep 30000 && printf 'fresh'; } <&3 >&3 &
    responder=$!
    run tavik-serial -t 1000 /dev/ttyS0 request 'ping'
    wait "$responder" || true
    exec 4>&-
    expect_text "tavik-serial request discards what waited before it" "0 fresh" "$st $(cat "$tmp/out")"

    expect_run "a request without reply fails with one line" 1 tavik-serial -t 200 /dev/ttyS0 request 'hello?'
    expect_text "its line says no reply" "tavik-serial: request /dev/ttyS0: no reply" "$(cat "$tmp/err")"
    timeout 1 head -c 6 <&3 >/dev/null 2>&1 || true

    start listen tavik-serial -i 50 /dev/ttyS0 listen -n 2
    printf 'one' >&3
    sleep 0.5
    printf 'two\r\n' >&3
    until_true 10 finished listen || true
    stop listen
    printf 'one\ntwo\\r\\n\n' >"$tmp/want"
    expect_same "tavik-serial listen prints each message on its own line" "$tmp/want" "$tmp/listen.out"

    # The settings while the tool runs, and after it: as they were.
    stty -F /dev/ttyS0 115200 min 5 -ignbrk -ignpar echoe icrnl
    before=$(stty -F /dev/ttyS0 -g)
    start listen tavik-serial -b 9600 -f 7E2 /dev/ttyS0 listen
    # (busybox's stty -a also complains that a UART has no window size)
    words=" $(stty -F /dev/ttyS0 -a 2>/dev/null | tr '\n;' '  ') "
    stop listen
    missing=""
    for w in "9600 baud" cs7 parenb -parodd cstopb "min = 0" ignbrk ignpar -echoe -icrnl; do
        case $words in *" $w "*) ;; *) missing="$missing $w" ;; esac
    done
    if [ -z "$missing" ]; then pass "tavik-serial sets the line as -b and -f say"; else fail "tavik-serial sets the line as -b and -f say" "no$missing in$words"; fi
    expect_text "and the UART has its settings back after SIGTERM" "$before" "$(stty -F /dev/ttyS0 -g)"
    expect_run "tavik-serial send" 0 tavik-serial -b 57600 /dev/ttyS0 send 'x'
    expect_text "leaves the UART's settings as they were" "$before" "$(stty -F /dev/ttyS0 -g)"
    expect_run "tavik-serial request without reply" 1 tavik-serial -t 100 /dev/ttyS0 request 'x'
    expect_text "leaves the UART's settings as they were" "$before" "$(stty -F /dev/ttyS0 -g)"
    timeout 1 head -c 2 <&3 >/dev/null 2>&1 || true

    expect_run "a baud rate the library does not support is a usage error" 2 \
        tavik-serial -b 12345 /dev/ttyS0 send 'x'
    expect_text "its line names the rates" \
        "tavik-serial: -b wants a baud rate the library supports (110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000), not '12345'" \
        "$(head -n 1 "$tmp/err")"
    expect_run "a bad line format is a usage error" 2 tavik-serial -f 8Q1 -b 9600 /dev/ttyS0 send 'x'
    expect_run "a bad escape is a usage error" 2 tavik-serial -b 9600 /dev/ttyS0 send 'x\q'
    expect_text "a refused command leaves the UART as it was" "$before" "$(stty -F /dev/ttyS0 -g)"
    expect_text "and sends nothing" "" "$(timeout 1 head -c 1 <&3 2>/dev/null || true)"
    stty -F /dev/ttyS0 raw -echo 115200 cs8 -parenb -cstopb
    before_raw=$(stty -F /dev/ttyS0 -g)
    expect_run "a device that does not exist fails with one line" 1 tavik-serial /dev/ttyS7 send 'x'

    # With the peer closed, the line takes nothing once the device's own
    # buffers are full (as with a peer that holds flow control off): send
    # ends within the write's bound, 4000 bytes' time at 115200 bit/s
    # (347 ms) plus the response timeout (measured before: blocked until
    # killed).
    exec 3>&-
    t0=$(centis)
    expect_run "a send that the line does not take fails with one line" 1 \
        timeout 20 tavik-serial -t 300 /dev/ttyS0 send "$(printf '%4000s' '' | tr ' ' x)"
    t1=$(centis)
    expect_text "its line says so" \
        "tavik-serial: serial_write /dev/ttyS0: the line did not take the bytes in time; the rest was discarded" \
        "$(cat "$tmp/err")"
    if [ $((t1 - t0)) -ge 60 ] && [ $((t1 - t0)) -lt 400 ]; then
        pass "and it ends after the bound: $(((t1 - t0) * 10)) ms at -t 300"
    else
        fail "and it ends after the bound" "$(((t1 - t0) * 10)) ms at -t 300"
    fi
    expect_text "and leaves the UART's settings as they were" "$before_raw" "$(stty -F /dev/ttyS0 -g)"
    exec 3<>/dev/ttyS1
    timeout 1 cat <&3 >/dev/null 2>&1 || true
}

# The rates, flow control, modem lines, breaks, stamps and sessions, each
# against stty's, the kernel's or microcom's view of the UART pair.
serial_line() {
    stty -F /dev/ttyS0 raw -echo 115200 -crtscts
    stty -F /dev/ttyS1 raw -echo 115200
    exec 3<>/dev/ttyS1
    defer exec 3>&-
    before=$(stty -F /dev/ttyS0 -g)

    # The 16550's base rate is 115200: its driver keeps 115200 for 230400
    # without an error (measured before: the tool refused 230400 as a usage
    # error; with the rate in the table and no read-back it would run at
    # 115200 claiming 230400).
    expect_run "a rate the UART cannot run fails with one line" 1 tavik-serial -b 230400 /dev/ttyS0 send 'x'
    expect_text "naming the rate it runs" \
        "tavik-serial: serial_open /dev/ttyS0: the UART does not run 230400 bit/s (it runs at 115200)" \
        "$(cat "$tmp/err")"
    expect_text "and stty sees the rate unchanged" "$before" "$(stty -F /dev/ttyS0 -g)"

    for flow in "rtscts crtscts -ixon -ixoff" "xonxoff -crtscts ixon ixoff" "none -crtscts -ixon -ixoff"; do
        set -- $flow
        start listen tavik-serial -F "$1" /dev/ttyS0 listen
        words=" $(stty -F /dev/ttyS0 -a 2>/dev/null | tr '\n;' '  ') "
        stop listen
        name=$1
        shift
        missing=""
        for w in "$@"; do
            case $words in *" $w "*) ;; *) missing="$missing $w" ;; esac
        done
        if [ -z "$missing" ]; then pass "-F $name: stty -a shows $*"; else fail "-F $name: stty -a shows $*" "no$missing in$words"; fi
        expect_text "and the flow control is as it was after -F $name" "$before" "$(stty -F /dev/ttyS0 -g)"
    done

    # The kernel's own view of the UART's modem lines.
    lines_of() { awk -F'tx:' '$1 ~ /^0: / { print $2 }' /proc/tty/driver/serial; }
    for levels in "0 1" "1 0"; do
        set -- $levels
        start listen tavik-serial -D "$1" -R "$2" /dev/ttyS0 listen
        l=$(lines_of)
        stop listen
        got="DTR=$(case $l in *DTR*) echo 1 ;; *) echo 0 ;; esac) RTS=$(case $l in *RTS*) echo 1 ;; *) echo 0 ;; esac)"
        expect_text "-D $1 -R $2: /proc/tty/driver/serial shows the levels" "DTR=$1 RTS=$2" "$got"
    done

    expect_run "break 100" 0 tavik-serial /dev/ttyS0 break 100
    expect_text "leaves the UART's settings as they were" "$before" "$(stty -F /dev/ttyS0 -g)"

    # listen -t a: candump's absolute stamp, within the seconds of the run.
    s0=$(date +%s)
    start listen tavik-serial -t a /dev/ttyS0 listen -n 1
    printf 'hello' >&3
    until_true 10 finished listen || true
    stop listen
    s1=$(date +%s)
    line=$(cat "$tmp/listen.out")
    secs=$(echo "$line" | sed -n 's/^ (\([0-9]\{10\}\)\.[0-9]\{6\}) hello$/\1/p')
    if [ -n "$secs" ] && [ "$secs" -ge "$s0" ] && [ "$secs" -le "$s1" ]; then
        pass "listen -t a stamps as candump -t a: $line"
    else
        fail "listen -t a stamps as candump -t a" "$line"
    fi

    # term and busybox's microcom, each with the same keys from a pipe and
    # the same responder: the same bytes on the screen.
    for t in microcom tavik-serial; do
        { timeout 10 head -c 5 >"$tmp/request.$t" && printf 'pong\r\n'; } <&3 >&3 &
        responder=$!
        if [ "$t" = microcom ]; then
            (printf 'ping\r'; sleep 2) | microcom -t 1500 /dev/ttyS0 >"$tmp/term.$t" 2>/dev/null || true
        else
            (printf 'ping\r'; sleep 2) | tavik-serial -t 1500 /dev/ttyS0 term >"$tmp/term.$t" 2>"$tmp/err" || true
        fi
        wait "$responder" || true
    done
    expect_same "term writes the keys as microcom does" "$tmp/request.microcom" "$tmp/request.tavik-serial"
    expect_same "term shows the reply as microcom does" "$tmp/term.microcom" "$tmp/term.tavik-serial"
    stty -F /dev/ttyS0 raw -echo 115200 -crtscts
    expect_text "term leaves the UART's settings as they were" "$before" "$(stty -F /dev/ttyS0 -g)"

    expect_run "the device after the command is a usage error" 2 tavik-serial request /dev/ttyS0 PING
    expect_text "that says the device comes first" \
        "tavik-serial: unknown command '/dev/ttyS0': the device comes first, as in 'tavik-serial /dev/ttyS0 request'" \
        "$(head -n 1 "$tmp/err")"
    exec 3>&-
}

for t in tavik-can tavik-gpio tavik-serial candump cansend canplayer vgpio; do
    command -v "$t" >/dev/null || { echo "tools target tests: no $t on PATH" >&2; exit 1; }
done

for part in ${TAVIK_TOOLS_TARGET_PARTS:-can gpio serial}; do
    case $part in
    can)
        echo "=== CAN"
        can_link
        can_send
        can_dump
        can_replay
        can_filters
        can_restart
        can_gen
        can_gen_options
        can_remote
        can_drops
        can_down
        can_multi
        can_state_all
        can_failures
        ;;
    can-faulty)
        echo "=== CAN on the faulty bus"
        can_faulty_errors
        ;;
    gpio)
        echo "=== GPIO ($gpio_interface)"
        gpio
        ;;
    serial)
        echo "=== serial"
        serial
        serial_line
        ;;
    *)
        echo "tools target tests: TAVIK_TOOLS_TARGET_PARTS names can, can-faulty, gpio and serial, not $part" >&2
        exit 2
        ;;
    esac
done

if [ -n "$failed" ]; then
    echo "tools target tests FAILED"
    exit 1
fi
echo "tools target tests passed"
