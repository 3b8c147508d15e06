// File list: storage, directory scan, adding a file, queries and removal.
//
// The list is one array of small entries (a record pointer and a type) kept
// newest first; records never move once made, so sorting, inserting and
// removing only move the entries.
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rova_internal.h"

namespace rova {

namespace {

// alphasort takes pointers to record pointers; an entry's first field is one.
int RovaCollate(struct dirent *const *a, struct dirent *const *b) {
    // alphasort orders names as strcoll does, so the list order follows the locale of the process.
    // The casts change only the const levels and the records are not written.
    return ::alphasort(const_cast<const struct dirent **>(a), const_cast<const struct dirent **>(b));
}

}  // namespace

// Tests each neighbouring pair: an entry may not collate lower than the one after it. Equal names
// next to each other are allowed, and a list of no or one entry counts as sorted.
bool RovaListIsSorted() {
    for (uint32_t i = 1; i < g_rovaScanFileList.u32DirentlistCount; ++i) {
        const RovaDirentEntry *pstAt = g_rovaScanFileList.pstDirentList + i;
        if (RovaCollate(&pstAt[-1].pstDirent, &pstAt[0].pstDirent) < 0) {
            return false;
        }
    }
    return true;
}

int CompareFileNameDesc(const void *a, const void *b) {
    // b first: alphasort's ascending order becomes newest first.
    const auto *pstA = static_cast<const RovaDirentEntry *>(a);
    const auto *pstB = static_cast<const RovaDirentEntry *>(b);
    // Entries of equal name compare as 0 whatever their type, and qsort promises no order among
    // those. AddToList therefore looks through a whole run of equal names when it searches for one
    // type.
    return RovaCollate(&pstB->pstDirent, &pstA->pstDirent);
}

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

int32_t ROVA_ExpandFileList(uint32_t u32size) {
    // Makes room for u32size more entries and leaves the entry count alone; callers raise it once
    // the new entries are filled in.
    uint32_t u32Need = g_rovaScanFileList.u32DirentlistCount + u32size;
    // The second test catches a sum that wrapped: with 10 entries and u32size 4294967290 the sum
    // is 4, which is below u32size.
    if (u32Need > kListMax || u32Need < u32size) {
        ROVA_ERR_AT("ROVA_ExpandFileList",
                    "u32DirentlistCount:%d +  u32size:%u > ZU_ROVA_SCAN_FILE_AMOUNT_MAX:%d\n",
                    g_rovaScanFileList.u32DirentlistCount, u32size, kListMax);
        return ZU_ROVA_ERR_FAILED;
    }
    // Covers a request for 0 entries on an empty list too: it succeeds and pstDirentList stays
    // null.
    if (u32Need <= g_rovaScanFileList.u32DirentlistCapacity) {
        return ZU_SUCCESS;
    }
    // 10 * 2^k, the smallest step not below the need; 10240 is the last.
    uint32_t u32Capacity = kListFirstCapacity;
    // A need of 45 steps through 10, 20 and 40 and ends at 80. Doubling keeps the number of copies
    // low while files are added one at a time.
    while (u32Capacity < u32Need && u32Capacity < kListMax) {
        u32Capacity *= 2;
    }
    size_t uBytes = static_cast<size_t>(u32Capacity) * sizeof(RovaDirentEntry);
    // The new array is built beside the old one, which is given up only after the copy succeeded.
    // Every failure below thus leaves the list as it was.
    auto *pstNew = static_cast<RovaDirentEntry *>(g_rovaPlat.malloc(uBytes));
    if (pstNew == nullptr) {
        ROVA_ERR_AT("ROVA_ExpandFileList", "malloc mem error, errno:%d\n", errno);
        return ZU_ROVA_ERR_SYSTEM;
    }
    if (memset_s(pstNew, uBytes, 0, uBytes) != 0) {
        ROVA_ERR_AT("ROVA_ExpandFileList", "memset_s newDirEnt error, errno:%d\n", errno);
        g_rovaPlat.free(pstNew);
        return ZU_ROVA_ERR_FAILED;
    }
    // Nothing to copy on the first growth. Only the entries move to the new array; the records
    // they point to are shared with the old one, so freeing the old array must not free them.
    if (g_rovaScanFileList.pstDirentList != nullptr) {
        size_t uUsed = g_rovaScanFileList.u32DirentlistCount * sizeof(RovaDirentEntry);
        if (memcpy_s(pstNew, uBytes, g_rovaScanFileList.pstDirentList, uUsed) != 0) {
            g_rovaPlat.free(pstNew);
            return ZU_ROVA_ERR_FAILED;
        }
        g_rovaPlat.free(g_rovaScanFileList.pstDirentList);
    }
    // The array has moved, so a pointer into the list taken before the call is no longer valid.
    // Callers work out their positions after this function returns.
    g_rovaScanFileList.pstDirentList = pstNew;
    g_rovaScanFileList.u32DirentlistCapacity = u32Capacity;
    return ZU_SUCCESS;
}

// Releases the records before the array that points to them, then resets the counters, so that a
// later scan starts from an empty list.
void RovaFreeScanNameList() {
    for (uint32_t i = g_rovaScanFileList.u32DirentlistCount; i > 0; --i) {
        g_rovaPlat.free(g_rovaScanFileList.pstDirentList[i - 1].pstDirent);
        g_rovaScanFileList.pstDirentList[i - 1].pstDirent = nullptr;
    }
    g_rovaPlat.free(g_rovaScanFileList.pstDirentList);
    g_rovaScanFileList.pstDirentList = nullptr;
    g_rovaScanFileList.u32DirentlistCount = 0;
    g_rovaScanFileList.u32DirentlistCapacity = 0;
    // Zero is also a valid type number, so clearing the slots below does not by itself mean
    // "nothing scanned". This count does, since RovaWasScanned reads only that many slots.
    g_rovaScanFileList.u32ScanDirCount = 0;
    int s32Ret = memset_s(g_rovaScanFileList.aenScanDirs, sizeof(g_rovaScanFileList.aenScanDirs), 0,
                          sizeof(g_rovaScanFileList.aenScanDirs));
    if (s32Ret != 0) {
        ROVA_ERR_AT("RovaFreeScanNameList", "memset_s err: 0x%x\n", static_cast<unsigned>(s32Ret));
    }
}

namespace {

void RovaSortList() {
    if (g_rovaScanFileList.u32DirentlistCount > 0 && g_rovaScanFileList.pstDirentList != nullptr) {
        std::qsort(g_rovaScanFileList.pstDirentList, g_rovaScanFileList.u32DirentlistCount, sizeof(RovaDirentEntry),
                   CompareFileNameDesc);
    }
}

// ---------------------------------------------------------------------------
// Scan
// ---------------------------------------------------------------------------

// Runs inside scandir, with g_rovaMutex held by the scan.
int Selector(const struct dirent *pstEntry) {
    const char *pazName = pstEntry->d_name;
    // A result of 1 makes scandir keep the entry. "." and ".." drop out here because they are
    // shorter than any valid name. The suffix is not compared with the type being scanned, so any
    // well-formed name in the directory is listed under that type.
    if (CheckFileNameFormat(pazName, static_cast<uint32_t>(std::strlen(pazName))) == 1) {
        return 1;
    }
    ROVA_DETAIL_AT("Selector", "dir->d_name:%s\n", pazName);
    return 0;
}

constexpr RovaPathTexts kScanDirTexts = {"RovaScanDir", "snprintf_s stTmpDir.dirBuf fail, ret:%d\n", nullptr, false};

// Lists the type at position u32Pos of the scan into the list.  A directory
// that cannot be listed is no failure: its slot says "not scanned".
int32_t RovaScanDir(uint32_t u32Pos, uint32_t enDir) {
    // The type numbers come straight from the caller's array, whose elements nothing has tested
    // before this point, and enDir indexes the name table next.
    if (enDir >= kDirCount) {
        ROVA_ERR("ROVA enDir:%d out of Range\n", enDir);
        return ZU_ROVA_ERR_FAILED;
    }
    // Unlike a directory that cannot be listed, a type without a directory name ends the whole
    // scan with an error.
    if (g_azDirNames[enDir][0] == '\0') {
        return ZU_ROVA_ERR_FAILED;
    }
    char azDirBuf[kPathBuf] = {};
    if (ROVA_WRITE_TYPE_DIR(kScanDirTexts, kPathBuf, azDirBuf, enDir, "/") != ZU_SUCCESS) {
        return ZU_ROVA_ERR_FAILED;
    }
    struct dirent **ppstNames = nullptr;
    // No compare function is passed: the directories' entries are mixed in one list, so RovaScan
    // sorts them all once at the end.
    int n = g_rovaPlat.scandir(azDirBuf, &ppstNames, Selector, nullptr);
    if (n < 0) {
        ROVA_ERR_AT("RovaScanDir", "scandir %s return:%d\n", azDirBuf, n);
        if (ppstNames != nullptr) {
            ROVA_ERR_AT("RovaScanDir", "scandir free dirNameList\n");
            g_rovaPlat.free(ppstNames);
        }
        // ROVA_DIR_COUNT matches no real type in RovaWasScanned, so RovaAddFile does not accept
        // files of this type on the strength of this slot. The scan itself goes on with the next
        // directory.
        g_rovaScanFileList.aenScanDirs[u32Pos] = ROVA_DIR_COUNT;
        return ZU_SUCCESS;
    }
    // Nothing to list, yet the type counts as scanned, so files can be added to it later.
    if (ppstNames == nullptr) {
        g_rovaScanFileList.aenScanDirs[u32Pos] = enDir;
        return ZU_SUCCESS;
    }
    auto u32Names = static_cast<uint32_t>(n);
    // Must come before the append position is worked out, because growing may replace the array.
    int32_t s32Grow = ROVA_ExpandFileList(u32Names);
    if (s32Grow != ZU_SUCCESS) {
        ROVA_ERR_AT("RovaScanDir", "ROVA_ExpandFileList fail, ret:%x\n", static_cast<unsigned>(s32Grow));
        // The records have not passed to the list yet, so they are released here one by one,
        // followed by scandir's array. Entries of earlier directories stay in the list.
        for (uint32_t k = 0; k < u32Names; ++k) {
            g_rovaPlat.free(ppstNames[k]);
        }
        g_rovaPlat.free(ppstNames);
        return s32Grow;
    }
    // The records pass to the list as they are; only the array is freed.
    RovaDirentEntry *pstAt = g_rovaScanFileList.pstDirentList + g_rovaScanFileList.u32DirentlistCount;
    for (uint32_t k = 0; k < u32Names; ++k) {
        pstAt[k].pstDirent = ppstNames[k];
        pstAt[k].enDir = enDir;
    }
    // Raised only after the new entries are filled in, as every loop over the list trusts the
    // entries below the count. With no names found it adds 0.
    g_rovaScanFileList.u32DirentlistCount += u32Names;
    g_rovaPlat.free(ppstNames);
    g_rovaScanFileList.aenScanDirs[u32Pos] = enDir;
    return ZU_SUCCESS;
}

// Drops the old list, appends the entries of each directory in turn and sorts the result once. A
// failure does not bring the old list back: what remains are the entries gathered before it, and
// *pu32FileAmount is not written.
int32_t RovaScan(const uint32_t *enDirs, uint32_t u32DirCount, uint32_t *pu32FileAmount) {
    // Tested before anything is released, so a call with a bad count leaves the present list
    // intact.
    if (u32DirCount == 0 || u32DirCount > kDirCount) {
        return ZU_ROVA_ERR_FAILED;
    }
    // RovaScanDir appends behind the current count, so without this the old entries would stay in
    // the list next to the new ones.
    if (g_rovaScanFileList.pstDirentList != nullptr) {
        RovaFreeScanNameList();
    }
    for (uint32_t i = 0; i < u32DirCount; ++i) {
        int32_t s32Ret = RovaScanDir(i, enDirs[i]);
        if (s32Ret != ZU_SUCCESS) {
            // The entries kept from the directories before this one stay
            // usable: later searches rely on the newest-first order.
            RovaSortList();
            return s32Ret;
        }
    }
    // Set only when every directory went through, since it tells RovaWasScanned how many slots to
    // read.
    g_rovaScanFileList.u32ScanDirCount = u32DirCount;
    *pu32FileAmount = g_rovaScanFileList.u32DirentlistCount;
    RovaSortList();
    // Last step, once the list is complete and in order; a scan that fails leaves the status
    // unchanged.
    g_rovaStatus.store(ROVA_STATUS_SCANED);
    return ZU_SUCCESS;
}

// ---------------------------------------------------------------------------
// Adding a file
// ---------------------------------------------------------------------------

int32_t AddToList(RovaDirentEntry stEntry) {
    // Insertion index: after every name that collates higher or equal, before
    // every lower one (so among equal names the newest insertion comes last).
    int32_t s32Lo = 0;
    // Signed, because the upper bound is -1 for an empty list; the loop is then skipped and the
    // entry goes to index 0.
    int32_t s32Hi = static_cast<int32_t>(g_rovaScanFileList.u32DirentlistCount) - 1;
    // With days 09, 07, 05 in the list and a new 08, the middle is first 07 (index 1), so the
    // upper bound becomes 0; then 09 (index 0), so the lower bound becomes 1. The search ends
    // there and 08 goes between 09 and 07.
    while (s32Lo <= s32Hi) {
        int32_t s32Mid = (s32Lo + s32Hi) / 2;
        if (RovaCollate(&stEntry.pstDirent, &g_rovaScanFileList.pstDirentList[s32Mid].pstDirent) > 0) {
            s32Hi = s32Mid - 1;
        } else {
            s32Lo = s32Mid + 1;
        }
    }
    auto u32Index = static_cast<uint32_t>(s32Lo);
    // Equal names stand directly before the insertion index; report the first
    // of them that has the same type.
    int32_t s32Exist = -1;
    // Files of different types may share a name, as each type has its own directory, so only the
    // same name with the same type is a duplicate. The walk does not stop at a match: if entries 3
    // and 4 both match, s32Exist ends as 3.
    for (uint32_t j = u32Index; j > 0; --j) {
        const RovaDirentEntry &stPrev = g_rovaScanFileList.pstDirentList[j - 1];
        if (RovaCollate(&stEntry.pstDirent, &stPrev.pstDirent) != 0) {
            break;
        }
        if (stPrev.enDir == stEntry.enDir) {
            s32Exist = static_cast<int32_t>(j - 1);
        }
    }
    if (s32Exist >= 0) {
        ROVA_ERR_AT("AddToList", "%s is exit at %d \n", stEntry.pstDirent->d_name, s32Exist);
        // The function owns the record it is given, so a refused one is released here and the
        // caller must not touch it again. The message above reads the name and has to come first.
        g_rovaPlat.free(stEntry.pstDirent);
        return ZU_ROVA_ERR_FILE_EXIST;
    }
    RovaDirentEntry *pstAt = g_rovaScanFileList.pstDirentList + u32Index;
    // With 5 entries and index 2, entries 2 to 4 move to 3 to 5. When the index equals the count
    // nothing moves and the entry is put at the end.
    size_t uMove = (g_rovaScanFileList.u32DirentlistCount - u32Index) * sizeof(RovaDirentEntry);
    // ROVA_Addfile made room for one more entry, so the move stays inside.
    (void)memmove_s(pstAt + 1, uMove, pstAt, uMove);
    *pstAt = stEntry;
    ++g_rovaScanFileList.u32DirentlistCount;
    // A walk over the whole list on each insertion, which is present only in builds without
    // NDEBUG.
    assert(RovaListIsSorted());
    return ZU_SUCCESS;
}

// The longest name a new record takes: one short of what d_name holds, a
// bound that the names the module forms (at most 28 characters) never reach.
constexpr int kRecordNameMax = 254;

// Makes room first, so a full list is refused before a record is allocated and AddToList never has
// to grow the array.
int32_t ROVA_Addfile(const char *pazName, uint32_t enDir) {
    int32_t s32Ret = ROVA_ExpandFileList(1);
    if (s32Ret != ZU_SUCCESS) {
        ROVA_ERR_AT("ROVA_Addfile", "ROVA_ExpandFileList 1 fail ret:%d\n", s32Ret);
        return s32Ret;
    }
    // A full-size record, from the heap that scandir's records come from, so
    // that every record is released the same way.
    auto *pstDirent = static_cast<struct dirent *>(g_rovaPlat.malloc(sizeof(struct dirent)));
    if (pstDirent == nullptr) {
        ROVA_ERR_AT("ROVA_Addfile", "malloc dirent fail\n");
        return ZU_ROVA_ERR_NO_MEM;
    }
    // Only d_name is filled in below; the other fields of the record stay 0.
    if (memset_s(pstDirent, sizeof(*pstDirent), 0, sizeof(*pstDirent)) != 0) {
        g_rovaPlat.free(pstDirent);
        return ZU_ROVA_ERR_SYSTEM;
    }
    int n = snprintf_s(pstDirent->d_name, sizeof(pstDirent->d_name), sizeof(pstDirent->d_name) - 1, "%s", pazName);
    // Rejects a negative result, which snprintf_s gives for an error or a name that does not fit,
    // and 0, which means an empty name.
    if (n < 1 || n > kRecordNameMax) {
        g_rovaPlat.free(pstDirent);
        ROVA_ERR_AT("ROVA_Addfile", "snprintf_s pazFilePath fail, ret:%d\n", n);
        return ZU_ROVA_ERR_FAILED;
    }
    // From here the record belongs to AddToList, which either stores it or frees it.
    return AddToList(RovaDirentEntry{pstDirent, enDir});
}

// Looks through the slots of the last scan; with a slot count of 0 no type counts as scanned.
bool RovaWasScanned(uint32_t enDir) {
    for (uint32_t i = 0; i < g_rovaScanFileList.u32ScanDirCount; ++i) {
        if (g_rovaScanFileList.aenScanDirs[i] == enDir) {
            return true;
        }
    }
    return false;
}

constexpr RovaPathTexts kEntryNameTexts = {"ZU_ROVA_AddFile", "snprintf_s pazFilePath fail, ret:%x\n",
                                           "snprintf_s u32Length:%d is not length enough, ret:%d\n", true};

// Adds an entry for a path of the form root/dir/name, after checking its form, its type and that
// the type was scanned. Whether the file exists on disk is not tested.
int32_t RovaAddFile(const char *pazSrcFilePath, uint32_t enDir) {
    RovaPathInfo stInfo;
    int32_t s32Ret = ROVA_CheckFilePath(pazSrcFilePath, &stInfo);
    if (s32Ret != ZU_SUCCESS) {
        ROVA_ERR_AT("ZU_ROVA_AddFile", "ROVA_CheckFilePath error ret:%x\n", static_cast<unsigned>(s32Ret));
        return s32Ret;
    }
    // The parsed type is a valid one, so an enDir out of range also fails here, before it is used
    // as a table index.
    if (stInfo.enDir != enDir) {
        ROVA_ERR_AT("ZU_ROVA_AddFile", "pazSrcFilePath:%s enDir:%d is not match\n", pazSrcFilePath, enDir);
        return ZU_ROVA_ERR_FAILED;
    }
    // The list covers only the types of the last scan. After a scan of types 0 and 2, a file of
    // type 1 is refused instead of standing there as the only known file of its directory.
    if (!RovaWasScanned(enDir)) {
        ROVA_ERR_AT("ZU_ROVA_AddFile", "enDir:%d is not scan\n", enDir);
        return ZU_ROVA_ERR_FAILED;
    }
    // The suffix comes from the type, not from the path's own file name.
    char azName[kPathBuf] = {};
    // The dot comes from the format, not from the tables: base name 2024_01_02_030405_00, suffix
    // "_s" and extension "TS" give 2024_01_02_030405_00_s.TS.
    if (ROVA_WRITE_PATH(kEntryNameTexts, azName, kPathBuf, "%s%s.%s", stInfo.azBaseName, g_azFileSuffix[enDir],
                        g_azFileExt[stInfo.fileType]) != ZU_SUCCESS) {
        return ZU_ROVA_ERR_FAILED;
    }
    s32Ret = ROVA_Addfile(azName, enDir);
    if (s32Ret != ZU_SUCCESS) {
        ROVA_ERR_AT("ZU_ROVA_AddFile", "ROVA_Addfile fail, ret:%x\n", static_cast<unsigned>(s32Ret));
        return s32Ret;
    }
    return ZU_SUCCESS;
}

// ---------------------------------------------------------------------------
// Queries and removal
// ---------------------------------------------------------------------------

constexpr RovaPathTexts kByIndexTexts = {"ZU_ROVA_GetFileByIndex", "snprintf_s pazFileName fail, ret:%d\n",
                                         "snprintf_s u32Length:%d is not length enough, ret:%d\n", false};

// Index 0 is the newest file. The entry keeps only name and type, so the path is put together from
// the root and directory name in force now. *penDir is written only on success.
int32_t RovaGetFileByIndex(uint32_t u32Index, char *pazFileName, uint32_t u32Length, uint32_t *penDir) {
    // Also refuses every index on an empty list, whose array pointer may be null.
    if (u32Index >= g_rovaScanFileList.u32DirentlistCount) {
        return ZU_ROVA_ERR_FAILED;
    }
    const RovaDirentEntry &stEntry = g_rovaScanFileList.pstDirentList[u32Index];
    if (ROVA_WRITE_PATH(kByIndexTexts, pazFileName, u32Length, "%s/%s/%s", g_azRootDir, g_azDirNames[stEntry.enDir],
                        stEntry.pstDirent->d_name) != ZU_SUCCESS) {
        return ZU_ROVA_ERR_FAILED;
    }
    *penDir = stEntry.enDir;
    return ZU_SUCCESS;
}

// Takes the entry out of the list and leaves the file on disk alone. Later entries move down by
// one, so an index obtained before the call may now mean another file: after removing index 3, the
// former index 4 is found at 3.
int32_t RovaDelFileByIndex(uint32_t u32Index, uint32_t *pu32FileAmount) {
    if (u32Index >= g_rovaScanFileList.u32DirentlistCount) {
        return ZU_ROVA_ERR_FAILED;
    }
    // Move first, release after: a move that failed leaves the entry whole
    // and the list exactly as it was.
    struct dirent *pstGone = g_rovaScanFileList.pstDirentList[u32Index].pstDirent;
    // With 5 entries and index 1 this is 3: entries 2 to 4 move to 1 to 3, and the target has room
    // for 4. For the last entry it is 0 and nothing needs to move.
    uint32_t u32After = g_rovaScanFileList.u32DirentlistCount - u32Index - 1;
    if (memmove_s(&g_rovaScanFileList.pstDirentList[u32Index], (u32After + 1) * sizeof(RovaDirentEntry),
                  &g_rovaScanFileList.pstDirentList[u32Index + 1], u32After * sizeof(RovaDirentEntry)) != 0) {
        return ZU_ROVA_ERR_FAILED;
    }
    g_rovaPlat.free(pstGone);
    // The slot just past the new count still holds its old pointer. That does no harm as long as
    // all loops stop at the count; reading further would reach a record that is listed elsewhere
    // or already freed.
    --g_rovaScanFileList.u32DirentlistCount;
    *pu32FileAmount = g_rovaScanFileList.u32DirentlistCount;
    return ZU_SUCCESS;
}

int32_t RovaGetOldestFileIndex(const uint32_t *enDirs, uint32_t u32DirCount, uint32_t *pu32Index) {
    if (u32DirCount == 0 || u32DirCount > kDirCount) {
        ROVA_ERR_AT("ZU_ROVA_GetOldestFileIndex", "u32DirCount is illegal, ret:%x\n", ZU_ROVA_ERR_FAILED);
        return ZU_ROVA_ERR_FAILED;
    }
    // All types are checked before the search, so one bad value fails the call even if another
    // type would have been found.
    for (uint32_t k = 0; k < u32DirCount; ++k) {
        if (enDirs[k] >= kDirCount) {
            ROVA_ERR_AT("ZU_ROVA_GetOldestFileIndex", "enDirs[%d] is illegal, ret:%x\n", k, ZU_ROVA_ERR_FAILED);
            return ZU_ROVA_ERR_FAILED;
        }
    }
    ROVA_DETAIL_AT("ZU_ROVA_GetOldestFileIndex", "u32DirCount:%d u32DirentlistCount:%d\n", u32DirCount,
                   g_rovaScanFileList.u32DirentlistCount);
    // The list is newest first, so the first match from the end is the oldest file. The order of
    // enDirs plays no part: with entry types 2, 1, 1, 0 and the wanted types {2, 1}, entry 3 is
    // passed over and index 2 is the result.
    for (uint32_t i = g_rovaScanFileList.u32DirentlistCount; i > 0; --i) {
        uint32_t enDir = g_rovaScanFileList.pstDirentList[i - 1].enDir;
        ROVA_DETAIL_AT("ZU_ROVA_GetOldestFileIndex", "i:%d g_rovaScanFileList.pstDirentList[i].enDir:%d \n", i - 1,
                       enDir);
        for (uint32_t k = 0; k < u32DirCount; ++k) {
            if (enDirs[k] == enDir) {
                *pu32Index = i - 1;
                return ZU_SUCCESS;
            }
        }
    }
    // Reached for an empty list too; *pu32Index is left unwritten.
    ROVA_ERR_AT("ZU_ROVA_GetOldestFileIndex", "can't find file index:%d\n", -1);
    return ZU_ROVA_ERR_FAILED;
}

constexpr RovaPathTexts kOldestPathTexts = {
    "FindFilePath", "GetOldestFilePath snprintf_s pazFilePath fail, ret:%d\n",
    "GetOldestFilePath snprintf_s u32Length:%d is not length enough, ret:%d\n", false};

// Joins pazTmpDir and the name with nothing between them, so the prefix has to end in '/', as the
// one from RovaGetOldestFilePath does.
int32_t FindFilePath(uint32_t enDir, const char *pazTmpDir, char *pazFilePath, uint32_t u32Length) {
    ROVA_DETAIL_AT("FindFilePath", "enDir:%d u32DirentlistCount:%d\n", enDir, g_rovaScanFileList.u32DirentlistCount);
    for (uint32_t i = g_rovaScanFileList.u32DirentlistCount; i > 0; --i) {
        const RovaDirentEntry &stEntry = g_rovaScanFileList.pstDirentList[i - 1];
        ROVA_DETAIL_AT("FindFilePath", "i:%d g_rovaScanFileList.pstDirentList[i].enDir:%d \n", i - 1, stEntry.enDir);
        if (stEntry.enDir != enDir) {
            continue;
        }
        // Only the oldest entry of the type is tried: if its path cannot be written, the call
        // fails and does not go on to a newer file.
        return ROVA_WRITE_PATH(kOldestPathTexts, pazFilePath, u32Length, "%s%s", pazTmpDir, stEntry.pstDirent->d_name);
    }
    ROVA_ERR_AT("FindFilePath", "can't find enDir:%d file index:%d\n", enDir, -1);
    return ZU_ROVA_ERR_FAILED;
}

constexpr RovaPathTexts kOldestPrefixTexts = {
    "ZU_ROVA_GetOldestFilePath", "GetOldestFilePath snprintf_s stTmpDir.azTmpDir fail, ret:%d\n",
    "GetOldestFilePath snprintf_s u32Length:%d is not length enough, ret:%d\n", false};

int32_t RovaGetOldestFilePath(uint32_t enDir, char *pazFilePath, uint32_t u32Length) {
    // enDir is used as an index without a test here; the Dir check in ZU_ROVA_GetOldestFilePath
    // has to come first.
    if (g_azDirNames[enDir][0] == '\0') {
        ROVA_ERR_AT("ZU_ROVA_GetOldestFilePath", "g_azDirNames[%d] undefined\n", enDir);
        return ZU_ROVA_ERR_DIR_UNDEFINED;
    }
    // A prefix that does not fit in 255 characters fails whatever the
    // caller's buffer; the short text shows the caller's size all the same.
    char azTmpDir[kPathBuf] = {};
    if (ROVA_WRITE_TYPE_DIR(kOldestPrefixTexts, u32Length, azTmpDir, enDir, "/") != ZU_SUCCESS) {
        return ZU_ROVA_ERR_FAILED;
    }
    return FindFilePath(enDir, azTmpDir, pazFilePath, u32Length);
}

}  // namespace
}  // namespace rova

