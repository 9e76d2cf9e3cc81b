// Where a user's regions live, against another user and whatever state the
// caller's process is in. Each scenario runs in a private mount namespace
// with RAM file systems of its own on /run and /dev/shm, so it may use the
// programs' fixed region name beside every other test. The programs run as
// a test user who is not root (root may remove other users' files, which
// would hide a fault); a second user plays the neighbour.
#include "process.h"
#include "regions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace testing_support;
using std::chrono::milliseconds;

const std::string bin = DEPOT_NATIVE_DIR;
constexpr int user = 65533;       // the test user
constexpr int neighbour = 65534;  // another user on the same machine

// Shell functions every scenario may use. $B is a folder with the programs,
// $U the test user, $O the neighbour, $D an empty folder on a disk.
const char* const prelude = R"sh(
set -u
B=$1 U=$2 O=$3 D=$4
mount -t tmpfs -o size=4m tmpfs /run && mkdir /run/user &&
    mount -t tmpfs -o size=4m tmpfs /dev/shm || exit 99
# Commands run as the test user or the neighbour (not shell functions, so
# that $! of a command started in the background is the program's own pid).
as_u="setpriv --reuid=$U --regid=$U --clear-groups --"
as_o="setpriv --reuid=$O --regid=$O --clear-groups --"
# The ways a login manager gives the user a runtime directory, and takes it
# away: a file system mounted over /run/user/$U, or over /run/user with the
# user's directory in it, a bind mount, or a plain directory.
login() {
    case $1 in
    mount) mkdir /run/user/$U && mount -t tmpfs -o size=1m,mode=0700,uid=$U,gid=$U tmpfs /run/user/$U ;;
    over) mount -t tmpfs -o size=1m,mode=0755 tmpfs /run/user && mkdir -m 0700 /run/user/$U &&
        chown $U:$U /run/user/$U ;;
    bind) mkdir -p -m 0700 "$D/runtime" && chown $U:$U "$D/runtime" && mkdir /run/user/$U &&
        mount --bind "$D/runtime" /run/user/$U ;;
    mkdir) mkdir -m 0700 /run/user/$U && chown $U:$U /run/user/$U ;;
    esac || exit 99
}
logout() {
    case $1 in
    mount | bind) umount -l /run/user/$U && rmdir /run/user/$U ;;
    over) umount -l /run/user ;;
    mkdir) rm -rf /run/user/$U ;;
    esac || exit 99
}
# churn: a program that polls, as $U: 50 opens and 50 makes and releases of
# the region, then whether it holds few descriptors.
churn() {
    $as_u "$B/stress_worker" churn /depot-example 50 |
        awk '{ print $1, $2, $3, $4, $5, $6 ($8 >= 0 && $8 <= 8 ? ", few descriptors" : ", " $8 " descriptors") }'
}
# eventually COMMAND...: runs COMMAND every 5 ms until it succeeds, 1000
# times at most; false if it never did.
eventually() {
    tries=0
    until "$@"; do
        [ $tries -gt 1000 ] && return 1
        tries=$((tries + 1))
        sleep 0.005
    done
}
# holds LOG: the stocker writing LOG has printed its address (it holds the
# region); holds_or_ended LOG PID: that, or process PID has ended.
holds() { grep -q '^sender mapped address: ' "$1"; }
holds_or_ended() { holds "$1" || ! kill -0 "$2" 2>/dev/null; }
# stocker_up [WRAPPER...]: starts a stocker as $U (through WRAPPER) and
# returns once it holds the region, with its pid in $S; or says why not.
stocker_up() {
    log=$(mktemp)
    $as_u "$@" "$B/stocker" >"$log" 2>&1 &
    S=$!
    if ! eventually holds_or_ended "$log" $S || ! holds "$log"; then
        echo "stocker did not hold the region: $(cat "$log")"
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}
# A stocker that is expected to fail at once.
stocker_fails() { out=$($as_u "$@" "$B/stocker" 2>&1); echo "stocker $?: $out"; }
kill_stocker() { kill -9 "$1"; wait "$1" 2>/dev/null; return 0; }
picker() { out=$($as_u "$@" "$B/picker" 2>&1); echo "picker $?: $(printf '%s' "$out" | tail -n 1)"; }
# Waits until process $1 has the region's data file open (as one that
# joined it has).
has_region_open() { ls -l /proc/$1/fd 2>/dev/null | grep -q depot-example; }
holding() { eventually has_region_open $1 || { echo "process $1 never held the region"; return 1; }; }
# stopped PID: waits until process PID has stopped itself at its pause step.
is_stopped() { [ "$(sed 's/.*) //' /proc/$1/stat 2>/dev/null | cut -c1)" = T ]; }
stopped() { eventually is_stopped $1 || { echo "process $1 never stopped"; return 1; }; }
# A stocker of the paused build that stops itself just before it publishes
# its region, its pid in $P, its output in $plog.
paused_stocker_up() {
    plog=$(mktemp)
    $as_u env LAYER_PAUSE_AT=publish:rename "$B/paused/stocker" >"$plog" 2>&1 &
    P=$!
    stopped $P
}
# Resumes the paused stocker and returns once it holds the region.
paused_stocker_holds() {
    kill -CONT $P
    eventually holds "$plog" || { echo "paused stocker did not hold the region: $(cat "$plog")"; return 1; }
    rm -f "$plog"
}
dump() { $as_u "$B/region_helper" dump; }
text_stored() { dump | grep -q '^48656c6c6f576f726c64'; }
# The user's place: the directory of the user's on /dev/shm that carries the
# verdict "adopted"; and what it holds, "@verdict" and "@walk" left out, a
# region's directory shown with its names inside, as "NAME[data fifo]".
place() {
    for dir in /dev/shm/named-regions.$U /dev/shm/named-regions.$U.*; do
        [ -d "$dir" ] && [ ! -L "$dir" ] && [ "$(stat -c %u "$dir")" = $U ] &&
            [ "$(readlink "$dir/@verdict" 2>/dev/null)" = adopted ] && { echo "$dir"; return; }
    done
    echo /nowhere
}
shm_files() {
    p=$(place)
    echo "place: $(cd "$p" 2>/dev/null && for n in $(LC_ALL=C ls -A | grep -v '^@verdict$\|^@walk$'); do
        if [ -d "$n" ]; then printf '%s[%s] ' "$n" "$(LC_ALL=C ls -A "$n" | paste -sd' ')"; else printf '%s ' "$n"; fi
    done | sed 's/ $//')"
}
# count PATTERN: how many names in the test user's place match.
count() { LC_ALL=C ls -A "$(place)" 2>/dev/null | grep -c "$1"; }
# ready FILE N: N helpers have said "ready" into FILE, so each one's calls,
# their walk's steps included, have returned. (A name in the place says less:
# a helper killed after its region had its name, but in its walk's step,
# leaves what that step was doing to the calls after it.)
ready() { [ "$(grep -c '^ready$' "$1" 2>/dev/null)" -eq "$2" ]; }
in_use() { df -k /dev/shm | awk 'NR == 2 { print $3 }'; }
# not_the_users: how many names in the test user's places are another user's.
not_the_users() { find /dev/shm -path "/dev/shm/named-regions.$U*" ! -user $U | wc -l; }
# killed_beside_a_keeper: /keeper held (by $keeper, until descriptor 4 is
# closed), and ten holders of /job-1 to /job-10 killed once all hold: ten
# regions dead beside one that lives. Descriptor 3 holds /tmp/hold-$$ open.
# keep: a process that holds /keeper, once it holds it.
keep() {
    $as_u "$B/region_helper" make 16384 - /keeper </tmp/keep-$$ >/tmp/kept-$$ &
    keeper=$!
    exec 4>/tmp/keep-$$
    kept() { ready /tmp/kept-$$ 1; }
    eventually kept || echo 'the keeper never held its region'
    rm -f /tmp/kept-$$
}
# killed_beside_a_keeper [after]: ten killed holders' regions beside one
# that lives, made before them (or, with "after", once they are dead: the
# place's directory lists it on the other side of them).
killed_beside_a_keeper() {
    mkfifo /tmp/hold-$$ /tmp/keep-$$ && exec 3<>/tmp/hold-$$ || exit 99
    [ "${1:-}" = after ] || keep
    pids=''
    for i in $(seq 10); do $as_u "$B/region_helper" make 16384 - /job-$i <&3 >>/tmp/ready-$$ & pids="$pids $!"; done
    all_held() { ready /tmp/ready-$$ 10; }
    eventually all_held || echo 'not all held'
    kill -9 $pids
    wait $pids 2>/dev/null
    rm -f /tmp/ready-$$
    [ "${1:-}" != after ] || keep
}
)sh";

