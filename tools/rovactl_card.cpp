// rovactl: the checks that let the tool speak plainly about the card: the
// root rules before the library sees the root, the tree a reading
// subcommand needs, the cause of a failed initialisation, the number of
// recordings against the list limit, and what is wrong with a path the
// library refused.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card.h"
#include "rovactl.h"

namespace rovactl {
namespace {

// The library takes at most 255 bytes for the root and for every path it
// makes.  The longest recording path adds "/Movie_b_s/" and a 28-character
// name to the root, so a root longer than this leaves some recordings no
// name; rovactl refuses it at once instead of failing later.
constexpr size_t kLibraryPathMax = 255;
constexpr size_t kLongestName = 28;  // YYYY_MM_DD_hhmmss_NN_b_s.MP4

size_t LongestTypeName() {
    size_t n = 0;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        n = std::max(n, std::strlen(TypeName(k)));
    }
    return n;
}

size_t RootMax() { return kLibraryPathMax - (1 + LongestTypeName() + 1 + kLongestName); }

bool IsRootByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '/' || c == '.' ||
           c == '_';
}

std::string DescribeByte(unsigned char c) {
    char text[32];
    if (c == ' ') {
        return "' ' (a space)";
    }
    if (c > 0x20 && c < 0x7f) {
        std::snprintf(text, sizeof text, "'%c'", c);
    } else {
        std::snprintf(text, sizeof text, "byte 0x%02X", c);
    }
    return text;
}

// What a level or type directory that Init needed looks like on disk; empty
// when it is a usable directory.  parent is the directory it is made in.
std::string DirectoryProblem(const std::string &path, const std::string &parent) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return "";
        }
        return path + " is not a directory (" + std::strerror(ENOTDIR) + ")";
    }
    int err = errno;
    if (err == ENOENT) {
        struct stat lst;
        if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            return path + " is a link to a directory that does not exist (" + std::strerror(ENOENT) + ")";
        }
        // Missing: why could it not be made?  access() reports a read-only
        // file system even to root, whom permission bits do not stop.
        if (access(parent.c_str(), W_OK | X_OK) != 0) {
            return "cannot create " + path + ": " + std::strerror(errno);
        }
        return "cannot create " + path + ": " + std::strerror(ENOENT);
    }
    return path + ": " + std::strerror(err);
}

std::string Plural(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool CheckRoot(const std::string &given, std::string *pRoot) {
    if (given.empty()) {
        std::fprintf(stderr, "rovactl: --root is empty: give the absolute path of the recordings directory, "
                             "e.g. --root /mnt/sd\n");
        return false;
    }
    if (given[0] != '/') {
        std::fprintf(stderr, "rovactl: --root '%s' is a relative path: the root must be absolute (start with '/')",
                     given.c_str());
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            std::fprintf(stderr, ", e.g. --root %s/%s", std::strcmp(cwd, "/") == 0 ? "" : cwd, given.c_str());
        }
        std::fprintf(stderr, "\n");
        return false;
    }
    for (size_t i = 0; i < given.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(given[i]);
        if (!IsRootByte(c)) {
            std::fprintf(stderr,
                         "rovactl: --root '%s' holds a forbidden character, %s at byte %zu: a root may hold only "
                         "ASCII letters, digits, '/', '.' and '_'\n",
                         given.c_str(), DescribeByte(c).c_str(), i + 1);
            return false;
        }
    }
    // The library keeps the root byte for byte and joins "/<dir>" to it, so
    // a trailing or repeated '/' would show up as "//" in every path.
    std::string root;
    for (char c : given) {
        if (c != '/' || root.empty() || root.back() != '/') {
            root += c;
        }
    }
    if (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    if (root == "/") {
        std::fprintf(stderr, "rovactl: --root '%s' is the file-system root: give the directory of the recordings, "
                             "e.g. --root /mnt/sd\n",
                     given.c_str());
        return false;
    }
    if (root.size() > RootMax()) {
        std::fprintf(stderr,
                     "rovactl: --root is too long: %zu bytes, at most %zu (the library takes at most %zu bytes for "
                     "a path, and the longest recording path adds %zu to the root: /Movie_b_s/ and a %zu-character "
                     "name)\n",
                     root.size(), RootMax(), kLibraryPathMax, kLibraryPathMax - RootMax(), kLongestName);
        return false;
    }
    *pRoot = root;
    return true;
}

std::string InitFailureCause(const std::string &root) {
    // The levels of the root in the order Init creates them, then the type
    // directories; the first that is not a usable directory is the cause.
    std::string parent = "/";
    for (size_t i = 1; i <= root.size(); ++i) {
        if (i < root.size() && root[i] != '/') {
            continue;
        }
        std::string level = root.substr(0, i);
        std::string problem = DirectoryProblem(level, parent);
        if (!problem.empty()) {
            return problem;
        }
        parent = level;
    }
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        std::string problem = DirectoryProblem(root + "/" + TypeName(k), root);
        if (!problem.empty()) {
            return problem;
        }
    }
    return "";
}

