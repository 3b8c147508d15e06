// rova-record: the lines it writes.
#include "output.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>

namespace rec {

bool IsJournalStream(int fd, const char *journalStream) {
    if (journalStream == nullptr) {
        return false;
    }
    uintmax_t dev = 0;
    uintmax_t ino = 0;
    char tail = 0;
    // The trailing %c catches leftovers: "8:1234" converts two items and passes, "8:1234x"
    // converts three and "8" only one, so both are refused.
    if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &tail) != 2) {
        return false;
    }
    struct stat st;
    // Inode numbers are unique only within one device, so both must match; a failed fstat counts
    // as no match.
    return fstat(fd, &st) == 0 && static_cast<uintmax_t>(st.st_dev) == dev &&
           static_cast<uintmax_t>(st.st_ino) == ino;
}

std::mutex &OutputMutex() {
    // Constructed on first use, which the language makes thread-safe.
    static std::mutex mutex;
    return mutex;
}

void WriteLineLocked(FILE *stream, Priority priority, const std::string &text, bool clear) {
    if (!IsJournalStream(fileno(stream), std::getenv("JOURNAL_STREAM"))) {
        std::fprintf(stream, "%s%s\n", clear ? "\r\033[K" : "", text.c_str());
        return;
    }
    // The journal takes a prefix per line; no terminal to clear.
    const int level = static_cast<int>(priority);
    size_t begin = 0;
    // Runs at least once, so empty text still gives one prefixed line; "a\nb" gives two, and "a\n"
    // gives "a" and an empty one.
    for (;;) {
        size_t end = text.find('\n', begin);
        const size_t length = (end == std::string::npos ? text.size() : end) - begin;
        std::fprintf(stream, "<%d>%.*s\n", level, static_cast<int>(length), text.c_str() + begin);
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
}

void WriteLine(FILE *stream, Priority priority, const std::string &text, bool clear) {
    // The mutex is not recursive: a caller already holding it must use WriteLineLocked, and flush
    // for itself.
    std::lock_guard<std::mutex> lock(OutputMutex());
    WriteLineLocked(stream, priority, text, clear);
    std::fflush(stream);
}

}  // namespace rec