struct Scenario {
    const char* what;
    const char* script;
    std::string expected;
};

const std::string U = std::to_string(user);
const std::string O = std::to_string(neighbour);
const std::string works = "picker 0: HelloWorld\n";
const std::string no_region = "picker 1: OpenFileMapping() failed\n";
const std::string cannot_make = "stocker 1: CreateFileMapping() failed\n";
// The region's 256 bytes as the stocker leaves them: its text, then zeros.
const std::string text_and_zeros = hex("HelloWorld") + std::string(2 * 246, '0') + "\n";

// One line for each of `steps`: the step's name, ": " and `outcome`.
std::string at_each(std::initializer_list<const char*> steps, const std::string& outcome) {
    std::string lines;
    for (const char* step : steps) lines += std::string(step) + ": " + outcome + "\n";
    return lines;
}

const Scenario scenarios[] = {
    {"in_its_place_on_dev_shm",
     "stocker_up || exit 1; picker; shm_files; kill_stocker $S; picker\n"
     "echo \"shm: $(ls -A /dev/shm) $(stat -c %a:%u /dev/shm/named-regions.$U)\"",
     works + "place: %2Fdepot-example[data fifo]\n" + no_region + "shm: named-regions." + U + " 700:" + U + "\n"},
    // Whatever a neighbour puts where the user's place would be, before the
    // user's first create: the user's processes meet all the same, in a
    // place of a name the neighbour cannot foresee, and the squat is never
    // used or changed.
    {"neighbour_squats_the_place_first",
     "$as_o mkdir -m 0777 /dev/shm/named-regions.$U\n"
     "$as_o sh -c \"mkdir /dev/shm/named-regions.$U/%2Fdepot-example && echo bait > "
     "/dev/shm/named-regions.$U/%2Fdepot-example/data\"\n"
     "stocker_up || exit 1; picker; kill_stocker $S; picker; stocker_up || exit 1; picker; kill_stocker $S\n"
     "cat /dev/shm/named-regions.$U/%2Fdepot-example/data; stat -c %a:%u /dev/shm/named-regions.$U | sed "
     "\"s/:$O$/:O/\"\n"
     "case $(place) in /dev/shm/named-regions.$U.*) echo 'a place of its own' ;; esac",
     works + no_region + works + "bait\n777:O\na place of its own\n"},
    // A process short of descriptors at its first create, the place's name
    // taken: it fails with the error for want of descriptors, or makes its
    // region in the user's one place, and leaves no candidate behind.
    {"short_of_descriptors_beside_a_squat_the_place_stays_one",
     "$as_o mkdir -m 0777 /dev/shm/named-regions.$U\n"
     "stocker_up || exit 1\n"
     "for n in 4 5 6 7 8 10 16; do\n"
     "  $as_u prlimit --nofile=$n -- \"$B/region_helper\" make 256 - /short </dev/null >/dev/null 2>/tmp/short-$$\n"
     "  [ $n = 4 ] && cat /tmp/short-$$\n"
     "done; rm -f /tmp/short-$$\n"
     "echo \"candidates: $(ls -d /dev/shm/named-regions.$U.* | wc -l)\"\n"
     "picker; kill_stocker $S",
     "CreateFileMappingA failed: error 4\ncandidates: 1\n" + works},
    // The user's place opened to a group by hand, then closed again: while
    // it is open no call uses it, nor makes another place; once its mode is
    // set back it is the one place again.
    {"the_place_opened_to_a_group_and_closed_again_stays_the_one_place",
     "stocker_up || exit 1; kill_stocker $S; P=$(place)\n"
     "$as_u chmod 0770 $P || exit 99; stocker_fails; picker\n"
     "$as_u chmod 0700 $P || exit 99; stocker_up || exit 1; picker; kill_stocker $S\n"
     "echo \"adopted: $(for d in /dev/shm/named-regions.$U*; do readlink $d/@verdict; done | grep -c adopted)\"",
     cannot_make + no_region + works + "adopted: 1\n"},
    // A process that runs out of descriptors, or of address space, at any
    // step of finding or electing the user's place, or of the create after
    // it, with the place's name free or taken by a neighbour, with or
    // without a place already: its call fails with ERROR_TOO_MANY_OPEN_FILES
    // or ERROR_NOT_ENOUGH_MEMORY, or succeeds,
    // never a second place is adopted, no random candidate is left without
    // a verdict (the fixed name it made stays so, for the next process to
    // adopt), and the next process's create works.
    {"out_of_descriptors_or_memory_at_any_step_of_the_election",
     "for short in '' :memory; do for taken in no yes; do for state in none adopted; do\n"
     "  for step in place:look place:list place:candidate place:retire place:adopt create:start build:dir; do\n"
     "    rm -rf /dev/shm/named-regions.*\n"
     "    [ $taken = yes ] && $as_o mkdir -m 0777 /dev/shm/named-regions.$U\n"
     "    [ $state = adopted ] && $as_u \"$B/region_helper\" make 256 - /before </dev/null >/dev/null\n"
     "    r=$(LAYER_SHORT_AT=$step$short ASAN_OPTIONS=detect_leaks=0 $as_u \"$B/paused/region_helper\" make 256 - "
     "/short </dev/null 2>&1 "
     ">/dev/null)\n"
     "    adopted=0; none=0\n"
     "    for d in /dev/shm/named-regions.$U /dev/shm/named-regions.$U.*; do\n"
     "      [ -d \"$d\" ] && [ \"$(stat -c %u \"$d\")\" = $U ] || continue\n"
     "      case \"$(readlink \"$d/@verdict\" 2>/dev/null)\" in adopted) adopted=$((adopted + 1)) ;; '') none=$((none "
     "+ 1)) ;; esac\n"
     "    done\n"
     "    after=$($as_u \"$B/region_helper\" make 256 - /after </dev/null 2>&1 >/dev/null)\n"
     "    echo \"${short:-:descriptors} taken $taken, $state, $step: ${r:-made}; adopted $adopted, without a verdict "
     "$none; then ${after:-made}\" |\n"
     "      sed 's/[A-Za-z]* failed: //g'\n"
     "  done\n"
     "done; done; done",
     ":descriptors taken no, none, place:look: error 4; adopted 0, without a verdict 0; then made\n:descriptors taken "
     "no, none, place:list: error 4; adopted 0, without a verdict 1; then made\n:descriptors taken no, none, "
     "place:candidate: error 4; adopted 0, without a verdict 0; then made\n:descriptors taken no, none, place:retire: "
     "made; adopted 1, without a verdict 0; then made\n:descriptors taken no, none, place:adopt: error 4; adopted 1, "
     "without a verdict 0; then made\n:descriptors taken no, none, create:start: error 4; adopted 0, without a verdict "
     "0; then made\n:descriptors taken no, none, build:dir: error 4; adopted 1, without a verdict 0; then "
     "made\n:descriptors taken no, adopted, place:look: error 4; adopted 1, without a verdict 0; then "
     "made\n:descriptors taken no, adopted, place:list: made; adopted 1, without a verdict 0; then made\n:descriptors "
     "taken no, adopted, place:candidate: made; adopted 1, without a verdict 0; then made\n:descriptors taken no, "
     "adopted, place:retire: made; adopted 1, without a verdict 0; then made\n:descriptors taken no, adopted, "
     "place:adopt: made; adopted 1, without a verdict 0; then made\n:descriptors taken no, adopted, create:start: "
     "error 4; adopted 1, without a verdict 0; then made\n:descriptors taken no, adopted, build:dir: error 4; adopted "
     "1, without a verdict 0; then made\n:descriptors taken yes, none, place:look: error 4; adopted 0, without a "
     "verdict 0; then made\n:descriptors taken yes, none, place:list: error 4; adopted 0, without a verdict 0; then "
     "made\n:descriptors taken yes, none, place:candidate: error 4; adopted 0, without a verdict 0; then "
     "made\n:descriptors taken yes, none, place:retire: made; adopted 1, without a verdict 0; then made\n:descriptors "
     "taken yes, none, place:adopt: error 4; adopted 1, without a verdict 0; then made\n:descriptors taken yes, none, "
     "create:start: error 4; adopted 0, without a verdict 0; then made\n:descriptors taken yes, none, build:dir: error "
     "4; adopted 1, without a verdict 0; then made\n:descriptors taken yes, adopted, place:look: error 4; adopted 1, "
     "without a verdict 0; then made\n:descriptors taken yes, adopted, place:list: error 4; adopted 1, without a "
     "verdict 0; then made\n:descriptors taken yes, adopted, place:candidate: made; adopted 1, without a verdict 0; "
     "then made\n:descriptors taken yes, adopted, place:retire: made; adopted 1, without a verdict 0; then "
     "made\n:descriptors taken yes, adopted, place:adopt: made; adopted 1, without a verdict 0; then "
     "made\n:descriptors taken yes, adopted, create:start: error 4; adopted 1, without a verdict 0; then "
     "made\n:descriptors taken yes, adopted, build:dir: error 4; adopted 1, without a verdict 0; then made\n:memory "
     "taken no, none, place:look: error 8; adopted 1, without a verdict 0; then made\n:memory taken no, none, "
     "place:list: error 8; adopted 1, without a verdict 0; then made\n:memory taken no, none, place:candidate: error "
     "8; adopted 1, without a verdict 0; then made\n:memory taken no, none, place:retire: made; adopted 1, without a "
     "verdict 0; then made\n:memory taken no, none, place:adopt: error 8; adopted 1, without a verdict 0; then "
     "made\n:memory taken no, none, create:start: error 8; adopted 1, without a verdict 0; then made\n:memory taken "
     "no, none, build:dir: error 8; adopted 1, without a verdict 0; then made\n:memory taken no, adopted, place:look: "
     "error 8; adopted 1, without a verdict 0; then made\n:memory taken no, adopted, place:list: made; adopted 1, "
     "without a verdict 0; then made\n:memory taken no, adopted, place:candidate: made; adopted 1, without a verdict "
     "0; then made\n:memory taken no, adopted, place:retire: made; adopted 1, without a verdict 0; then made\n:memory "
     "taken no, adopted, place:adopt: made; adopted 1, without a verdict 0; then made\n:memory taken no, adopted, "
     "create:start: error 8; adopted 1, without a verdict 0; then made\n:memory taken no, adopted, build:dir: error 8; "
     "adopted 1, without a verdict 0; then made\n:memory taken yes, none, place:look: error 8; adopted 1, without a "
     "verdict 0; then made\n:memory taken yes, none, place:list: error 8; adopted 1, without a verdict 0; then "
     "made\n:memory taken yes, none, place:candidate: error 8; adopted 1, without a verdict 0; then made\n:memory "
     "taken yes, none, place:retire: made; adopted 1, without a verdict 0; then made\n:memory taken yes, none, "
     "place:adopt: error 8; adopted 1, without a verdict 0; then made\n:memory taken yes, none, create:start: error 8; "
     "adopted 1, without a verdict 0; then made\n:memory taken yes, none, build:dir: error 8; adopted 1, without a "
     "verdict 0; then made\n:memory taken yes, adopted, place:look: error 8; adopted 1, without a verdict 0; then "
     "made\n:memory taken yes, adopted, place:list: error 8; adopted 1, without a verdict 0; then made\n:memory taken "
     "yes, adopted, place:candidate: made; adopted 1, without a verdict 0; then made\n:memory taken yes, adopted, "
     "place:retire: made; adopted 1, without a verdict 0; then made\n:memory taken yes, adopted, place:adopt: made; "
     "adopted 1, without a verdict 0; then made\n:memory taken yes, adopted, create:start: error 8; adopted 1, without "
     "a verdict 0; then made\n:memory taken yes, adopted, build:dir: error 8; adopted 1, without a verdict 0; then "
     "made\n"},
    // A RAM file system with too few inodes left, whichever step of a
    // first create meets it (the place, its verdict, its walk, a region's
    // directory, FIFO or data file): a full file system, never a timeout.
    {"too_few_inodes_at_any_step_is_a_full_file_system",
     "for n in 2 3 4 5 6; do\n"
     "  umount /dev/shm && mount -t tmpfs -o size=4m,nr_inodes=$n,mode=1777 tmpfs /dev/shm || exit 99\n"
     "  echo \"$n inodes: $($as_u \"$B/region_helper\" make 256 - /one </dev/null 2>&1 >/dev/null)\"\n"
     "done",
     [] {
         std::string lines;
         for (int n = 2; n <= 6; ++n) lines += std::to_string(n) + " inodes: CreateFileMappingA failed: error 1455\n";
         return lines;
     }()},
    // The user's own directory at the fixed name without a verdict, beside
    // the adopted place of a random name: never used beside it, and retired.
    {"a_fixed_name_without_a_verdict_beside_the_place_is_never_used",
     "R=/dev/shm/named-regions.$U.0123456789abcdef0123456789abcdef\n"
     "$as_u mkdir -m 0700 $R /dev/shm/named-regions.$U && $as_u ln -s adopted $R/@verdict || exit 99\n"
     "stocker_up || exit 1; picker; ls $R | grep -c depot-example; ls /dev/shm/named-regions.$U | grep -c depot\n"
     "kill_stocker $S; readlink /dev/shm/named-regions.$U/@verdict",
     works + "1\n0\nretired\n"},
    // The same squat, with the user logged in: the place's name is kept in
    // the user's runtime directory, so that later processes find the place
    // without listing /dev/shm, however much the neighbour puts there (here
    // 2,000 folders named like the user's candidates); a hint gone or made
    // to point elsewhere is passed over, and kept anew.
    {"neighbour_squats_the_place_and_the_place_is_found_without_a_listing",
     "$as_o mkdir -m 0777 /dev/shm/named-regions.$U; login mkdir\n"
     "stocker_up || exit 1; kill_stocker $S\n"
     "[ \"/dev/shm/$(readlink /run/user/$U/named-regions)\" = \"$(place)\" ] && echo 'the hint names the place'\n"
     "$as_o sh -c 'for i in $(seq 1000 2999); do mkdir /dev/shm/named-regions.'$U'.0000000000000000000000000000$i; "
     "done'\n"
     "listings() { strace -f -qq -e trace=getdents64 -o /tmp/trace-$$ $as_u \"$B/picker\" >/dev/null 2>&1;\n"
     "  echo \"$1: $(grep -c getdents64 /tmp/trace-$$) listings\"; rm -f /tmp/trace-$$; }\n"
     "stocker_up || exit 1; listings 'with the hint'; picker\n"
     "rm /run/user/$U/named-regions; listings 'without it' | sed 's/: [1-9][0-9]* /: some /'; picker; listings 'with "
     "it kept anew'\n"
     "ln -sfn named-regions.$U /run/user/$U/named-regions; listings 'with it made to point elsewhere' | sed 's/: "
     "[1-9][0-9]* /: some /'\n"
     "picker; kill_stocker $S",
     "the hint names the place\nwith the hint: 0 listings\n" + works + "without it: some listings\n" + works +
         "with it kept anew: 0 listings\nwith it made to point elsewhere: some listings\n" + works},
    {"neighbour_squats_the_place_with_a_link_or_a_file_first",
     "$as_o ln -s /tmp /dev/shm/named-regions.$U\n"
     "stocker_up || exit 1; picker; kill_stocker $S; picker\n"
     "rm /dev/shm/named-regions.$U; $as_o sh -c \"echo x > /dev/shm/named-regions.$U\"\n"
     "stocker_up || exit 1; picker; kill_stocker $S; picker",
     works + no_region + works + no_region},
    {"neighbour_cannot_take_the_place_once_used",
     "stocker_up || exit 1; kill_stocker $S; picker\n"
     "$as_o rmdir /dev/shm/named-regions.$U 2>/dev/null || echo kept\n"
     "$as_o mv /dev/shm/named-regions.$U /dev/shm/taken 2>/dev/null || echo kept\n"
     "stocker_up || exit 1; picker; kill_stocker $S",
     no_region + "kept\nkept\n" + works},
    {"root_beside_a_neighbours_folder",
     "$as_o mkdir -m 0700 /dev/shm/named-regions.0\n"
     "\"$B/stocker\" > /tmp/root-$$ 2>&1 & root=$!\n"
     "eventually holds /tmp/root-$$ || exit 1\n"
     "out=$(\"$B/picker\" 2>&1); echo \"picker $?: $(printf '%s' \"$out\" | tail -n 1)\"\n"
     "kill -9 $root; wait $root 2>/dev/null; rm -f /tmp/root-$$\n"
     "stat -c 'kept %u %a' /dev/shm/named-regions.0",
     works + "kept " + O + " 700\n"},
    // The user's own directory at the place's name, but one another group
    // may enter: never used, never changed.
    {"own_directory_open_to_a_group_is_not_the_place",
     "mkdir -m 0770 /dev/shm/named-regions.$U && chown $U:$O /dev/shm/named-regions.$U || exit 99\n"
     "stocker_up || exit 1; picker; kill_stocker $S\n"
     "stat -c %a:%u:%g /dev/shm/named-regions.$U | sed \"s/:$U:/:U:/; s/:$O$/:O/\"",
     works + "770:U:O\n"},
    // A login or a logout, however the login manager makes the runtime
    // directory, changes no name: a region made before is found after, and
    // one made after is the same as one made before.
    {"a_login_and_a_logout_change_no_name",
     "for how in mount over bind mkdir; do\n"
     "  stocker_up || exit 1; first=$S; login $how; picker; stocker_up || exit 1; kill_stocker $first; picker\n"
     "  logout $how; picker; kill_stocker $S; picker\n"
     "done",
     [] {
         std::string lines;
         for (int i = 0; i < 4; ++i) lines += works + works + works + no_region;
         return lines;
     }()},
    // One process holds regions made before, during and after a runtime
    // directory was there; another process finds each, and the first, asked
    // for a name it holds a region by again, gets that same region.
    {"a_process_holding_regions_across_a_login_and_a_logout",
     "mkfifo /tmp/commands-$$ && chmod 666 /tmp/commands-$$ && log=$(mktemp) && chmod 666 $log || exit 99\n"
     "$as_u \"$B/region_helper\" make 256 0x61 /before < /tmp/commands-$$ > $log & helper=$!\n"
     "exec 3> /tmp/commands-$$\n"
     "lines() { [ $(grep -c . $log) -ge $1 ]; }; ready() { eventually lines $1; }\n"
     "ready 1; login mount; echo 'make /during' >&3; echo 'make /before' >&3; ready 3\n"
     "logout mount; echo 'make /after' >&3; echo 'make /during' >&3; ready 5; cat $log; shm_files\n"
     "for name in /before /during /after; do $as_u \"$B/region_helper\" dump $name | cut -c1-4; done\n"
     "exec 3>&-; wait $helper; rm -f /tmp/commands-$$ $log",
     "ready\nready\nready\nready\nready\nplace: %2Fafter[data fifo] %2Fbefore[data fifo] %2Fduring[data fifo]\n"
     "6161\n0000\n0000\n"},
    // A stocker that stopped before publishing its region, while another made
    // it and a login came: it joins that region rather than hold a second.
    {"a_create_straddling_a_login",
     "paused_stocker_up || exit 1; login mount; stocker_up || exit 1; paused_stocker_holds || exit 1\n"
     "shm_files; kill_stocker $S; picker; kill_stocker $P; picker",
     "place: %2Fdepot-example[data fifo]\n" + works + no_region},
    {"long_lived_processes_across_a_login_and_a_logout",
     // Each makes, opens and releases one name over and over, checking on
     // every round that the name resolves to the region it holds.
     "pids=''; for i in 0 1 2 3; do\n"
     "    $as_u \"$B/stress_worker\" /long $i 1500 $i > /tmp/worker-$$-$i & pids=\"$pids $!\"\n"
     "done\n"
     "sleep 0.4; login mount; sleep 0.4; logout mount; ok=0\n"
     "for i in 0 1 2 3; do wait $(echo $pids | cut -d' ' -f$((i + 1))) && ok=$((ok + 1)) || cat /tmp/worker-$$-$i; "
     "done\n"
     "rm -f /tmp/worker-$$-*; echo \"workers: $ok of 4 kept their invariants\"",
     "workers: 4 of 4 kept their invariants\n"},
    {"file_size_limit",
     "stocker_fails prlimit --fsize=0; stocker_fails prlimit --fsize=255\n"
     "stocker_up || exit 1; first=$S; picker prlimit --fsize=0\n"
     // Its output goes where the limit does not apply.
     "$as_u prlimit --fsize=0 \"$B/stocker\" >/dev/null & second=$!; holding $second || exit 1\n"
     "kill_stocker $first; picker; kill_stocker $second",
     cannot_make + cannot_make + works + works},
    {"standard_descriptors_closed",
     "$as_u sh -c 'exec \"$0\" <&- >&- 2>&-' \"$B/stocker\" & first=$!\n"
     "eventually text_stored; dump\n"
     "$as_u sh -c 'exec \"$0\" <&- >&- 2>&-' \"$B/stocker\" & second=$!; holding $second || exit 1\n"
     "$as_u sh -c 'exec \"$0\" <&- >&- 2>&-' \"$B/picker\"; dump\n"
     "kill_stocker $first; kill_stocker $second",
     text_and_zeros + text_and_zeros},
    {"owner_masking_umask",
     "stocker_up sh -c 'umask 0277; exec \"$0\"' || exit 1; picker\n"
     "P=$(place); stat -c %a $P $P/@walk $P/%2Fdepot-example $P/%2Fdepot-example/data $P/%2Fdepot-example/fifo\n"
     "kill_stocker $S; stocker_up || exit 1; picker; kill_stocker $S",
     works + "700\n600\n700\n600\n600\n" + works},
    // A program that links the layer keeps the SIGPIPE it was started with,
    // default or ignored; the stocker, a console program, goes on past a
    // write to a pipe whose reader has gone, as a Windows program does.
    {"signals_are_the_programs_own",
     "$as_u env --default-signal=PIPE \"$B/stress_worker\" sigpipe /guest\n"
     "$as_u env --ignore-signal=PIPE \"$B/stress_worker\" sigpipe /guest\n"
     "mkfifo /tmp/out-$$ && chmod 666 /tmp/out-$$ || exit 99\n"
     "$as_u env --default-signal=PIPE LAYER_PAUSE_AT=create:start \"$B/paused/stocker\" > /tmp/out-$$ & S=$!\n"
     "exec 3< /tmp/out-$$; stopped $S || exit 1; exec 3<&-; kill -CONT $S\n"
     "eventually text_stored || echo 'the stocker ended on its write'; picker; kill_stocker $S; rm -f /tmp/out-$$",
     "SIGPIPE: default\nSIGPIPE: ignored\n" + works},
    // A umask that takes even the owner's right to open what is made.
    {"whole_masking_umask",
     "stocker_up sh -c 'umask 0777; exec \"$0\"' || exit 1; picker\n"
     "P=$(place); stat -c %a $P $P/@walk $P/%2Fdepot-example $P/%2Fdepot-example/data $P/%2Fdepot-example/fifo\n"
     "kill_stocker $S",
     works + "700\n600\n700\n600\n600\n"},
    {"stockers_among_looping_pickers",
     "loops=''; for i in $(seq 40); do\n"
     // Niced, so that on a machine of few cores they still leave the
     // stockers and this shell their turn; they run whenever those wait.
     "    $as_u nice -n 19 sh -c 'while :; do \"$0\" >/dev/null 2>&1; done' \"$B/picker\" & loops=\"$loops $!\"\n"
     "done\n"
     "held=0; for i in $(seq 200); do stocker_up && held=$((held + 1)) && kill_stocker $S; done\n"
     "kill -9 $loops; echo \"stockers that held the region: $held of 200\"",
     "stockers that held the region: 200 of 200\n"},
    // A program that polls holds few descriptors, whatever it is answered.
    {"a_polling_program_holds_few_descriptors", "churn; stocker_up || exit 1; churn; kill_stocker $S",
     "opened 0 made 50 error 2, few descriptors\nopened 50 made 50 error 0, few descriptors\n"},
    // Fifty processes holding a region each, of names of their own, all
    // killed: as many further calls in the place, of another name, free
    // every one, names and memory, and leave nothing.
    {"holders_killed_then_as_many_unrelated_calls",
     "mkfifo /tmp/hold-$$ && exec 3<>/tmp/hold-$$ || exit 99\n"
     "pids=''\n"
     "for i in $(seq 50); do\n"
     "    $as_u \"$B/region_helper\" make 16384 - /job-$i <&3 >>/tmp/ready-$$ & pids=\"$pids $!\"\n"
     "done\n"
     "all_held() { ready /tmp/ready-$$ 50; }\n"
     "eventually all_held || echo 'not all held'\n"
     "kill -9 $pids; wait $pids 2>/dev/null; rm -f /tmp/ready-$$\n"
     "echo \"killed: $(count '^%2Fjob-') regions, memory in use: $([ $(in_use) -gt 0 ] && echo yes)\"\n"
     "for i in $(seq 50); do picker; done | uniq -c | sed 's/^ *//'; shm_files\n"
     // All but the page that holds where the walk stands.
     "echo \"then in use: $(($(in_use) * 1024 / $(getconf PAGESIZE))) page\"\n"
     "exec 3>&-; rm -f /tmp/hold-$$",
     "killed: 50 regions, memory in use: yes\n50 " + no_region + "place: \nthen in use: 1 page\n"},
    // Regions whose holders were killed beside a region that lives: one
    // process's opens that find no region and creates of new regions beside
    // them free them, each call looking at the next directory in turn; and
    // what is left goes with the calls after. (A second group killed after
    // those calls is left for the calls after those.)
    {"holders_killed_beside_a_living_one",
     "killed_beside_a_keeper\n"
     "$as_u \"$B/stress_worker\" churn /other 30 >/dev/null\n"
     "echo \"after 30 opens and creates beside them: $(count '^%2Fjob-') left\"\n"
     "pids=''\n"
     "for i in $(seq 5); do\n"
     "    $as_u \"$B/region_helper\" make 16384 - /late-$i <&3 >>/tmp/ready-$$ & pids=\"$pids $!\"\n"
     "done\n"
     "all_held() { ready /tmp/ready-$$ 5; }\n"
     "eventually all_held || echo 'not all held'\n"
     "kill -9 $pids; wait $pids 2>/dev/null; rm -f /tmp/ready-$$\n"
     "exec 4>&-; wait $keeper; for i in $(seq 6); do picker >/dev/null; done; shm_files\n"
     "exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$",
     "after 30 opens and creates beside them: 0 left\nplace: \n"},
    // The same, the creates beside them each another process's: the walk
    // through the place goes on from one process to the next.
    {"holders_killed_beside_a_living_one_then_other_processes_create",
     "killed_beside_a_keeper\n"
     "for i in $(seq 11); do $as_u \"$B/region_helper\" make 256 - /short-$i </dev/null >/dev/null; done\n"
     "echo \"after 11 processes' creates: $(count '^%2Fjob-') left\"\n"
     "exec 4>&-; wait $keeper; picker >/dev/null; shm_files\n"
     "exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$",
     "after 11 processes' creates: 0 left\nplace: \n"},
    // And opens that find no region, each another process's; the living
    // region made before the dead ones, or after them: on either side of
    // them in the place's listing, the walk goes on past it.
    {"holders_killed_beside_a_living_one_then_other_processes_open",
     "killed_beside_a_keeper\n"
     "for i in $(seq 11); do picker >/dev/null; done\n"
     "echo \"after 11 processes' opens: $(count '^%2Fjob-') left\"\n"
     "exec 4>&-; wait $keeper; picker >/dev/null; shm_files\n"
     "exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$",
     "after 11 processes' opens: 0 left\nplace: \n"},
    {"holders_killed_then_a_living_one_made_then_other_processes_open",
     "killed_beside_a_keeper after\n"
     "for i in $(seq 11); do picker >/dev/null; done\n"
     "echo \"after 11 processes' opens: $(count '^%2Fjob-') left\"\n"
     "exec 4>&-; wait $keeper; picker >/dev/null; shm_files\n"
     "exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$",
     "after 11 processes' opens: 0 left\nplace: \n"},
    // The same opens on ramfs, whose directory offsets count entries: a
    // walk that removes an entry passes over none after it, so eleven calls
    // still free the ten.
    {"holders_killed_beside_a_living_one_then_other_processes_open_on_ramfs",
     "umount /dev/shm && mount -t ramfs -o mode=1777 ramfs /dev/shm || exit 99\n"
     "killed_beside_a_keeper\n"
     "for i in $(seq 11); do picker >/dev/null; done\n"
     "echo \"after 11 processes' opens: $(count '^%2Fjob-') left\"\n"
     "exec 4>&-; wait $keeper; picker >/dev/null; shm_files\n"
     "exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$",
     "after 11 processes' opens: 0 left\nplace: \n"},
    // The last release of a region beside exactly one dead one: the release
    // removes its own region, then takes its walk's step, which frees the
    // dead one.
    {"a_last_release_beside_one_dead_region_frees_it",
     "mkfifo /tmp/hold-$$ /tmp/keep-$$ && exec 3<>/tmp/hold-$$ || exit 99\n"
     "$as_u \"$B/region_helper\" make 256 - /dead <&3 >/dev/null & dead=$!\n"
     "one_held() { [ \"$(count '^%2Fdead$')\" -eq 1 ]; }; eventually one_held || echo 'never held'\n"
     "$as_u \"$B/region_helper\" make 256 - /last </tmp/keep-$$ >/tmp/last-$$ & last=$!\n"
     "exec 4>/tmp/keep-$$; eventually grep -q ready /tmp/last-$$ || echo 'never ready'\n"
     "kill -9 $dead; wait $dead 2>/dev/null\n"
     "exec 4>&-; wait $last; shm_files\n"
     "exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$ /tmp/last-$$",
     "place: \n"},
    // A building whose builder was killed before it published it: the next
    // call that walks to it takes it and empties it at once.
    {"a_dead_building_is_emptied_by_the_call_that_takes_it",
     "$as_u \"$B/region_helper\" make 256 - /first </dev/null >/dev/null\n"
     "paused_stocker_up || exit 1; kill -9 $P; wait $P 2>/dev/null; rm -f \"$plog\"\n"
     "echo \"before: $(count '^+') building\"\n"
     "picker >/dev/null; echo \"after one call: $(count '^[-+]') left\"",
     "before: 1 building\nafter one call: 0 left\n"},
    // And on ramfs, which keeps no user attributes and no stable offsets:
    // the walk's position is a file of the place's, on every file system.
    {"holders_killed_beside_a_living_one_on_ramfs",
     "umount /dev/shm && mount -t ramfs -o mode=1777 ramfs /dev/shm || exit 99\n"
     "killed_beside_a_keeper\n"
     "for i in $(seq 11); do $as_u \"$B/region_helper\" make 256 - /short-$i </dev/null >/dev/null; done\n"
     "echo \"after 11 processes' creates: $(count '^%2Fjob-') left\"\n"
     "exec 4>&-; wait $keeper; picker >/dev/null; shm_files\n"
     "exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$",
     "after 11 processes' creates: 0 left\nplace: \n"},
    // The walk's file replaced by hand with something else: the next
    // process replaces it in turn, and the walk goes on.
    {"a_walk_file_of_another_kind_is_replaced",
     "$as_u \"$B/region_helper\" make 256 - /first </dev/null >/dev/null; P=$(place)\n"
     "for kind in fifo directory link; do\n"
     "  rm -f $P/@walk\n"
     "  case $kind in fifo) $as_u mkfifo $P/@walk ;; directory) $as_u mkdir $P/@walk ;;\n"
     "  link) $as_u ln -s /tmp/elsewhere $P/@walk ;; esac || exit 99\n"
     "  killed_beside_a_keeper\n"
     "  for i in $(seq 11); do $as_u \"$B/region_helper\" make 256 - /short-$i </dev/null >/dev/null; done\n"
     "  echo \"$kind: $(count '^%2Fjob-') left, @walk a $(stat -c %F $P/@walk)\"\n"
     "  exec 4>&-; wait $keeper; exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$\n"
     "done",
     "fifo: 0 left, @walk a regular file\ndirectory: 0 left, @walk a regular file\nlink: 0 left, @walk a regular "
     "file\n"},
    // A process that changes effective user while one of its threads is
    // inside a create: the region ends in the place of the user the create
    // ends as, wherever in the create the change comes.
    {"a_change_of_user_during_a_create",
     "for step in create:start build:dir build:data publish:rename; do\n"
     "  echo \"$step: $(LAYER_DELAY_AT=$step:300 \"$B/paused/stress_worker\" user-in-call /changing $U | paste -sd' "
     "')\"\n"
     "done",
     at_each({"create:start", "build:dir", "build:data", "publish:rename"}, U + ": found root: none left: none")},
    // The same the other way round: a process of the user's whose other
    // thread returns to root during a create, at each step of it and of the
    // election of the user's first place. Nothing of root's is ever left in
    // the user's place, and the region ends in root's.
    {"a_change_back_to_root_during_a_create_leaves_nothing_of_roots",
     "for step in place:look place:list place:candidate place:adopt create:start build:dir build:fifo build:data "
     "publish:rename; do\n"
     "  rm -rf /dev/shm/named-regions.*\n"
     "  out=$(LAYER_DELAY_AT=$step:300 \"$B/paused/stress_worker\" user-in-call /changing $U back | paste -sd' ')\n"
     "  echo \"$step: $out; not the user's: $(not_the_users)\"\n"
     "done",
     at_each({"place:look", "place:list", "place:candidate", "place:adopt", "create:start", "build:dir", "build:fifo",
              "build:data", "publish:rename"},
             U + ": none root: found left: none; not the user's: 0")},
    // An open and a close by a process of the user's whose other thread
    // returns to root during the call, at each step of it: the open serves
    // the user it began as (root's region of the name is never what it
    // opens), the close lets the user's region go, and nothing of root's is
    // left in the user's place.
    {"a_change_back_to_root_during_an_open_or_a_close",
     "mkfifo /tmp/hold-$$ || exit 99\n"
     "$as_u \"$B/region_helper\" make 256 0x53 /changing </tmp/hold-$$ >/tmp/held-$$ & holder=$!\n"
     "exec 3>/tmp/hold-$$; eventually grep -q ready /tmp/held-$$ || echo 'never held'\n"
     "for step in open:start open:lookup join:opened join:probe join:lock join:held; do\n"
     "  echo \"$step: $(LAYER_DELAY_AT=$step:300 \"$B/paused/stress_worker\" user-in-open /changing $U)\"\n"
     "done\n"
     "exec 3>&-; wait $holder; rm -f /tmp/hold-$$ /tmp/held-$$\n"
     "for step in release:leave release:checked decide:announce decide:seal remove:fifo remove:data remove:dir "
     "walk:next; do\n"
     "  out=$(LAYER_DELAY_AT=$step:300 \"$B/paused/stress_worker\" user-in-close /closing $U | paste -sd' ')\n"
     "  echo \"$step: $out; not the user's: $(not_the_users)\"\n"
     "done",
     at_each({"open:start", "open:lookup", "join:opened", "join:probe", "join:lock", "join:held"},
             "opened: the user's") +
         at_each({"release:leave", "release:checked", "decide:announce", "decide:seal", "remove:fifo", "remove:data",
                  "remove:dir", "walk:next"},
                 "closed: TRUE left: none; not the user's: 0")},
    // A RAM file system too small for the region: exactly Windows' error for
    // a commitment the system cannot make, and nothing left behind.
    {"full_ram_file_system_is_the_commitment_limit",
     "$as_u \"$B/region_helper\" make 8388608 2>&1; echo \"status $?\"; shm_files",
     "CreateFileMappingA failed: error 1455\nstatus 2\nplace: \n"},
    // An executable view of a region on a RAM file system mounted noexec:
    // the kernel refuses it, and the call fails with ERROR_ACCESS_DENIED;
    // views that do not execute are mapped as before.
    {"executable_views_and_a_noexec_mount",
     "$as_u \"$B/region_helper\" write 0x40 0x22 /x 2>&1; echo \"status $?\"\n"
     "mount -o remount,noexec /dev/shm || exit 99\n"
     "$as_u \"$B/region_helper\" write 0x40 0x22 /x 2>&1; echo \"status $?\"\n"
     "$as_u \"$B/region_helper\" write 0x40 0x2 /x 2>&1; echo \"status $?\"",
     "mapped\nstored\nstatus 0\nMapViewOfFile failed: error 5\nstatus 2\nmapped\nstored\nstatus 0\n"},
    {"ramfs_on_dev_shm",
     "umount /dev/shm && mount -t ramfs -o mode=1777 ramfs /dev/shm || exit 99\n"
     "stocker_up || exit 1; picker; kill_stocker $S; picker",
     works + no_region},
    // /dev/shm on a disk: nothing is made or used there.
    {"dev_shm_on_a_disk",
     "umount /dev/shm && mount --bind \"$D\" /dev/shm && chmod 1777 /dev/shm || exit 99\n"
     "stocker_fails; picker; ls -A /dev/shm",
     cannot_make + no_region},
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.what; }

class PlaceTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(PlaceTest, Scenario) {
    if (geteuid() != 0 || run({"/usr/bin/unshare", "-m", "true"}).status != 0) {
        GTEST_SKIP() << "needs root and a private mount namespace";
    }
    const Scenario& scenario = GetParam();
    const std::string script = std::string(prelude) + scenario.script + "\n";
    // A folder on the build tree's disk, of this scenario's own.
    const std::string disk = bin + "/disk-" + scenario.what;
    std::filesystem::remove_all(disk);
    std::filesystem::create_directory(disk);
    const Result r = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", copy_for_anyone(bin), U, O, disk},
                         milliseconds(60000));
    std::filesystem::remove_all(disk);
    ASSERT_NE(r.status, 99) << "could not set up the mount namespace: " << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, scenario.expected) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Places, PlaceTest, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& param) { return param.param.what; });

}  // namespace
