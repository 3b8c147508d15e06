// rova-record: named pause points for the hostile-card tests.
//
// A test that must cut the power at a precise moment (in the middle of an
// event copy, between the files of a deletion, just before the start-up
// scan) sets ROVA_RECORD_PAUSE_AT=<point>[:<n>[,<n>...]] in the
// recorder's environment.  The n-th time (default the first) the recorder
// reaches that point it says so on standard error ("rova-record: test pause at copy 2"),
// and in the journal when there is one, and stops itself with SIGSTOP; the
// test then kills it (a power cut) or lets it go on with SIGCONT (a card
// pulled at that moment).
//
// Without the variable (every production run) TestPause returns at once:
// the environment is read once, at the first point reached, and nothing
// else happens.
#ifndef ROVA_RECORD_TESTPAUSE_H
#define ROVA_RECORD_TESTPAUSE_H

#include <functional>
#include <string>

namespace rec {

// The points: "scan" (Store::Open, after the leftovers, before the scan),
// "delete" (after the first file of a deleted group is unlinked),
// "copy" (after the first piece of an event copy is written to its
// temporary), "rename" (an event copy whole, synced and read back under its
// temporary name, before its rename to the event name).
void TestPause(const char *point);

// Where the announcement goes besides standard error (the journal).
void SetTestPauseAnnounce(std::function<void(const std::string &)> announce);

}  // namespace rec

#endif  // ROVA_RECORD_TESTPAUSE_H
