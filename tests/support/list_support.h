// Recordings and the file list, for every test that needs them: well-formed
// recording names and files, the list read back as one kind of entry
// (through the public calls, or directly where those refuse to run), and
// the invariants every reader of the list relies on.
#ifndef ROVA_LIST_SUPPORT_H
#define ROVA_LIST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "name_grammar.h"
#include "rova_fixture.h"
#include "rova_internal.h"
#include "zu_rova.h"

namespace rovatest {

// ---------------------------------------------------------------------------
// Recordings
// ---------------------------------------------------------------------------

// 2024-03-05 00:00:00 UTC: the time stamp of Recording(0).
inline constexpr int64_t kListEpoch = 1709596800;

// A well-formed recording name for the UTC time kListEpoch + sec (sec may be
// negative): a larger sec is a newer recording.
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

// The names newest first, as the list must hold them (byte order, descending).
inline std::vector<std::string> NewestFirst(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) { return a > b; });
    return names;
}

// ---------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------

// One list entry: its full path, as ZU_ROVA_GetFileByIndex gives it, and its
// type.
struct ListEntry {
    std::string path;
    uint32_t enDir;
    bool operator==(const ListEntry &o) const { return path == o.path && enDir == o.enDir; }
};

inline std::ostream &operator<<(std::ostream &os, const ListEntry &e) {
    return os << "{" << e.path << ", " << e.enDir << "}";
}

inline std::vector<std::string> Names(const std::vector<ListEntry> &entries) {
    std::vector<std::string> names;
    for (const auto &e : entries) {
        names.push_back(BaseName(e.path));
    }
    return names;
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

// The same entries read from the module's list directly (white box), for
// states in which the public calls refuse to run and for readers that hold
// the module mutex.  The caller holds g_rovaMutex or knows that no other
// thread is inside the module.
inline std::vector<ListEntry> PeekList() {
    const rova::RovaScanFileList &list = rova::g_rovaScanFileList;
    std::vector<ListEntry> entries;
    for (uint32_t i = 0; i < list.u32DirentlistCount && list.pstDirentList != nullptr; ++i) {
        const rova::RovaDirentEntry &e = list.pstDirentList[i];
        const char *dir = e.enDir < ROVA_DIR_COUNT ? rova::g_azDirNames[e.enDir] : "<no type>";
        const char *name = e.pstDirent != nullptr ? e.pstDirent->d_name : "<no record>";
        entries.push_back({std::string(rova::g_azRootDir) + "/" + dir + "/" + name, e.enDir});
    }
    return entries;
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

// The invariants every reader of the list relies on; returns what is broken,
// or an empty string.  The caller holds g_rovaMutex or knows that no other
// thread is inside the module.  Testing every name against the grammar costs
// a regular expression per entry; hot paths may leave it out.
inline std::string ListInvariants(bool checkNames = true) {
    const rova::RovaScanFileList &list = rova::g_rovaScanFileList;
    uint32_t count = list.u32DirentlistCount;
    uint32_t cap = list.u32DirentlistCapacity;
    if (count > cap || cap > ZU_ROVA_SCAN_FILE_AMOUNT_MAX) {
        return "count " + std::to_string(count) + " capacity " + std::to_string(cap);
    }
    bool capOk = cap == 0;
    for (uint32_t c = 10; c <= ZU_ROVA_SCAN_FILE_AMOUNT_MAX && !capOk; c *= 2) {
        capOk = cap == c;
    }
    if (!capOk) {
        return "capacity " + std::to_string(cap) + " is not a growth step";
    }
    if ((cap == 0) != (list.pstDirentList == nullptr)) {
        return "storage and capacity disagree";
    }
    for (uint32_t i = 0; i < count; ++i) {
        const rova::RovaDirentEntry &e = list.pstDirentList[i];
        if (e.pstDirent == nullptr) {
            return "entry " + std::to_string(i) + " has no record";
        }
        if (e.enDir >= ROVA_DIR_COUNT) {
            return "entry " + std::to_string(i) + " has type " + std::to_string(e.enDir);
        }
        if (checkNames && !RefNameOk(e.pstDirent->d_name)) {
            return "entry " + std::to_string(i) + " breaks the grammar: " + e.pstDirent->d_name;
        }
    }
    if (!rova::RovaListIsSorted()) {
        return "list not sorted newest first";
    }
    return "";
}

}  // namespace rovatest

#endif  // ROVA_LIST_SUPPORT_H
