// Shared by the fuzz targets: one module set up under a fixed root with a
// name table that has a renamed type, an undefined type and two types of the
// same name, and an independent reference of what the path parser accepts.
#ifndef ROVA_FUZZ_COMMON_H
#define ROVA_FUZZ_COMMON_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "name_grammar.h"
#include "zu_rova.h"

namespace rovafuzz {

// The seed corpus and the dictionary use this root.
inline const std::string kRoot = "/tmp/rova_fuzz/sd";

// Type 3 is renamed, type 5 has no name, type 13 shares its name with 12
// (the lower type wins when parsing).
inline const char *const kNames[ROVA_DIR_COUNT] = {
    "EMR",     "EMR_s",  "Movie",  "Video",    "Park",  "",      "EMR_b",
    "EMR_b_s", "Movie_b", "Movie_b_s", "Park_b", "Park_b_s", "Photo", "Photo",
};
inline const char *const kSuffix[ROVA_DIR_COUNT] = {"", "_s", "", "_s", "", "_s", "_b",
                                                    "_b_s", "_b", "_b_s", "_b", "_b_s", "", "_b"};
inline const char *const kExt[ROVA_FILE_COUNT] = {"MP4", "JPG", "TS"};

[[noreturn]] inline void Broken(const char *what, const std::string &path) {
    std::fprintf(stderr, "property broken: %s\n  path: %s\n", what, path.c_str());
    std::abort();
}
inline void Require(bool ok, const char *what, const std::string &path) {
    if (!ok) {
        Broken(what, path);
    }
}

// Formats every log line (so that a format and its arguments must agree under
// the sanitizers) and throws it away.
inline int DiscardLog(const char *format, va_list args) {
    char buf[1024];
    return std::vsnprintf(buf, sizeof(buf), format, args);
}

// Init under kRoot with the table above; scanTypes > 0 also scans.
inline void SetUp(const uint32_t *scanTypes = nullptr, uint32_t scanCount = 0) {
    ZU_ROVA_LOG_SetOutputFunc(DiscardLog);
    static char names[ROVA_DIR_COUNT][64];
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        std::snprintf(names[k], sizeof(names[k]), "%s", kNames[k]);
    }
    if (ZU_ROVA_Init(kRoot.c_str(), names) != ZU_SUCCESS) {
        std::fprintf(stderr, "fuzz: cannot set up %s\n", kRoot.c_str());
        std::abort();
    }
    if (scanCount > 0) {
        uint32_t amount = 0;
        if (ZU_ROVA_Scan(scanTypes, scanCount, &amount) != ZU_SUCCESS || amount != 0) {
            std::fprintf(stderr, "fuzz: the scan of %s failed or found files (%u)\n", kRoot.c_str(), amount);
            std::abort();
        }
    }
}

// The fuzz input as the C string the library sees: up to the first zero.
inline std::string CString(const uint8_t *data, size_t size) {
    const void *zero = std::memchr(data, 0, size);
    size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - data) : size;
    return std::string(reinterpret_cast<const char *>(data), n);
}

// A caller buffer size from one input byte: 0 stands for 256.
inline uint32_t LengthOf(uint8_t b) { return b == 0 ? 256u : b; }

struct RefParse {
    bool ok = false;
    uint32_t dir = ROVA_DIR_COUNT;
    uint32_t kind = ROVA_FILE_COUNT;
    std::string base;
};

// root '/'+ directory name '/'+ file name, at most 255 characters; the
// directory name is the first non-empty entry of the table equal to it; the
// file name follows the grammar.
inline RefParse Reference(const std::string &path) {
    RefParse r;
    const std::string prefix = kRoot + "/";
    if (path.size() > 255 || path.compare(0, prefix.size(), prefix) != 0) {
        return r;
    }
    size_t start = path.find_first_not_of('/', prefix.size());
    if (start == std::string::npos) {
        return r;
    }
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
        return r;
    }
    const std::string component = path.substr(start, end - start);
    for (uint32_t k = 0; k < ROVA_DIR_COUNT; ++k) {
        if (kNames[k][0] != '\0' && component == kNames[k]) {
            r.dir = k;
            break;
        }
    }
    if (r.dir == ROVA_DIR_COUNT) {
        return r;
    }
    size_t nameAt = path.find_first_not_of('/', end);
    const std::string name = nameAt == std::string::npos ? std::string() : path.substr(nameAt);
    std::smatch m;
    if (!std::regex_match(name, m, rovatest::NameGrammar())) {
        return r;
    }
    for (uint32_t k = 0; k < ROVA_FILE_COUNT; ++k) {
        if (m[2] == kExt[k]) {
            r.kind = k;
        }
    }
    r.base = name.substr(0, 20);
    r.ok = true;
    return r;
}

// The path of a file of `dir` with the given base name and kind.
inline std::string PathOf(uint32_t dir, const std::string &base, uint32_t kind) {
    return kRoot + "/" + kNames[dir] + "/" + base + kSuffix[dir] + "." + kExt[kind];
}

// A derived path parses back to its type (the first of equal names), with the
// same base name and kind.
inline void RequireParsesBack(const std::string &derived, uint32_t dir, const RefParse &src) {
    uint32_t back = ROVA_DIR_COUNT;
    Require(ZU_ROVA_GetFileDirType(derived.c_str(), &back) == ZU_SUCCESS, "derived path does not parse", derived);
    uint32_t first = dir;
    for (uint32_t k = 0; k < dir; ++k) {
        if (std::strcmp(kNames[k], kNames[dir]) == 0) {
            first = k;
            break;
        }
    }
    Require(back == first, "derived path parses to another type", derived);
    RefParse again = Reference(derived);
    Require(again.ok && again.base == src.base && again.kind == src.kind, "derived path lost its name or kind",
            derived);
}

// What a derived-path call must have done for a source the reference
// accepts and a target `dir` that has a path: that path (the source's base
// name and kind under the target) fits a buffer of `length` bytes exactly
// when it is shorter than the buffer, and then it is what the call wrote and
// it parses back.  The texts name the broken property.
struct DerivedTexts {
    const char *tooLong;  // the path does not fit, the call reported it all the same
    const char *refused;  // the path fits, the call refused it
    const char *wrong;    // the call wrote another path
};

inline void RequireDerived(int32_t r, const char *written, uint32_t length, uint32_t dir, const RefParse &src,
                           const DerivedTexts &texts, const std::string &path) {
    const std::string want = PathOf(dir, src.base, src.kind);
    if (want.size() >= length) {
        Require(r == ZU_ROVA_ERR_FAILED, texts.tooLong, path);
        return;
    }
    Require(r == ZU_SUCCESS, texts.refused, path);
    Require(std::string(written) == want, texts.wrong, path);
    RequireParsesBack(want, dir, src);
}

}  // namespace rovafuzz

#endif  // ROVA_FUZZ_COMMON_H
