// Where a user's regions live, against another user and whatever state the
// caller's process is in. Each scenario runs in a private mount namespace
// with RAM file systems of its own on /run and /dev/shm, so it may use the
// programs' fixed region name beside every other test. The programs run as
// a test user who is not root (root may remove other users' files, which
// would hide a fault); a second user plays the neighbour.
#include "process.h"
#include "regions.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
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
runtime_up() {
    mkdir /run/user/$U && mount -t tmpfs -o size=1m,mode=0700,uid=$U,gid=$U tmpfs /run/user/$U
}
runtime_down() { umount -l /run/user/$U && rmdir /run/user/$U; }
# A runtime directory of the user's, mode 0700, but on a disk (as a container
# image where someone made it by hand has it): no runtime directory at all.
disk_runtime_up() {
    mkdir /run/user/$U && mount --bind "$D" /run/user/$U && chown $U:$U /run/user/$U && chmod 0700 /run/user/$U &&
        [ "$(stat -f -c %T /run/user/$U)" != tmpfs ]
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
# Waits until process $1 has the region's file open by its name (as one
# that joined it has).
has_region_open() { ls -l /proc/$1/fd 2>/dev/null | grep -q depot-example; }
holding() { eventually has_region_open $1 || { echo "process $1 never held the region"; return 1; }; }
# stopped PID: waits until process PID has stopped itself at its pause step.
is_stopped() { [ "$(sed 's/.*) //' /proc/$1/stat 2>/dev/null | cut -c1)" = T ]; }
stopped() { eventually is_stopped $1 || { echo "process $1 never stopped"; return 1; }; }
# A stocker of the paused build that stops itself just before it publishes
# its region, its pid in $P, its output in $plog.
paused_stocker_up() {
    plog=$(mktemp)
    $as_u env LAYER_PAUSE_AT=publish:locked "$B/paused/stocker" >"$plog" 2>&1 &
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
# A directory's names, a live region's FIFO ("@" and its file's inode number)
# shown as "@live"; "@place" is the place's own FIFO, there once a process
# has made regions in it.
files_in() { LC_ALL=C ls -A "$1" 2>&1 | sed 's/^@[0-9][0-9]*$/@live/' | paste -sd' '; }
runtime_files() { echo "runtime: $(files_in /run/user/$U/named-regions)"; }
shm_files() { echo "shm: $(files_in /dev/shm/named-regions-$U)"; }
# count PATTERN: how many names in the test user's shared place match.
count() { LC_ALL=C ls -A /dev/shm/named-regions-$U 2>/dev/null | grep -c "$1"; }
# killed_beside_a_keeper: /keeper held (by $keeper, until descriptor 4 is
# closed), and ten holders of /job-1 to /job-10 killed once all hold: ten
# regions dead beside one that lives. Descriptor 3 holds /tmp/hold-$$ open.
killed_beside_a_keeper() {
    mkfifo /tmp/hold-$$ /tmp/keep-$$ && exec 3<>/tmp/hold-$$ || exit 99
    $as_u "$B/region_helper" make 16384 - /keeper </tmp/keep-$$ >/dev/null &
    keeper=$!
    exec 4>/tmp/keep-$$
    pids=''
    for i in $(seq 10); do $as_u "$B/region_helper" make 16384 - /job-$i <&3 >/dev/null & pids="$pids $!"; done
    all_held() { [ "$(count '^%2F')" -eq 11 ] && [ "$(count '^@[0-9]')" -eq 11 ]; }
    eventually all_held || echo 'not all held'
    kill -9 $pids
    wait $pids 2>/dev/null
}
)sh";

struct Scenario {
    const char* what;
    const char* script;
    std::string expected;
    bool needs_user_attributes = false;  // on tmpfs directories (Linux 6.6 on)
};

// Whether tmpfs keeps user attributes on a directory, as a scenario's own
// /dev/shm would.
bool tmpfs_keeps_user_attributes() {
    char dir[] = "/dev/shm/attributes-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const char value = 1;
    const bool kept = setxattr(dir, "user.probe", &value, 1, 0) == 0;
    rmdir(dir);
    return kept;
}

const std::string U = std::to_string(user);
const std::string O = std::to_string(neighbour);
const std::string works = "picker 0: HelloWorld\n";
const std::string no_region = "picker 1: OpenFileMapping() failed\n";
const std::string cannot_make = "stocker 1: CreateFileMapping() failed\n";
// The region's 256 bytes as the stocker leaves them: its text, then zeros.
const std::string text_and_zeros = hex("HelloWorld") + std::string(2 * 246, '0') + "\n";

const Scenario scenarios[] = {
    {"in_the_runtime_directory",
     "runtime_up; stocker_up || exit 1; picker; runtime_files; echo \"shm: $(ls -A /dev/shm)\"\n"
     "kill_stocker $S; picker; runtime_files",
     works + "runtime: %2Fdepot-example @live @place\nshm: \n" + no_region + "runtime: @place\n"},
    {"on_dev_shm_without_a_runtime_directory",
     "stocker_up || exit 1; picker; kill_stocker $S; picker\n"
     "echo \"shm: $(ls -A /dev/shm) $(stat -c %a:%u /dev/shm/named-regions-$U)\"",
     works + no_region + "shm: named-regions-" + U + " 700:" + U + "\n"},
    {"neighbour_squats_first_beside_a_runtime_directory",
     "$as_o mkdir -m 0777 /dev/shm/named-regions-$U\n"
     "$as_o sh -c \"echo bait > /dev/shm/named-regions-$U/%2Fdepot-example\"\n"
     "runtime_up; $as_o mkdir /run/user/$U/named-regions 2>/dev/null || echo 'runtime: closed to others'\n"
     "stocker_up || exit 1; picker; kill_stocker $S; picker; stocker_up || exit 1; picker; kill_stocker $S\n"
     "cat /dev/shm/named-regions-$U/%2Fdepot-example",
     "runtime: closed to others\n" + works + no_region + works + "bait\n"},
    {"neighbour_squats_first_without_a_runtime_directory",
     "$as_o mkdir -m 0777 /dev/shm/named-regions-$U\n"
     "stocker_fails; picker; ls -A /dev/shm/named-regions-$U",
     cannot_make + no_region},
    {"neighbour_squats_a_link_first_without_a_runtime_directory",
     "$as_o ln -s /tmp /dev/shm/named-regions-$U\n"
     "stocker_fails; picker",
     cannot_make + no_region},
    {"neighbour_cannot_take_the_folder_once_used",
     "stocker_up || exit 1; kill_stocker $S; picker\n"
     "$as_o rmdir /dev/shm/named-regions-$U 2>/dev/null || echo kept\n"
     "$as_o mv /dev/shm/named-regions-$U /dev/shm/taken 2>/dev/null || echo kept\n"
     "stocker_up || exit 1; picker; kill_stocker $S",
     no_region + "kept\nkept\n" + works},
    {"root_leaves_a_neighbours_folder_alone",
     "$as_o mkdir -m 0700 /dev/shm/named-regions-0\n"
     "out=$(\"$B/stocker\" 2>&1); echo \"stocker $?: $out\"\n"
     "out=$(\"$B/picker\" 2>&1); echo \"picker $?: $out\"\n"
     "stat -c 'kept %u %a' /dev/shm/named-regions-0",
     cannot_make + no_region + "kept " + O + " 700\n"},
    {"runtime_directory_appears_while_a_region_lives",
     // Regions made before stay reachable where they are; new ones go to
     // the runtime directory.
     "stocker_up || exit 1; first=$S; runtime_up; picker\n"
     "stocker_up || exit 1; kill_stocker $first; picker; runtime_files; shm_files\n"
     "kill_stocker $S; picker; stocker_up || exit 1; picker; runtime_files; kill_stocker $S",
     works + works + "runtime: \nshm: %2Fdepot-example @live @place\n" + no_region + works +
         "runtime: %2Fdepot-example @live @place\n"},
    {"runtime_directory_goes_while_a_region_lives",
     // The last logout takes the names of the regions in it with it.
     "runtime_up; stocker_up || exit 1; first=$S; runtime_down; picker\n"
     "stocker_up || exit 1; picker; shm_files; kill_stocker $S; kill_stocker $first",
     no_region + works + "shm: %2Fdepot-example @live @place\n"},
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
     "P=/dev/shm/named-regions-$U; stat -c %a $P $P/%2Fdepot-example $P/@$(stat -c %i $P/%2Fdepot-example)\n"
     "kill_stocker $S; stocker_up || exit 1; picker; kill_stocker $S",
     works + "700\n600\n600\n" + works},
    {"owner_masking_umask_in_the_runtime_directory",
     "runtime_up; stocker_up sh -c 'umask 0277; exec \"$0\"' || exit 1; picker\n"
     "P=/run/user/$U/named-regions; stat -c %a $P $P/%2Fdepot-example $P/@$(stat -c %i $P/%2Fdepot-example)\n"
     "kill_stocker $S; stocker_up || exit 1; picker; kill_stocker $S",
     works + "700\n600\n600\n" + works},
    {"stockers_among_looping_pickers",
     "loops=''; for i in $(seq 40); do\n"
     // Niced, so that on a machine of few cores they still leave the
     // stockers and this shell their turn; they run whenever those wait.
     "    $as_u nice -n 19 sh -c 'while :; do \"$0\" >/dev/null 2>&1; done' \"$B/picker\" & loops=\"$loops $!\"\n"
     "done\n"
     "held=0; for i in $(seq 200); do stocker_up && held=$((held + 1)) && kill_stocker $S; done\n"
     "kill -9 $loops; echo \"stockers that held the region: $held of 200\"",
     "stockers that held the region: 200 of 200\n"},
    {"long_lived_processes_across_a_first_login",
     // Each makes, opens and releases one name over and over, checking on
     // every round that the name resolves to the region it holds. (Across
     // the last logout that cannot hold: the login manager takes the names.)
     "pids=''; for i in 0 1 2 3; do\n"
     "    $as_u \"$B/stress_worker\" /long $i 1500 $i > /tmp/worker-$$-$i & pids=\"$pids $!\"\n"
     "done\n"
     "sleep 0.5; runtime_up; ok=0\n"
     "for i in 0 1 2 3; do wait $(echo $pids | cut -d' ' -f$((i + 1))) && ok=$((ok + 1)) || cat /tmp/worker-$$-$i; "
     "done\n"
     "rm -f /tmp/worker-$$-*; echo \"workers: $ok of 4 kept their invariants\"",
     "workers: 4 of 4 kept their invariants\n"},
    {"a_process_notices_a_login_and_a_logout",
     // One process makes a region before, one after the runtime directory
     // appears, and one after it went; other processes find each.
     "mkfifo /tmp/commands-$$ && chmod 666 /tmp/commands-$$ && log=$(mktemp) && chmod 666 $log || exit 99\n"
     "$as_u \"$B/region_helper\" make 256 0x61 /before < /tmp/commands-$$ > $log & helper=$!\n"
     "exec 3> /tmp/commands-$$\n"
     "lines() { [ $(grep -c . $log) -ge $1 ]; }; ready() { eventually lines $1; }\n"
     "ready 1; runtime_up; echo 'make /during' >&3; ready 2; runtime_files; shm_files\n"
     "runtime_down; echo 'make /after' >&3; ready 3; cat $log; shm_files\n"
     "for name in /before /after; do $as_u \"$B/region_helper\" dump $name | cut -c1-4; done\n"
     "exec 3>&-; wait $helper; rm -f /tmp/commands-$$ $log",
     "runtime: %2Fduring @live @place\nshm: %2Fbefore @live @place\nready\nready\nready\nshm: %2Fafter %2Fbefore @live "
     "@live @place\n6161\n0000\n"},
    {"a_process_notices_a_login_whose_directory_was_made_before_its_file_system",
     // The login manager makes the runtime directory, then mounts the
     // user's file system on it; a process that looked in between, and saw
     // root's directory there, still notices the login.
     "mkfifo /tmp/commands-$$ && chmod 666 /tmp/commands-$$ && log=$(mktemp) && chmod 666 $log || exit 99\n"
     "mkdir /run/user/$U || exit 99\n"
     "$as_u \"$B/region_helper\" make 256 0x61 /before < /tmp/commands-$$ > $log & helper=$!\n"
     "exec 3> /tmp/commands-$$\n"
     "lines() { [ $(grep -c . $log) -ge $1 ]; }; ready() { eventually lines $1; }\n"
     "ready 1; mount -t tmpfs -o size=1m,mode=0700,uid=$U,gid=$U tmpfs /run/user/$U || exit 99\n"
     "echo 'make /during' >&3; ready 2; runtime_files; shm_files\n"
     "exec 3>&-; wait $helper; rm -f /tmp/commands-$$ $log",
     "runtime: %2Fduring @live @place\nshm: %2Fbefore @live @place\n"},
    {"a_create_straddling_a_first_login",
     // One stocker found no runtime directory, then stopped before
     // publishing; another made the region in the runtime directory meanwhile.
     // The first joins that region rather than holding a second one.
     "paused_stocker_up || exit 1; runtime_up; stocker_up || exit 1; paused_stocker_holds || exit 1\n"
     "runtime_files; shm_files; kill_stocker $S; picker; kill_stocker $P; picker",
     "runtime: %2Fdepot-example @live @place\nshm: \n" + works + no_region},
    {"a_create_straddling_the_last_logout",
     // One made before the logout, as far as anyone can tell: its name goes
     // with the runtime directory, and new processes use the other region.
     "runtime_up; paused_stocker_up || exit 1; runtime_down; stocker_up || exit 1; paused_stocker_holds || exit 1\n"
     "shm_files; picker; kill_stocker $S; picker; kill_stocker $P",
     "shm: %2Fdepot-example @live @place\n" + works + no_region},
    // Fifty processes holding a region each, of names of their own, all
    // killed: the next call in the place, of another name, frees every one,
    // names and memory, and leaves nothing but the place's own FIFO.
    {"holders_killed_then_one_unrelated_call",
     "mkfifo /tmp/hold-$$ && exec 3<>/tmp/hold-$$ || exit 99\n"
     "pids=''\n"
     "for i in $(seq 50); do $as_u \"$B/region_helper\" make 16384 - /job-$i <&3 >/dev/null & pids=\"$pids $!\"; done\n"
     "all_held() { [ \"$(count '^%2Fjob-')\" -eq 50 ] && [ \"$(count '^@[0-9]')\" -eq 50 ]; }\n"
     "in_use() { df -k /dev/shm | awk 'NR == 2 { print $3 }'; }\n"
     "eventually all_held || echo 'not all held'\n"
     "kill -9 $pids; wait $pids 2>/dev/null\n"
     "echo \"killed: $(count '^%2Fjob-') regions, $(count '^@[0-9]') FIFOs, memory in use: $([ $(in_use) -gt 0 ] && "
     "echo yes)\"\n"
     "picker; shm_files; echo \"then in use: $(in_use) KiB\"\n"
     "exec 3>&-; rm -f /tmp/hold-$$",
     "killed: 50 regions, 50 FIFOs, memory in use: yes\n" + no_region + "shm: @place\nthen in use: 0 KiB\n"},
    // Regions whose holders were killed beside a region that lives, so that
    // the place is not deserted: one process's opens that find no region
    // and creates of new regions beside them free them, each call looking
    // at the next region file in turn; and what is left goes with the last
    // release of the last living holder. (A second group killed after
    // those calls is left for that release.)
    {"holders_killed_beside_a_living_one",
     "killed_beside_a_keeper\n"
     "$as_u \"$B/stress_worker\" churn /other 30 >/dev/null\n"
     "echo \"after 30 opens and creates beside them: $(count '^%2Fjob-') left, $(count '^@[0-9]') FIFOs\"\n"
     "pids=''\n"
     "for i in $(seq 5); do $as_u \"$B/region_helper\" make 16384 - /late-$i <&3 >/dev/null & pids=\"$pids $!\"; done\n"
     "all_held() { [ \"$(count '^%2Flate-')\" -eq 5 ]; }\n"
     "eventually all_held || echo 'not all held'\n"
     "kill -9 $pids; wait $pids 2>/dev/null\n"
     "exec 4>&-; wait $keeper; shm_files\n"
     "exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$",
     "after 30 opens and creates beside them: 0 left, 1 FIFOs\nshm: @place\n"},
    // The same, the creates beside them each another process's: the walk
    // through the place goes on from one process to the next.
    {"holders_killed_beside_a_living_one_then_other_processes_create",
     "killed_beside_a_keeper\n"
     "for i in $(seq 30); do $as_u \"$B/region_helper\" make 256 - /short-$i </dev/null >/dev/null; done\n"
     "echo \"after 30 processes' creates: $(count '^%2Fjob-') left\"\n"
     "exec 4>&-; wait $keeper; shm_files\n"
     "exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$",
     "after 30 processes' creates: 0 left\nshm: @place\n", true},
    // And opens that find no region, each another process's.
    {"holders_killed_beside_a_living_one_then_other_processes_open",
     "killed_beside_a_keeper\n"
     "for i in $(seq 30); do picker >/dev/null; done\n"
     "echo \"after 30 processes' opens: $(count '^%2Fjob-') left\"\n"
     "exec 4>&-; wait $keeper; shm_files\n"
     "exec 3>&-; rm -f /tmp/hold-$$ /tmp/keep-$$",
     "after 30 processes' opens: 0 left\nshm: @place\n", true},
    // A process that changes effective user while one of its threads is
    // inside a create: the region ends in the place of the user the create
    // ends as, whether root's place is a runtime directory or the shared
    // one, and wherever in the create the change comes.
    {"a_change_of_user_during_a_create",
     "for step in create:start publish:locked publish:settle publish:live; do\n"
     "  for root_place in shared runtime; do\n"
     "    [ $root_place = runtime ] && { mkdir /run/user/0 && mount -t tmpfs -o size=1m,mode=0700 tmpfs /run/user/0 "
     "|| exit 99; }\n"
     "    echo \"$step $root_place: $(LAYER_DELAY_AT=$step:300 \"$B/paused/stress_worker\" user-in-call /changing $U |"
     " paste -sd' ')\"\n"
     "    [ $root_place = runtime ] && { umount -l /run/user/0 && rmdir /run/user/0; }\n"
     "  done\n"
     "done",
     [] {
         std::string lines;
         for (const char* step : {"create:start", "publish:locked", "publish:settle", "publish:live"}) {
             for (const char* place : {"shared", "runtime"}) {
                 lines += std::string(step) + " " + place + ": " + U + ": found root: none left: none\n";
             }
         }
         return lines;
     }()},
    // An unusable runtime directory is none, for every check alike: regions
    // live on /dev/shm, and calls that look again and again cost nothing.
    {"a_runtime_directory_on_disk_is_none",
     "disk_runtime_up || exit 99\n"
     "churn; stocker_up || exit 1; picker; shm_files; echo \"disk: $(ls -A /run/user/$U)\"; kill_stocker $S",
     "opened 0 made 50 error 2, few descriptors\n" + works + "shm: %2Fdepot-example @live @place\ndisk: \n"},
    {"an_unreadable_runtime_directory_is_none",
     "mkdir /run/user/$U && mount -t tmpfs -o size=1m,mode=0000,uid=$U,gid=$U tmpfs /run/user/$U || exit 99\n"
     "churn; stocker_up || exit 1; picker; shm_files; kill_stocker $S",
     "opened 0 made 50 error 2, few descriptors\n" + works + "shm: %2Fdepot-example @live @place\n"},
    {"a_runtime_directory_its_group_may_enter_is_none",
     "mkdir /run/user/$U && mount -t tmpfs -o size=1m,mode=0750,uid=$U,gid=$U tmpfs /run/user/$U || exit 99\n"
     "churn; stocker_up || exit 1; picker; shm_files; echo \"runtime: $(ls -A /run/user/$U)\"; kill_stocker $S",
     "opened 0 made 50 error 2, few descriptors\n" + works + "shm: %2Fdepot-example @live @place\nruntime: \n"},
    // The user's own directory, but one another group may enter: never
    // used, never changed.
    {"own_directory_open_to_a_group_is_refused",
     "mkdir -m 0770 /dev/shm/named-regions-$U && chown $U:$O /dev/shm/named-regions-$U || exit 99\n"
     "stocker_fails; picker; stat -c %a:%u:%g /dev/shm/named-regions-$U | sed \"s/:$U:/:U:/; s/:$O$/:O/\"",
     cannot_make + no_region + "770:U:O\n"},
    // A RAM file system too small for the region: exactly Windows' error for
    // a commitment the system cannot make, and nothing left behind.
    {"full_ram_file_system_is_the_commitment_limit",
     "$as_u \"$B/region_helper\" make 8388608 2>&1; echo \"status $?\"; shm_files",
     "CreateFileMappingA failed: error 1455\nstatus 2\nshm: \n"},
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
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.what; }

class PlaceTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(PlaceTest, Scenario) {
    if (geteuid() != 0 || run({"/usr/bin/unshare", "-m", "true"}).status != 0) {
        GTEST_SKIP() << "needs root and a private mount namespace";
    }
    const Scenario& scenario = GetParam();
    if (scenario.needs_user_attributes && !tmpfs_keeps_user_attributes()) {
        GTEST_SKIP() << "tmpfs keeps no user attributes on this kernel";
    }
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