using rova::RovaCall;
using rova::RovaChecks;
using rova::RovaNeed;

// Asks only for kCreated, while the other list calls ask for kScanned, so a scan has to come
// before them and may be repeated. enDirs must hold u32DirCount elements; only the pointer is
// tested here.
extern "C" int32_t ZU_ROVA_Scan(const uint32_t *enDirs, uint32_t u32DirCount, uint32_t *pu32FileAmount) {
    return RovaCall(RovaChecks().Null({enDirs, pu32FileAmount}).Status(RovaNeed::kCreated),
                    [&] { return rova::RovaScan(enDirs, u32DirCount, pu32FileAmount); });
}

extern "C" int32_t ZU_ROVA_AddFile(const char *pazSrcFilePath, uint32_t enDir) {
    // enDir has no Dir check here because RovaAddFile compares it with the type found in the path.
    return RovaCall(RovaChecks().Null({pazSrcFilePath}).Status(RovaNeed::kScanned),
                    [&] { return rova::RovaAddFile(pazSrcFilePath, enDir); });
}

extern "C" int32_t ZU_ROVA_GetFileAmount(uint32_t *pu32FileAmount) {
    return RovaCall(RovaChecks().Null({pu32FileAmount}).Status(RovaNeed::kScanned), [&] {
        *pu32FileAmount = rova::g_rovaScanFileList.u32DirentlistCount;
        return ZU_SUCCESS;
    });
}