int CheckTreeToRead(const std::string &root) {
    // ZU_ROVA_Init makes every missing level and type directory, so what it
    // would make is looked for here first: a reading subcommand pointed at
    // a mistyped root or an empty mount point must not leave a tree there.
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT) {
            std::fprintf(stderr,
                         "rovactl: %s does not exist: nothing to read (is the card mounted there? 'rovactl --root %s "
                         "init' makes the tree)\n",
                         root.c_str(), root.c_str());
        } else {
            std::fprintf(stderr, "rovactl: %s: %s: nothing to read\n", root.c_str(), std::strerror(err));
        }
        return kExitFailure;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr,
                     "rovactl: %s is not a directory: nothing to read (--root names the card's top directory)\n",
                     root.c_str());
        return kExitFailure;
    }
    std::string missing;
    uint32_t u32Missing = 0;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        // Anything else that is there (a file, a directory it cannot look
        // into) makes Init fail before it creates anything, and explained.
        std::string path = root + "/" + TypeName(k);
        if (stat(path.c_str(), &st) == 0 || errno != ENOENT) {
            continue;
        }
        struct stat lst;
        bool dangling = lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        missing += (missing.empty() ? "" : ", ") + std::string(TypeName(k)) + (dangling ? " (a link to nothing)" : "");
        ++u32Missing;
    }
    if (u32Missing == 0) {
        return 0;
    }
    if (u32Missing == ROVA_DIR_COUNT) {
        std::fprintf(stderr,
                     "rovactl: %s has no recordings tree (missing: all fourteen type directories, %s to %s): nothing "
                     "to read (is the card mounted there? 'rovactl --root %s init' makes the tree)\n",
                     root.c_str(), TypeName(0), TypeName(ROVA_DIR_COUNT - 1), root.c_str());
    } else {
        std::fprintf(stderr,
                     "rovactl: %s has no full recordings tree (missing: %s): a subcommand that only reads makes "
                     "nothing ('rovactl --root %s init' makes the rest)\n",
                     root.c_str(), missing.c_str(), root.c_str());
    }
    return kExitFailure;
}

int ReportInitFailure(const std::string &root, int32_t code) {
    std::fprintf(stderr, "rovactl: ZU_ROVA_Init %s: %s\n", root.c_str(), CodeName(code).c_str());
    std::string cause = InitFailureCause(root);
    if (!cause.empty()) {
        std::fprintf(stderr, "rovactl: %s\n", cause.c_str());
    }
    return kExitFailure;
}

bool IsRecordingName(const std::string &name) { return rec::ListedName(name); }

uint64_t CardCount::Of(const std::vector<uint32_t> &types) const {
    uint64_t n = 0;
    for (uint32_t t : types) {
        n += t < ROVA_DIR_COUNT ? perType[t] : 0;
    }
    return n;
}

uint64_t CardCount::All() const {
    uint64_t n = 0;
    for (uint64_t c : perType) {
        n += c;
    }
    return n;
}

uint64_t CardCount::EventsAndPhotos() const {
    return Of({ROVA_DIR_EMR, ROVA_DIR_EMR_S, ROVA_DIR_EMR_B, ROVA_DIR_EMR_B_S, ROVA_DIR_PHOTO, ROVA_DIR_PHOTO_B});
}

CardCount CountRecordings(const std::string &root) {
    CardCount count;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        std::string path = root + "/" + TypeName(k);
        DIR *dir = opendir(path.c_str());
        if (dir == nullptr) {
            // Nothing the scan could list either; but a directory that is
            // there and cannot be read may hold recordings.
            if (errno != ENOENT && errno != ENOTDIR && count.unreadable.empty()) {
                count.unreadable = path + ": " + std::strerror(errno);
            }
            continue;
        }
        while (const struct dirent *e = readdir(dir)) {
            if (IsRecordingName(e->d_name)) {
                ++count.perType[k];
            }
        }
        closedir(dir);
    }
    return count;
}

