// The recorder's lines: plain on a terminal, a pipe or a file; with
// sd-daemon's "<N>" priority prefix on every line when the stream is the
// journal that JOURNAL_STREAM names.
#include "output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using rec::Priority;

std::string StreamId(int fd) {
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// What was written to a temporary stream, as a file of its own.
std::string Contents(FILE *f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

TEST(OutputTest, TheJournalIsTheStreamOfItsDeviceAndInode) {
    FILE *f = std::tmpfile();
    FILE *other = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_NE(other, nullptr);
    const std::string id = StreamId(fileno(f));
    const std::string dev = id.substr(0, id.find(':'));
    EXPECT_TRUE(rec::IsJournalStream(fileno(f), id.c_str()));
    EXPECT_FALSE(rec::IsJournalStream(fileno(other), id.c_str()));  // replaced: a stream handed on
    for (const std::string &bad : {std::string(), dev, dev + ":", ":" + id.substr(id.find(':') + 1), id + "x",
                                  id + ":1", "x" + id}) {
        EXPECT_FALSE(rec::IsJournalStream(fileno(f), bad.c_str())) << bad;
    }
    EXPECT_FALSE(rec::IsJournalStream(fileno(f), nullptr));
    EXPECT_FALSE(rec::IsJournalStream(-1, id.c_str()));
    std::fclose(f);
    std::fclose(other);
}

TEST(OutputTest, EveryLineCarriesItsPriorityOnlyOnTheJournal) {
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const char *before = std::getenv("JOURNAL_STREAM");
    const std::string saved = before != nullptr ? before : "";
    ASSERT_EQ(setenv("JOURNAL_STREAM", StreamId(fileno(f)).c_str(), 1), 0);
    rec::WriteLine(f, Priority::kError, "rova-record: cannot sync /mnt/card/Movie/a.MP4", true);
    rec::WriteLine(f, Priority::kWarning, "warning: one\ntwo");
    rec::WriteLine(f, Priority::kNotice, "card /mnt/card: 3 recordings");
    rec::WriteLine(f, Priority::kInfo, "clip 1");
    rec::WriteLine(f, Priority::kDebug, "rova-record: library: [ROVA] detail");
    EXPECT_EQ(Contents(f),
              "<3>rova-record: cannot sync /mnt/card/Movie/a.MP4\n<4>warning: one\n<4>two\n"
              "<5>card /mnt/card: 3 recordings\n<6>clip 1\n<7>rova-record: library: [ROVA] detail\n");

    // Elsewhere (the variable set for another stream, or not at all), as
    // ever: the tests and scripts read these lines.
    FILE *plain = std::tmpfile();
    ASSERT_NE(plain, nullptr);
    rec::WriteLine(plain, Priority::kError, "rova-record: failed", true);
    ASSERT_EQ(unsetenv("JOURNAL_STREAM"), 0);
    rec::WriteLine(plain, Priority::kWarning, "warning: one\ntwo");
    EXPECT_EQ(Contents(plain), "\r\033[Krova-record: failed\nwarning: one\ntwo\n");
    std::fclose(plain);
    std::fclose(f);  // (open till here: a file made after it went could have its inode)
    if (before != nullptr) {
        setenv("JOURNAL_STREAM", saved.c_str(), 1);
    }
}

}  // namespace
