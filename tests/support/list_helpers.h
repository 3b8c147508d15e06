// Helpers for the file-list tests: recordings on disk, the whole list read
// back through the public calls, and log-line matching.  Header-only so that
// every test binary can use them without changes to the support library.
#ifndef ROVA_LIST_HELPERS_H
#define ROVA_LIST_HELPERS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "rova_fixture.h"
#include "rova_internal.h"
#include "zu_rova.h"

namespace rovatest {

// 2024-03-05 00:00:00 UTC: the time stamp of Recording(0).
inline constexpr int64_t kListEpoch = 1709596800;

// A well-formed recording name for the UTC time kListEpoch + sec.
inline std::string Recording(int64_t sec, int seq = 0, const std::string &suffix = "", const std::string &ext = "MP4") {
    time_t t = static_cast<time_t>(kListEpoch + sec);
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d_%02d_%02d_%02d%02d%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, seq);
    return std::string(buf) + suffix + "." + ext;
}

// count names one second apart, starting at second `first`.
inline std::vector<std::string> Recordings(int64_t first, int count) {
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        names.push_back(Recording(first + i));
    }
    return names;
}

// Creates empty files with the given names in dir (which must exist).
inline void MakeRecordings(const std::string &dir, const std::vector<std::string> &names) {
    for (const auto &name : names) {
        TouchFile(dir + "/" + name);
    }
}

inline std::string BaseName(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct ListEntry {
    std::string path;
    uint32_t enDir;
    bool operator==(const ListEntry &o) const { return path == o.path && enDir == o.enDir; }
};

inline std::ostream &operator<<(std::ostream &os, const ListEntry &e) {
    return os << "{" << e.path << ", " << e.enDir << "}";
}

// The whole list, index 0 first, through ZU_ROVA_GetFileAmount and
// ZU_ROVA_GetFileByIndex.  Any failure is a test failure.
inline std::vector<ListEntry> ReadList() {
    std::vector<ListEntry> entries;
    uint32_t amount = 0;
    int32_t ret = ZU_ROVA_GetFileAmount(&amount);
    if (ret != ZU_SUCCESS) {
        ADD_FAILURE() << "ZU_ROVA_GetFileAmount returned " << std::hex << ret;
        return entries;
    }
    for (uint32_t i = 0; i < amount; ++i) {
        char buf[1024];
        uint32_t enDir = ROVA_DIR_COUNT;
        ret = ZU_ROVA_GetFileByIndex(i, buf, sizeof(buf), &enDir);
        if (ret != ZU_SUCCESS) {
            ADD_FAILURE() << "ZU_ROVA_GetFileByIndex(" << i << ") returned " << std::hex << ret;
            return entries;
        }
        entries.push_back({buf, enDir});
    }
    return entries;
}

inline std::vector<std::string> Names(const std::vector<ListEntry> &entries) {
    std::vector<std::string> names;
    for (const auto &e : entries) {
        names.push_back(BaseName(e.path));
    }
    return names;
}

// The names newest first, as the list must hold them (byte order, descending).
inline std::vector<std::string> NewestFirst(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) { return a > b; });
    return names;
}

// The list's names as the module holds them, read without the public calls
// (for states in which those refuse to run).
inline std::vector<std::string> RawListNames() {
    std::vector<std::string> names;
    const auto &list = rova::g_rovaScanFileList;
    for (uint32_t i = 0; i < list.u32DirentlistCount; ++i) {
        names.emplace_back(list.pstDirentList[i].pstDirent->d_name);
    }
    return names;
}

// White box: appends an entry to the list as the module would hold it, for
// states the public calls cannot reach.  The caller keeps the order.
inline void InjectEntry(const std::string &name, uint32_t enDir) {
    ASSERT_EQ(ZU_SUCCESS, rova::ROVA_ExpandFileList(1));
    auto *rec = static_cast<struct dirent *>(rova::g_rovaPlat.malloc(sizeof(struct dirent)));
    ASSERT_NE(nullptr, rec);
    std::memset(rec, 0, sizeof(*rec));
    std::snprintf(rec->d_name, sizeof(rec->d_name), "%s", name.c_str());
    auto &list = rova::g_rovaScanFileList;
    list.pstDirentList[list.u32DirentlistCount++] = rova::RovaDirentEntry{rec, enDir};
}

// Number of log lines "[ROVA] [tag][<line>]:[ROVA] msg" (msg without '\n').
inline int CountLocLines(const LogCapture &log, const std::string &tag, const std::string &msg) {
    const std::string head = "[ROVA] [" + tag + "][";
    const std::string tail = "]:[ROVA] " + msg;
    int n = 0;
    for (const auto &line : log.Lines()) {
        if (line.compare(0, head.size(), head) != 0 || line.size() <= head.size() + tail.size()) {
            continue;
        }
        size_t digits = line.size() - head.size() - tail.size();
        std::string mid = line.substr(head.size(), digits);
        bool allDigits = std::all_of(mid.begin(), mid.end(), [](char c) { return std::isdigit(c) != 0; });
        if (allDigits && line.compare(head.size() + digits, std::string::npos, tail) == 0) {
            ++n;
        }
    }
    return n;
}

inline bool HasLocLine(const LogCapture &log, const std::string &tag, const std::string &msg) {
    return CountLocLines(log, tag, msg) > 0;
}

// A line without a location part: "[ROVA] msg".
inline bool HasPlainLine(const LogCapture &log, const std::string &msg) {
    const auto lines = log.Lines();
    return std::find(lines.begin(), lines.end(), "[ROVA] " + msg) != lines.end();
}

inline std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%x", v);
    return buf;
}

}  // namespace rovatest

#endif  // ROVA_LIST_HELPERS_H