std::string DescribeCount(const CardCount &count, const std::vector<uint32_t> &types) {
    std::string out;
    std::vector<uint32_t> seen;
    for (uint32_t t : types) {
        if (t >= ROVA_DIR_COUNT || count.perType[t] == 0 ||
            std::find(seen.begin(), seen.end(), t) != seen.end()) {
            continue;
        }
        seen.push_back(t);
        out += (out.empty() ? "" : ", ") + std::string(TypeName(t)) + " " + std::to_string(count.perType[t]);
    }
    return out.empty() ? "none" : out;
}

bool ReportPastLimit(const std::string &root, const CardCount &count, const std::vector<uint32_t> &types) {
    uint64_t n = count.Of(types);
    if (n <= ZU_ROVA_SCAN_FILE_AMOUNT_MAX) {
        return false;
    }
    std::fprintf(stderr,
                 "rovactl: the card holds %llu recordings in the directories to list (%s), more than the %u the "
                 "library can list at once (ZU_ROVA_SCAN_FILE_AMOUNT_MAX)\n",
                 static_cast<unsigned long long>(n), DescribeCount(count, types).c_str(),
                 ZU_ROVA_SCAN_FILE_AMOUNT_MAX);
    for (uint32_t t : types) {
        if (t < ROVA_DIR_COUNT && count.perType[t] > ZU_ROVA_SCAN_FILE_AMOUNT_MAX) {
            std::fprintf(stderr,
                         "rovactl: %s alone holds %llu, which the library cannot list at all: move at least %s "
                         "out of %s/%s (the oldest names first)\n",
                         TypeName(t), static_cast<unsigned long long>(count.perType[t]),
                         Plural(count.perType[t] - ZU_ROVA_SCAN_FILE_AMOUNT_MAX, "recording", "recordings").c_str(),
                         root.c_str(), TypeName(t));
            return true;
        }
    }
    std::fprintf(stderr, "rovactl: list fewer types at a time");
    // trim deletes loop clips (movie and parking clips) only: it can help
    // when the event clips and photos alone fit.
    if (count.EventsAndPhotos() <= ZU_ROVA_SCAN_FILE_AMOUNT_MAX) {
        std::fprintf(stderr,
                     ", or run 'rovactl --root %s trim', which deletes the oldest loop clips with their counterparts "
                     "until the card is within the limit (it says how many and asks first; event clips and photos "
                     "stay)",
                     root.c_str());
    }
    std::fprintf(stderr, "\n");
    return true;
}

void WarnPastLimit(const CardCount &count) {
    if (count.All() <= ZU_ROVA_SCAN_FILE_AMOUNT_MAX) {
        return;
    }
    std::vector<uint32_t> all;
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        all.push_back(k);
    }
    std::fprintf(stderr,
                 "rovactl: warning: the card holds %llu recordings (%s), more than the %u the library can list at "
                 "once: list and oldest cannot read the whole card\n",
                 static_cast<unsigned long long>(count.All()), DescribeCount(count, all).c_str(),
                 ZU_ROVA_SCAN_FILE_AMOUNT_MAX);
}

std::string PathProblem(const std::string &root, const std::string &path) {
    if (path.size() > kLibraryPathMax) {
        return "the path is " + std::to_string(path.size()) + " bytes long, more than the " +
               std::to_string(kLibraryPathMax) + " the library takes";
    }
    if (path.compare(0, root.size() + 1, root + "/") != 0) {
        return "the path is not under the root " + root;
    }
    size_t start = path.find_first_not_of('/', root.size());
    size_t slash = start == std::string::npos ? std::string::npos : path.find('/', start);
    if (slash == std::string::npos) {
        return "the path names no file in a type directory (" + root + "/<type>/<name>)";
    }
    std::string dir = path.substr(start, slash - start);
    uint32_t enDir = ROVA_DIR_COUNT;
    if (!ParseType(dir, &enDir) || dir != TypeName(enDir)) {
        return "'" + dir + "' is not a type directory (" + TypeNameList() + "; the case matters)";
    }
    size_t nameStart = path.find_first_not_of('/', slash);
    std::string name = nameStart == std::string::npos ? "" : path.substr(nameStart);
    if (!IsRecordingName(name)) {
        return "'" + name + "' is not a recording name (YYYY_MM_DD_hhmmss_NN, then _s, _b, _b_s or nothing, " +
               "then .MP4, .JPG or .TS)";
    }
    return "";
}

}  // namespace rovactl
