// The card lock: one program at a time changes a card.
//
// rova-record, and rovactl's subcommands that change the card (init, loop),
// hold <root>/rova.lock with flock(2) from before the library's Init until
// they are done with the card.  A second one refuses before it makes,
// removes or reserves anything: two recorders on one card removed each
// other's fresh reservations as empty leftovers and gave one base name to
// two recordings, and a FAT32 card was left with a duplicate entry.
//
// Why a file in the root, held with flock:
//  - The kernel holds the lock, not the file.  It goes with its holder's
//    last descriptor, whatever ends the holder (SIGKILL included), so a file
//    that a holder which is gone left behind blocks nothing.  The file is
//    therefore never removed: with a remove, a second program could lock a
//    new file of the name while a third still held the old one.
//  - flock, not fcntl's POSIX record locks: those belong to the process,
//    and any close of any descriptor of the file (a library, another thread)
//    drops them.  A flock lock belongs to its open file description; it is
//    opened close-on-exec, so no child (GStreamer's plugin scanner) keeps it.
//  - FUSE drivers that do not implement locking (fusefat, exfat-fuse) leave
//    flock to the kernel, which keeps it on the mount's inode of the file:
//    two processes of one machine exclude each other, which is all a card in
//    one recorder needs.  Measured on both drivers: a second flock is
//    refused at once and 2.5 s later (after the drivers' entry timeouts,
//    through a fresh lookup), and taken as soon as the holder is killed.
//    So on ext4 and tmpfs, tried the same way.  The kernel's own vfat and
//    exfat drivers have no lock operations either, so the VFS keeps their
//    flock locks as it does any local file's (not tried: this machine has
//    neither module).
//  - The root, not the mount point: the root is what both programs are
//    given, and it need not be on a card (a directory for the demo).  The
//    name is outside every type directory, so the library never lists it,
//    as <root>/rova_events and <root>/rova_spill_* are not.
//
// The holder writes "<pid> <program>" into the file (padded with blanks to
// one size), for the message of the one it refuses; that line is never
// synced, and nothing else reads it.
#ifndef ROVA_APPS_CARDLOCK_H
#define ROVA_APPS_CARDLOCK_H

#include <sys/types.h>

#include <string>
#include <utility>

namespace rova_apps {

constexpr const char *kCardLockName = "rova.lock";
std::string CardLockPath(const std::string &root);

// Who holds a card's lock, as it wrote itself into the file: pid 0 when
// that line names no live process (a holder that could not write it, or
// one that has not written it yet).
struct CardHolder {
    pid_t pid = 0;
    std::string program;  // "rova-record", "rovactl loop"
};

// "another rova-record (pid 1234) is recording on this card", "rovactl loop
// (pid 1234) is changing this card", as `asker` (a program name as above)
// would say it.
std::string DescribeHolder(const CardHolder &holder, const std::string &asker);

class CardLock {
public:
    enum class Outcome {
        kHeld,      // the lock is this object's until Release
        kBusy,      // another holds it (Holder()); nothing was changed
        kUnusable,  // the root cannot be made or written (read-only card,
                    // refused by the library's root rules, a level that is a
                    // file): nothing can be changed through it, so there is
                    // nothing to guard; the caller's Init says why
        kFailed,    // the lock itself failed (the message says why)
    };

    // program: how the holder is named to others ("rova-record").
    explicit CardLock(std::string program) : m_program(std::move(program)) {}
    ~CardLock() { Release(); }
    CardLock(const CardLock &) = delete;
    CardLock &operator=(const CardLock &) = delete;

    // Makes the missing levels of the root (as ZU_ROVA_Init would: mode 0760
    // less the umask) and takes the lock without waiting.  Any lock held
    // before is released first.  *pMessage says, in words a person can act
    // on, why it is not kHeld.
    Outcome Take(const std::string &root, std::string *pMessage);
    void Release();
    bool Held() const { return m_fd >= 0; }
    // After kBusy.
    const CardHolder &Holder() const { return m_holder; }

private:
    std::string m_program;
    int m_fd = -1;
    CardHolder m_holder;
};

}  // namespace rova_apps

#endif  // ROVA_APPS_CARDLOCK_H
