// The protocol by which the processes of a user share a region: what a
// region is, who holds it, how a call comes to hold it and lets go, and the
// one way a region is found dead and its names removed. The terms, the lock
// chart and the invariants L1 to L8 below are the protocol's; every file of
// it has a header of its own (what it offers the files above it), which
// includes this one, and includes the headers of the files it calls, so
// that its includes say what it calls; each opens with the invariants it
// keeps.
//
//   open.cpp     the one look of an open
//   create.cpp   the rounds of a create: publish, or join (L1, L6, L7)
//   release.cpp  letting go (L5)
//   sweep.cpp    what the walk finds, removed if no one holds it (L8)
//   join.cpp     joining a region seen held (L2, L4, L6)
//   decide.cpp   deciding whether a region is dead, and removing it (L3, L4)
//   probe.cpp    paths inside a region's directory; probing its FIFO
//   lock.cpp     the OFD locks of the chart below, none waited for (L6)
//
// As everywhere in the layer, "above" is nearer the Win32 calls: each file
// calls only files below it in this list, and the layer's files below the
// protocol; internal.h holds the whole map, which the build checks on the
// objects (tests/checks/layer-map.sh). No call comes back up.
//
// TERMS
//   place     the user's directory (place.cpp).
//   region    a directory in the place under the region's file name
//             (name.cpp), holding two names: "data", the region's bytes and
//             its record, and "fifo", the region's FIFO. Its read ends keep
//             the region alive: the kernel counts them, and closes a
//             process's own however the process ends.
//   building  a directory "+" and 16 hex digits: a region being built, not
//             yet published under its name (memory.cpp); "-" and the same
//             digits once a walk has taken it from a builder that died.
//   holder    a process with a read end of the FIFO open. A forked child
//             shares its parent's, so each hold outlasts a fork unchanged.
//   probe     an open of the FIFO for writing, without blocking: it fails
//             with ENXIO exactly when the region has no holder. A holder
//             keeps the write end its probe found (or its builder opened),
//             and asks it later (poll: an error once no reader is left).
//   description  an open file description of the data file (what an open
//             makes; an OFD lock belongs to one). Each handle keeps one, for
//             its views, that a fork may share; the locks below are taken on
//             descriptions of a call's own, never on a handle's.
//   locks     OFD locks on the data file, each asked for without waiting
//             and held only within one call (with one exception, L4). A
//             remover lets go of its own at once, though the file has no
//             name left: a view may keep its description open, and a create
//             that opened the file before it lost its name must find it
//             unsealed to see that it lost it (L6):
//     announcement  a read lock on byte 0: a decider is deciding;
//     join lock     a read lock on every byte from 1 on;
//     seal          a write lock on one byte from 1 on, the first that no
//                   other seal holds.
//   The roles a call plays, each for part of the call:
//     creator   builds a region and publishes it, its read end already open;
//     joiner    holds the join lock from seeing an existing region held
//               until its own read end is open;
//     decider   found the region with no holder (a last holder letting go,
//               a lookup of its name, or a walk) and holds the announcement
//               while it decides whether the region is dead;
//     remover   a decider that sealed the region, while it removes its
//               names.
//   dead      a published region that has no holder and no joiner on its way.
//   hold      what a holder has of a region: its read end of the FIFO. A
//             process's hold is a HandleHold (internal.h): that read end
//             with the description of the data file its views map, shared
//             by all of the process's handles to the region; the handle
//             table's entry for it is a Held (handles.h). "Holding" a lock
//             (lock_order.h) is another thing: a lock of the process's own
//             threads, never one of these.
//   walk      the turn through the place's directories that every call
//             takes one step of (walk.cpp); sweep is what a step does with
//             the directory it comes to (sweep.cpp, L8).
//
// LOCK CHART (what each role takes on the data file, when, and what a lock
// it cannot take means; every lock is asked for without waiting, L6)
//   role     byte 0 (announcement)     bytes 1.. (join range)
//   creator  -                         - (it holds the region by its own
//                                      read end before publishing it, L1)
//   joiner   -                         read, from a probe that found the
//                                      region held to its own open read
//                                      end (L2); kept for its whole hold,
//                                      on a description of its own, if it
//                                      then sees a decider announced (L4).
//                                      Refused (only a seal refuses a read
//                                      lock): the region is dead; an open
//                                      reports no region, a create decides
//                                      on it itself (L6).
//   decider  read, from its            -
//            announcement to its
//            decision; never refused
//            (no one writes byte 0)
//   remover  (still held, as decider)  write on one byte, the first no
//                                      other seal holds. Refused: lock_seen
//                                      says by what: a read lock (a joiner
//                                      on its way, L2): the region lives; a
//                                      write lock (another remover's seal):
//                                      the next byte; none any more: the
//                                      same byte again.
// Between calls no lock is held, but a joiner's kept one (L4).
//
// INVARIANTS (every path below keeps them; the explorer checks them)
//   L1  A region is published only whole: its builder renames its building,
//       data sized, reserved, its record kept, its modes set and its own
//       read end of the FIFO open, to the region's name, which succeeds only
//       where no region has the name, or where the one there has been
//       emptied. So a region is held from the moment it has a name, no call
//       ever meets one half made, and a name is never taken from a region
//       that has not been removed.
//   L2  A joiner takes the join lock only after it has seen the region held,
//       or seen the join lock of a joiner that saw it held, and keeps it
//       until its own read end is open. A seal needs the whole join range
//       free of read locks, so no one seals while a joiner is between what it
//       saw and its hold; and a joiner stopped there holds no one up, since
//       the region counts as held.
//   L3  Only a remover removes names, and only through a descriptor of the
//       region's own directory, whose data file it checks is the one it
//       sealed: the FIFO first, then the data file; the directory goes by
//       rmdir (the remover's, or a last holder's, L5), which removes it
//       only once it is empty, or by a creator's rename over it, which
//       takes only an empty one. So a name is never
//       removed from a newer region, a joiner that holds the join lock on a
//       data file still linked finds that region's FIFO under the name, and
//       one that finds no FIFO holds nothing: the region was removed before
//       its lock.
//   L4  Only a decider finds a region dead: it announces itself, probes,
//       then seals without waiting, and only then removes the names. A
//       joiner or creator that has opened its read end and sees a decider
//       announced keeps its join lock until its own release, on a
//       description of its own that no view shares. So a seal succeeds only
//       if no one became a holder after the decider's probe, and a region
//       found dead stays dead: it loses its names before anyone joins it.
//   L5  A holder lets go by closing its read end, then probes; finding no
//       holder left, it decides on a description of its own: its handle's,
//       if no fork since it was opened can have given it to another
//       process, else one it opens. If the data file has already left the
//       name, a remover emptied the directory and may be stopped before its
//       rmdir: the holder removes the directory itself, so nothing of the
//       region is left once its last release returns. Two last holders
//       letting go at once may each see the other deciding and leave a dead
//       region, as may a holder killed anywhere; the next call of its name,
//       or the walk, removes it. With L1 to L4: at most one live region per
//       name, and while a handle is open its name reaches its region.
//   L6  No call waits for another process. Every lock is asked for without
//       waiting; an open that meets a seal reports no region, as if it came
//       first; a create that meets one decides on the region itself, seals
//       the next byte, removes the region as a remover does, and publishes
//       its own in its place. So a process stopped anywhere, a remover
//       included, holds no other call up.
//   L7  If the effective user changed during a round of a create (another
//       thread), the round lets go of what it made or joined, as its
//       place's owner and as a release does, and the create goes on in the
//       new user's place.
//   L8  Every call in a place that holds other directories looks at the
//       next one of the walk (walk.cpp), and, if no process holds it,
//       removes it: a region by deciding on it as a last holder does (L4), a
//       building by renaming it "-" first (only a "+" name is ever
//       published, so no builder publishes it after that), then emptying
//       it. So once holders die, at most as many further calls in the place
//       as it holds directories free what they held, names and memory.
#pragma once

#include "internal.h"

#include <climits>
#include <sys/types.h>

namespace layer {

// Each lost race means another process made, joined or removed the region
// in the meantime; a call that loses this many in a row gives up.
constexpr int max_rounds = 1000;

// The lock chart's bytes (above).
constexpr off_t decide_byte = 0;
constexpr off_t join_range = 1;
constexpr off_t to_the_end = 0;

}  // namespace layer
