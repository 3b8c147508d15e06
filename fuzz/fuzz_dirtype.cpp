// ZU_ROVA_GetFileDirType over arbitrary paths: a path gets a type exactly when
// the reference accepts it, and then the reference's type.
#include "fuzz_common.h"

using namespace rovafuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = CString(data, size);
    const RefParse ref = Reference(path);
    uint32_t dir = 0xFEEDu;
    int32_t r = ZU_ROVA_GetFileDirType(path.c_str(), &dir);
    if (ref.ok) {
        Require(r == ZU_SUCCESS, "a path the reference accepts is refused", path);
        Require(dir == ref.dir, "wrong type", path);
    } else {
        Require(r == ZU_ROVA_ERR_INVALID_PATH, "a path the reference refuses is accepted", path);
        Require(dir == 0xFEEDu, "type written on failure", path);
    }
    return 0;
}
