// rova-record: the lines it writes.  What it does goes to standard output,
// what went wrong to standard error, one whole line at a time under one
// lock (the streaming threads, the card thread and the library's hook all
// say things).
//
// Under systemd a stream connected to the journal (JOURNAL_STREAM names its
// device and inode, systemd.exec(5)) gets the priority of each line as the
// "<N>" prefix of sd-daemon(3), which the journal strips and keeps as the
// entry's priority.  On a terminal, a pipe or a file the lines stay exactly
// as they are: scripts and the tests read them.
#ifndef ROVA_RECORD_OUTPUT_H
#define ROVA_RECORD_OUTPUT_H

#include <cstdio>
#include <mutex>
#include <string>

namespace rec {

// The levels of sd-daemon(3) (SD_ERR ... SD_DEBUG) that the recorder uses.
enum class Priority : int {
    kError = 3,    // a failure: the run (or the session) ends
    kWarning = 4,  // something was lost, skipped or moved aside; the run goes on
    kNotice = 5,   // a step of the run a person wants to see: start, stop, a card
    kInfo = 6,     // everything else it does: clips, events, photos, the summary
    kDebug = 7,    // the library's detail lines (--log-level below 3)
};

// Whether descriptor fd is the stream that a JOURNAL_STREAM value
// ("DEV:INODE", decimal) names.  False for a null or malformed value.
bool IsJournalStream(int fd, const char *journalStream);

// The lock every line is written under: one taken around several lines
// keeps them together (the summary).  Innermost of the recorder's locks.
std::mutex &OutputMutex();

// Writes text and a newline to stream, each of its lines prefixed with
// "<N>" when that stream is the journal (asked at every line: a stream
// handed on or replaced keeps no stale answer, and lines are few); `clear` first erases
// a terminal's status line ("\r\033[K").  The caller holds OutputMutex().
void WriteLineLocked(FILE *stream, Priority priority, const std::string &text, bool clear = false);
// The same under OutputMutex(), flushed.
void WriteLine(FILE *stream, Priority priority, const std::string &text, bool clear = false);

}  // namespace rec

#endif  // ROVA_RECORD_OUTPUT_H
