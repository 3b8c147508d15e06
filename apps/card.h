// rova-record: the card and its free space.
//
// Everything the recorder does to the card itself, outside the library:
// how much room is left, which names are taken (in any letter case), the
// few ways a file comes into being (reserved empty, copied, written whole)
// and the start-up repair of what a power cut left.  None of these ever
// opens an existing file for writing, so no recording can be overwritten
// through them.  An event copy comes into being whole: made under a
// temporary name, synced, read back and compared with its clip, and only
// then renamed to its event name.  A clip that a start cannot judge
// playable is moved aside, out of the library's names, never deleted.
#ifndef ROVA_RECORD_CARD_H
#define ROVA_RECORD_CARD_H

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace rec {

// The file calls of the copies and moves, one table that the unit tests
// swap entries of to inject faults (a short write, ENOSPC, bytes that do not
// read back) and restore.  Production code never changes it.
struct FileCalls {
    int (*open)(const char *path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void *data, size_t size);
    ssize_t (*write)(int fd, const void *data, size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
};
extern FileCalls g_fileCalls;

struct Space {
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
};

// Where the retention rule reads the room left.  Implementations are called
// with the recorder's retention lock held and must not block for long.
class SpaceSource {
public:
    virtual ~SpaceSource() = default;
    // false and a message a person can act on when the room cannot be read.
    virtual bool Read(Space *pSpace, std::string *pError) = 0;
};

// The figures of statvfs and the allocation unit of the mount's root
// (st_blksize), as the kernel reports them.
struct StatvfsFigures {
    uint64_t bsize = 0;
    uint64_t frsize = 0;
    uint64_t blocks = 0;
    uint64_t bfree = 0;
    uint64_t bavail = 0;
    uint64_t files = 0;
    uint64_t ffree = 0;
    uint64_t rootBlksize = 0;
};

// Free and total bytes from statvfs.  fusefat computes its block counts as
// clusters * (cluster size / 1024) in integers, so with the 512-byte
// clusters that mkfs.vfat gives a small FAT32 card it reports 0 blocks; its
// f_files and f_ffree then carry the data and free cluster counts, and the
// cluster size is the st_blksize of the root.  Those are used whenever the
// block count is 0.
Space SpaceFromStatvfs(const StatvfsFigures &figures);

// The card mounted at a directory, read through statvfs.
class CardSpace : public SpaceSource {
public:
    explicit CardSpace(std::string mountDir) : m_dir(std::move(mountDir)) {}
    bool Read(Space *pSpace, std::string *pError) override;

private:
    std::string m_dir;
};

// A byte budget for a directory on a large disk: the room left is the
// budget less the bytes of the files in the given directories (not the
// disk's own free space).  Every reading lstat()s every file of them, the
// clip being written included (it grows until it closes): cheap on a disk
// whose directories are hashed (ext4), a scan of the directory per file on
// FAT, so a budget is for a directory on a local disk, never for a card.
// The rule cannot be judged without that figure, so in budget mode the
// start pays for it before the first clip (Store::SweepCard does not
// replace it).
class BudgetSpace : public SpaceSource {
public:
    BudgetSpace(uint64_t budget, std::vector<std::string> dirs) : m_budget(budget), m_dirs(std::move(dirs)) {}
    bool Read(Space *pSpace, std::string *pError) override;

private:
    uint64_t m_budget;
    std::vector<std::string> m_dirs;
};

// Whether the card under the root is still there and can be written.  At
// Attach the mount is found: the highest directory above the root on the
// root's file system (none when the root lies on the system's own file
// system, as a directory for the demo does).  A card is gone when the root
// cannot be reached (a driver that died answers ENOTCONN, a card pulled out
// EIO or ENODEV), when nothing is mounted at that directory any more (a
// lazy unmount leaves the empty directory beneath), or when another file
// system took its place.
enum class CardState { kPresent, kReadOnly, kGone };

class CardWatch {
public:
    // `systemDisk`: a root on the system's own file system is a card too
    // (--system-disk); otherwise such a root is no card (kGone: nothing is
    // mounted there yet), and so is a root whose parent does not exist (the
    // mount point is the user's to make, never the recorder's).
    void Attach(const std::string &root, bool systemDisk);
    // After the library made a missing root: from now on it belongs to the
    // card (when it lies on the card's file system).
    void Settle();
    // The state now; *pWhy says it in plain words for kReadOnly and kGone.
    CardState Probe(std::string *pWhy) const;
    // A card is mounted where the root's card was (any card: a new
    // session scans it afresh).
    bool Back() const;
    const std::string &MountDir() const { return m_mountDir; }

private:
    std::string m_root;
    std::string m_mountDir;  // empty: the root is not on a mounted card
    uint64_t m_dev = 0;
    bool m_attached = false;
    bool m_systemDisk = false;
    bool m_parentMissing = false;  // the root's parent did not exist at Attach
};

// Names taken on the card, compared without regard to letter case as FAT
// and exFAT compare them: "X_00.mp4" on the card blocks "X_00.MP4" even on
// a case-sensitive file system (a directory used for the demo).  Loaded once
// from the directories and kept up to date by the recorder; thread-safe.
class NameIndex {
public:
    // Adds every entry of the directory (missing directories are empty).
    void Load(const std::string &dir);
    // Adds the entries `names` of the directory (as ListNames gave them).
    void Add(const std::string &dir, const std::vector<std::string> &names);
    bool Taken(const std::string &path) const;
    // Whether any file in any directory has the recording base name
    // (YYYY_MM_DD_hhmmss_NN, any letter case) of this path.
    bool BaseTaken(const std::string &path) const;
    void Insert(const std::string &path);
    void Erase(const std::string &path);
    void Clear();

private:
    static std::string Key(const std::string &path);
    static std::string BaseKey(const std::string &path);
    void InsertLocked(const std::string &path);
    mutable std::mutex m_mutex;
    std::set<std::string> m_keys;
    std::map<std::string, unsigned> m_bases;  // files per base name
};

// Creates the file empty with O_CREAT|O_EXCL and closes it: the path is
// ours before any muxer opens it, and an existing file (in any case, on
// FAT) makes it fail with EEXIST.  0 or the errno.
int ReserveFile(const std::string &path);

// An event copy in the making is named "rova_copy." + its event name, in
// the event directory itself (so that the rename is within one directory of
// one file system): a name the library does not list, and that the start
// recognises.
constexpr const char *kCopyTempPrefix = "rova_copy.";
std::string CopyTempPath(const std::string &dst);

// CopyAtomically's answer when the copy, read back, differs from its clip.
constexpr int kCopyMismatch = EBADMSG;

// Copies src to dst atomically: into CopyTempPath(dst) (a temporary of that
// name left by a cut is removed first), fsynced, then read back (its cached
// pages dropped) and compared byte for byte with src read again, and only
// then renamed to dst, whose directory is fsynced.  A power cut at any step
// leaves dst as it was (absent, or the file it replaces) or whole; at worst
// a temporary for the next start (CopyWanted).  Unless `replace`, an
// existing dst is never replaced (EEXIST).  On any failure the temporary is
// removed.  0, kCopyMismatch, or the errno of the step that failed (ENOSPC
// on a full card; fusefat says EIO or EPERM); an error of the last step,
// the directory's fsync, leaves dst made but perhaps not on the card.
int CopyAtomically(const std::string &src, const std::string &dst, bool replace);

// Writes a new file (O_EXCL) whole, fsyncs it and its directory; on failure
// removes what it created.  0 or the errno.
int WriteNewFile(const std::string &path, const void *data, size_t size);

// Writes data into a file that ReserveFile made and that is still empty
// (never into one with content), fsyncs it and its directory.  On failure
// the file is removed (it was this process's reservation).  0 or the errno.
int WriteReservedFile(const std::string &path, const void *data, size_t size);

// fsync of an existing file opened read-only (a finished clip), and of its
// directory, so that a power cut after this keeps it.  0 or the errno.
int SyncFile(const std::string &path);

// fdatasync of a file a muxer is still writing, through a descriptor of our
// own (the kernel writes back the file's dirty pages, whoever wrote them),
// and with `directory` of its directory too (its entry, once).  So a power
// cut keeps the open clip up to the last sync.  0 or the errno.
int SyncOpenFile(const std::string &path, bool directory);

// Size of a file; false when it cannot be read.
bool FileSize(const std::string &path, uint64_t *pSize);

// YYYY_MM_DD_hhmmss_NN, then "", "_s", "_b" or "_b_s", '.', MP4, JPG or TS,
// in any letter case: a name the recorder or the library could have made.
bool LooksLikeRecording(const std::string &name);

// A name ZU_ROVA_Scan lists, by the header's grammar: as LooksLikeRecording,
// but the extension in upper case and the year's first digit 1 to 9.  The
// library lists by name alone, whatever the entry is, and each such name
// counts against its limit of ZU_ROVA_SCAN_FILE_AMOUNT_MAX.
bool ListedName(const std::string &name);

// Whether the time stamp at the head of a recording name is a time at all:
// month 1-12, a day of that month, hour 0-23, minute 0-59, second 0-60.  The
// library reads no more than the digits' places, so a name of month 13 or
// hour 99 is listed; no clock made it.
bool StampIsATime(const std::string &name);

// What an entry of this mode is, for a person: "a directory", "a symbolic
// link", "a fifo"...; "a file" for a regular file.
const char *EntryKind(mode_t mode);

// The entries of a directory but "." and "..", in the order it gives them
// (readdir only, nothing looked up); a missing directory has none.  With
// pNotFiles, the names that readdir itself reports as something other than
// a regular file (d_type), with what they are (EntryKind).  A driver that
// does not say (DT_UNKNOWN, as FUSE drivers may) leaves them to a lookup.
std::vector<std::string> ListNames(const std::string &dir,
                                   std::map<std::string, std::string> *pNotFiles = nullptr);

// Of the `names` of a directory, the `newest` newest recording names
// (newest first, by name in any letter case: the clock's order as long as
// it went forward).  A name whose stamp is no time (StampIsATime) is none of
// them: no clock made it, and a cut never leaves it.
std::vector<std::string> NewestRecordings(const std::vector<std::string> &names, size_t newest);

// Of the `newest` newest recordings among the `names` of a directory (all of
// them with SIZE_MAX), removes the empty files (left by a power cut between
// reservation and the first write).  An empty file holds no footage.
// `before` (if set) is told of each just before it is removed.  Returns
// their paths.
std::vector<std::string> RemoveEmptyLeftovers(const std::string &dir, const std::vector<std::string> &names,
                                              size_t newest,
                                              const std::function<void(const std::string &)> &before = nullptr);

// Whether an MP4 file holds a frame a player can show: a whole moov whose
// own tables index samples (a plain MP4, or the first fragment of mp4mux's
// first-moov layout), or a whole moov followed by a movie fragment whose
// first sample (a keyframe) is all on the card.  rova-record's clips are
// fragmented from the first byte (ftyp, a moov without samples, then moof
// and mdat pairs): a clip cut before its first fragment's first frame, and
// an older recorder's clip cut in its close ("mdat to the end, no moov"),
// hold no such frame.  GStreamer's qtdemux shows exactly the samples whose
// bytes are there, none without a moov; so does ffmpeg 5.1, except that it
// reads frames from a moov short of its last bytes and opens no file that
// ends in a moof cut short (a cut there: the moof is a few hundred bytes of
// a fragment's hundreds of kilobytes).  True for anything
// that is not plainly such a file (a read error, another layout): only a
// certain case may lead to a move.
bool Mp4HasFrame(const std::string &path);

// Whether a transport stream holds a whole video frame: a second video PES
// has begun after the first (the muxer writes a frame's PES without a
// length, so a frame is whole only once the next one starts).  A clip cut
// before that holds the tables and part of its first keyframe, which no
// player shows.  True for anything that is not plainly such a file (a read
// error, no sync byte where a packet begins).
bool TsHasFrame(const std::string &path);

// Whether a clip cut short can still show something: Mp4HasFrame for .MP4,
// TsHasFrame for .TS, true for anything else.
bool CutClipPlays(const std::string &path);

// Where clips that no player can show are moved: <root>/rova_unplayable,
// outside every type directory (never listed, never deleted by the rule),
// as the recorder's spill files are kept outside them.
constexpr const char *kUnplayableDirName = "rova_unplayable";
std::string UnplayableDir(const std::string &root);

// Moves a file into asideDir (made if missing) as "<type dir>_<name>" (the
// file's directory, then its name: "Movie_2024_03_05_140710_00.MP4"), with
// "~N" before the extension when that name is taken there, and fsyncs both
// directories.  *pDest receives the new path once the rename is done.  A
// rename within one file system: its bytes are never copied.  0 or the
// errno.
int MoveAside(const std::string &path, const std::string &asideDir, std::string *pDest);

struct MovedFile {
    std::string from;
    std::string to;
};

// Of the `newest` newest MP4 and TS recordings among the `names` of a
// directory (by name: a clip cut by a power loss is the newest of its
// directory, as long as the clock went forward), moves those that hold
// data but cannot play (CutClipPlays) into asideDir (MoveAside).  `before`
// is told of each just before.  Returns what was moved where.
std::vector<MovedFile> MoveAsideUnplayableCutClips(const std::string &dir, const std::vector<std::string> &names,
                                                   size_t newest, const std::string &asideDir,
                                                   const std::function<void(const std::string &)> &before = nullptr);

// Whether the event copy `copy` is one that a power cut left short: a
// regular file, empty or a strict prefix of `source` (its clip, whole:
// copies are made only of closed clips; an older recorder copied straight
// to the event name).
bool IsShortCopy(const std::string &copy, const std::string &source);

// Whether an event copy is to be made (again) from its clip `source`, a
// regular file that is not empty: the copy is short (IsShortCopy), or,
// where a copy began (`begun`: its temporary, kCopyTempPrefix, is there),
// nothing is at the event name yet.  It is then made through
// CopyAtomically, over what is there: never removed first, so a cut in
// between loses nothing.
bool CopyWanted(const std::string &copy, const std::string &source, bool begun);

// "1.5 GiB", "12.0 MiB", "512 B".
std::string HumanBytes(uint64_t bytes);

}  // namespace rec

#endif  // ROVA_RECORD_CARD_H
