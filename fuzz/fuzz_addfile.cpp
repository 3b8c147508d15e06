// ZU_ROVA_AddFile: input is [type][path].  The add succeeds exactly when the
// reference accepts the path, its type is the one given and that type was
// scanned; the entry then carries the name the type gives, a second add is a
// duplicate, and the removal leaves the list empty for the next input.
#include "fuzz_common.h"

using namespace rovafuzz;

namespace {

// Every type with a name except Park_b_s, which stays unscanned.
const uint32_t kScanned[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 12, 13};

bool WasScanned(uint32_t dir) {
    for (uint32_t t : kScanned) {
        if (t == dir) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SetUp(kScanned, sizeof(kScanned) / sizeof(kScanned[0]));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint32_t dir = data[0] % 16;
    const std::string path = CString(data + 1, size - 1);
    const RefParse ref = Reference(path);
    int32_t r = ZU_ROVA_AddFile(path.c_str(), dir);
    uint32_t amount = 99;
    Require(ZU_ROVA_GetFileAmount(&amount) == ZU_SUCCESS, "amount unavailable", path);

    if (!ref.ok) {
        Require(r == ZU_ROVA_ERR_INVALID_PATH, "a path the reference refuses is accepted", path);
    } else if (ref.dir != dir || !WasScanned(dir)) {
        Require(r == ZU_ROVA_ERR_FAILED, "a wrong or unscanned type accepted", path);
    } else {
        Require(r == ZU_SUCCESS, "add refused", path);
    }
    if (r != ZU_SUCCESS) {
        Require(amount == 0, "a refused add changed the list", path);
        return 0;
    }
    Require(amount == 1, "the add did not make one entry", path);
    char got[256];
    uint32_t gotDir = ROVA_DIR_COUNT;
    Require(ZU_ROVA_GetFileByIndex(0, got, sizeof(got), &gotDir) == ZU_SUCCESS && gotDir == dir,
            "the entry cannot be read back", path);
    Require(std::string(got) == PathOf(dir, ref.base, ref.kind), "the entry has another name", path);
    Require(ZU_ROVA_AddFile(path.c_str(), dir) == ZU_ROVA_ERR_FILE_EXIST, "duplicate accepted", path);
    Require(ZU_ROVA_DelFileByIndex(0, &amount) == ZU_SUCCESS && amount == 0, "removal failed", path);
    return 0;
}
