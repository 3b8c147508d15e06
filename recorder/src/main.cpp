// rova-record: a reference recorder over zu_rova.
//
//   rova-record --root /mnt/sd [--device /dev/video0] [--rear] [--kind TS]
//               [--clip 60] [--min-free 10%|BYTES] [--max-bytes BYTES] ...
//
// Records H.264 clips from GStreamer into the library's names, keeps the card
// in loop recording by free space, copies event clips, takes photos, and
// prints a summary at SIGINT/SIGTERM.
#include <gst/gst.h>
#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "options.h"
#include "output.h"
#include "recorder.h"
#include "zu_rova.h"

namespace {

// The journal's priority of the library's lines.  The hook is told no
// level: from 2 up (the default is 3) only failures (level 3) are printed,
// and the library's failure is the detail of a call that the recorder then
// judges (and says its own line of, an error, when it is one): a warning.
// At 1 and 0 the detail lines come too, indistinguishable from those: all
// of them are debug.
rec::Priority g_libraryPriority = rec::Priority::kWarning;

// The library's lines reach the hook in pieces ("[ROVA] ", then the
// message); each thread gathers its own line and writes it whole, tagged,
// to standard error.
int LogHook(const char *pazFormat, va_list args) {
    thread_local std::string line;
    char piece[512];
    int n = std::vsnprintf(piece, sizeof piece, pazFormat, args);
    if (n < 0) {
        return n;
    }
    line += piece;
    size_t newline;
    while ((newline = line.find('\n')) != std::string::npos) {
        rec::WriteLine(stderr, g_libraryPriority, "rova-record: library: " + line.substr(0, newline));
        line.erase(0, newline + 1);
    }
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    // The card thread's workers copy and compare clips through buffers of
    // 64 to 256 KiB.  glibc's threshold for handing such a block to mmap
    // rises after the first is freed, and from then on each worker keeps
    // its own in its own arena: megabytes that never go back, on a board of
    // 256 MB that records for months.  A fixed threshold keeps them mmapped
    // and returned at their free.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    rec::Options options;
    int status = rec::ParseOptions(argc, argv, &options);
    if (status >= 0) {
        return status;
    }
    GError *error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        rec::WriteLine(stderr, rec::Priority::kError,
                       std::string("rova-record: GStreamer does not start: ") +
                           (error != nullptr ? error->message : "?"));
        return 1;
    }
    g_libraryPriority = options.logLevel >= 2 ? rec::Priority::kWarning : rec::Priority::kDebug;
    ZU_ROVA_LOG_SetOutputFunc(&LogHook);
    ZU_ROVA_LOG_SetEnabledLevel(static_cast<uint32_t>(options.logLevel));
    int result;
    {
        rec::Recorder recorder(options);
        result = recorder.Run();
    }
    gst_deinit();
    return result;
}
