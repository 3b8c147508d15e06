// ZU_ROVA_GetEmrFilePath: input is [buffer size][path].  Only movie clips
// (MP4 or TS under the four movie types) have an event copy; it is the path
// of the mapped event type and parses back to it.
#include <vector>

#include "fuzz_common.h"

using namespace rovafuzz;

namespace {

uint32_t EventTypeOf(uint32_t dir) {
    switch (dir) {
        case ROVA_DIR_MOVIE:
            return ROVA_DIR_EMR;
        case ROVA_DIR_MOVIE_S:
            return ROVA_DIR_EMR_S;
        case ROVA_DIR_MOVIE_B:
            return ROVA_DIR_EMR_B;
        case ROVA_DIR_MOVIE_B_S:
            return ROVA_DIR_EMR_B_S;
        default:
            return ROVA_DIR_COUNT;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint32_t length = LengthOf(data[0]);
    const std::string path = CString(data + 1, size - 1);
    const RefParse ref = Reference(path);
    std::vector<char> buf(length, 'Z');
    int32_t r = ZU_ROVA_GetEmrFilePath(path.c_str(), buf.data(), length);

    if (!ref.ok) {
        Require(r == ZU_ROVA_ERR_INVALID_PATH, "a path the reference refuses is accepted", path);
        return 0;
    }
    const uint32_t event = EventTypeOf(ref.dir);
    if (event == ROVA_DIR_COUNT || ref.kind == ROVA_FILE_JPG) {
        Require(r == ZU_ROVA_ERR_INVALID_PATH, "an event copy for a file that has none", path);
        return 0;
    }
    RequireDerived(r, buf.data(), length, event, ref,
                   {"an event path that does not fit was reported", "event path refused", "wrong event path"}, path);
    return 0;
}
