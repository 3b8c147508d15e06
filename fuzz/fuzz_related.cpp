// ZU_ROVA_GetRelatedFilePath: input is [target type][buffer size][path].  The
// result is the one the rules give for the reference's parse, the counterpart
// fits the buffer exactly when it is shorter than it, and it parses back to
// the target type with the same base name and kind.
#include <vector>

#include "fuzz_common.h"

using namespace rovafuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint32_t target = data[0] % (ROVA_DIR_COUNT + 1);  // 14 is out of range
    const uint32_t length = LengthOf(data[1]);
    const std::string path = CString(data + 2, size - 2);
    const RefParse ref = Reference(path);
    std::vector<char> buf(length, 'Z');  // exactly the size given, for the sanitizer
    int32_t r = ZU_ROVA_GetRelatedFilePath(path.c_str(), target, buf.data(), length);

    if (target >= ROVA_DIR_COUNT) {
        Require(r == ZU_ROVA_ERR_FAILED, "out-of-range type accepted", path);
        return 0;
    }
    if (!ref.ok) {
        Require(r == ZU_ROVA_ERR_INVALID_PATH, "a path the reference refuses is accepted", path);
        return 0;
    }
    if (ref.dir == target) {
        Require(r == ZU_ROVA_ERR_SAME_DIR, "own type not refused", path);
        return 0;
    }
    if (kNames[target][0] == '\0') {
        Require(r == ZU_ROVA_ERR_DIR_UNDEFINED, "undefined type not refused", path);
        return 0;
    }
    RequireDerived(r, buf.data(), length, target, ref,
                   {"a counterpart that does not fit was reported", "counterpart refused", "wrong counterpart"}, path);
    return 0;
}