extern "C" int32_t ZU_ROVA_GetFileByIndex(uint32_t u32Index, char *pazFileName, uint32_t u32Length,
                                          uint32_t *penDir) {
    // The index is left to the body, since its limit is the current number of entries.
    return RovaCall(RovaChecks().Null({pazFileName, penDir}).Status(RovaNeed::kScanned).Length(u32Length),
                    [&] { return rova::RovaGetFileByIndex(u32Index, pazFileName, u32Length, penDir); });
}

extern "C" int32_t ZU_ROVA_DelFileByIndex(uint32_t u32Index, uint32_t *pu32FileAmount) {
    return RovaCall(RovaChecks().Null({pu32FileAmount}).Status(RovaNeed::kScanned),
                    [&] { return rova::RovaDelFileByIndex(u32Index, pu32FileAmount); });
}

extern "C" int32_t ZU_ROVA_GetOldestFileIndex(const uint32_t *enDirs, uint32_t u32DirCount, uint32_t *pu32Index) {
    // The values in enDirs are tested one by one in the body; the checks here see only the
    // pointer.
    return RovaCall(RovaChecks().Null({enDirs, pu32Index}).Status(RovaNeed::kScanned),
                    [&] { return rova::RovaGetOldestFileIndex(enDirs, u32DirCount, pu32Index); });
}

extern "C" int32_t ZU_ROVA_GetOldestFilePath(uint32_t enDir, char *pazFilePath, uint32_t u32Length) {
    return RovaCall(RovaChecks().Null({pazFilePath}).Dir(enDir).Status(RovaNeed::kScanned).Length(u32Length),
                    [&] { return rova::RovaGetOldestFilePath(enDir, pazFilePath, u32Length); });
}
