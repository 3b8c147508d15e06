// Helpers shared by the concurrency, fault, hostile-card and cycle tests: an
// independent reference of the file-name grammar, a white-box snapshot of the
// file list with its invariants, and log-line patterns.
#ifndef REL_SUPPORT_H
#define REL_SUPPORT_H

#include <pthread.h>

#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "rova_internal.h"

namespace reltest {

// The grammar written as a regular expression, independent of the library's
// character-by-character test.
inline bool RefNameOk(const std::string &name) {
    static const std::regex re("[1-9][0-9]{3}_[0-9]{2}_[0-9]{2}_[0-9]{6}_[0-9]{2}(_s|_b|_b_s)?\\.(MP4|JPG|TS)");
    return std::regex_match(name, re);
}

struct Entry {
    std::string name;
    uint32_t enDir;
    bool operator==(const Entry &o) const { return name == o.name && enDir == o.enDir; }
};

struct ListState {
    std::vector<Entry> entries;
    uint32_t capacity = 0;
    bool hasStorage = false;
    uint32_t scanDirCount = 0;
};

// Reads the list as it stands.  Callers either hold g_rovaMutex themselves or
// know that no other thread is inside the module.
inline ListState ReadListUnlocked() {
    const rova::RovaScanFileList &list = rova::g_rovaScanFileList;
    ListState s;
    s.capacity = list.u32DirentlistCapacity;
    s.hasStorage = list.pstDirentList != nullptr;
    s.scanDirCount = list.u32ScanDirCount;
    for (uint32_t i = 0; i < list.u32DirentlistCount && list.pstDirentList != nullptr; ++i) {
        const rova::RovaDirentEntry &e = list.pstDirentList[i];
        s.entries.push_back({e.pstDirent != nullptr ? e.pstDirent->d_name : "<null record>", e.enDir});
    }
    return s;
}

// The invariants every reader of the list relies on; returns what is broken,
// or an empty string.  Testing every name against the grammar costs a regular
// expression per entry; hot paths may leave it out.
inline std::string ListInvariantsUnlocked(bool checkNames = true) {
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

// The same under the module mutex (taken directly, not through the seam).
inline std::string ListInvariantsLocked() {
    pthread_mutex_lock(&rova::g_rovaMutex);
    std::string err = ListInvariantsUnlocked();
    pthread_mutex_unlock(&rova::g_rovaMutex);
    return err;
}

// A log-line pattern: '#' stands for a run of decimal digits (source lines
// and errno values), every other character for itself.
inline bool LineMatches(const std::string &pattern, const std::string &line) {
    std::string re;
    for (char c : pattern) {
        if (c == '#') {
            re += "-?[0-9]+";
        } else if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            re += '\\';
            re += c;
        } else {
            re += c;
        }
    }
    return std::regex_match(line, std::regex(re));
}

// Location line plus message, as they land on one output line.
inline std::string At(const std::string &step, const std::string &message) {
    return "[ROVA] [" + step + "][#]:[ROVA] " + message;
}
inline std::string Plain(const std::string &message) { return "[ROVA] " + message; }

// Compares whole lines with patterns, in order; returns a description of the
// first difference, or an empty string.
inline std::string MatchLines(const std::vector<std::string> &patterns, const std::vector<std::string> &lines) {
    std::string all;
    for (const auto &l : lines) {
        all += "\n    " + l;
    }
    if (patterns.size() != lines.size()) {
        return "expected " + std::to_string(patterns.size()) + " lines, got " + std::to_string(lines.size()) + ":" +
               all;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!LineMatches(patterns[i], lines[i])) {
            return "line " + std::to_string(i) + " does not match '" + patterns[i] + "':" + all;
        }
    }
    return "";
}

}  // namespace reltest

#endif  // REL_SUPPORT_H
