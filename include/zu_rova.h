/**
 * @file zu_rova.h
 * @brief Recording-file manager of a camera recorder (dashcam style).
 *
 * The library owns one root directory on the storage card and one typed
 * sub-directory per recording type beneath it.  It tells the recorder where
 * each new file goes, lists the files that exist (newest first), names the
 * oldest one for loop recording and derives the paths of a recording's
 * counterparts.  It creates directories and lists them; it never opens,
 * writes, renames or deletes a recording.
 *
 * Directory layout (default names, replaceable at ZU_ROVA_Init):
 * @verbatim
     <root>/EMR      <root>/EMR_s      <root>/EMR_b      <root>/EMR_b_s
     <root>/Movie    <root>/Movie_s    <root>/Movie_b    <root>/Movie_b_s
     <root>/Park     <root>/Park_s     <root>/Park_b     <root>/Park_b_s
     <root>/Photo    <root>/Photo_b
   @endverbatim
 *
 * File names:  `YYYY_MM_DD_hhmmss_NN<suffix>.<EXT>`
 *   - the local time rounded to the nearest second and NN, the number of the
 *     name within that second (00 to 99, shared by all types and kinds);
 *   - `<suffix>` is the type's: "" for EMR, Movie, Park, Photo; "_s", "_b" or
 *     "_b_s" for the variants named after it;
 *   - `<EXT>` is "MP4", "JPG" or "TS", upper case.
 *   Names are 23 to 28 characters; the first digit of the year is 1 to 9.
 *
 * Module status: UNINIT at load -> CREATED by ZU_ROVA_Init -> SCANED by
 * ZU_ROVA_Scan -> DESTROYED by ZU_ROVA_DeInit -> ZU_ROVA_Init again.
 *   - path operations need CREATED or SCANED;
 *   - list operations need SCANED.
 *
 * Conventions of every operation:
 *   - returns ZU_SUCCESS (0) or one of the ZU_ROVA_ERR_ codes below;
 *   - the caller owns every buffer it passes; the library keeps no pointer
 *     to one after the call and allocates nothing on the caller's behalf;
 *   - out-parameters are written only on success; a path buffer is written
 *     only by the final formatting step (after a failure of that step it
 *     holds whatever the bounded write left, which is zero-terminated);
 *   - buffer lengths are sizes in bytes, terminating zero included;
 *   - types (RovaDirType) and kinds (RovaFileType) travel as uint32_t, and
 *     every range test is unsigned;
 *   - failures are reported through the log (ZU_ROVA_LOG_Printf, level 3,
 *     tag "ROVA"); failed system calls also go to perror (standard error);
 *   - all operations are thread-safe: one module mutex serialises them.
 *     The log hook may run while that mutex is held, so it must not call a
 *     ZU_ROVA_ operation other than the three log calls.
 */
#ifndef ZU_ROVA_H
#define ZU_ROVA_H

#include <stdarg.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
/** Marks the exported functions: the library is built with hidden visibility. */
#define ZU_ROVA_API __attribute__((visibility("default")))
/** Lets the compiler check a printf-style call: format is argument fmt, values from args on. */
#define ZU_ROVA_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZU_ROVA_API
#define ZU_ROVA_PRINTF_FORMAT(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Directory types, in catalogue order. ROVA_DIR_COUNT also means "no type". */
typedef enum RovaDirType {
    ROVA_DIR_EMR = 0,   /**< "EMR",       suffix ""     */
    ROVA_DIR_EMR_S,     /**< "EMR_s",     suffix "_s"   */
    ROVA_DIR_MOVIE,     /**< "Movie",     suffix ""     */
    ROVA_DIR_MOVIE_S,   /**< "Movie_s",   suffix "_s"   */
    ROVA_DIR_PARK,      /**< "Park",      suffix ""     */
    ROVA_DIR_PARK_S,    /**< "Park_s",    suffix "_s"   */
    ROVA_DIR_EMR_B,     /**< "EMR_b",     suffix "_b"   */
    ROVA_DIR_EMR_B_S,   /**< "EMR_b_s",   suffix "_b_s" */
    ROVA_DIR_MOVIE_B,   /**< "Movie_b",   suffix "_b"   */
    ROVA_DIR_MOVIE_B_S, /**< "Movie_b_s", suffix "_b_s" */
    ROVA_DIR_PARK_B,    /**< "Park_b",    suffix "_b"   */
    ROVA_DIR_PARK_B_S,  /**< "Park_b_s",  suffix "_b_s" */
    ROVA_DIR_PHOTO,     /**< "Photo",     suffix ""     */
    ROVA_DIR_PHOTO_B,   /**< "Photo_b",   suffix "_b"   */
    ROVA_DIR_COUNT      /**< number of types; also "no type" */
} RovaDirType;

/** File kinds and their extensions. ROVA_FILE_COUNT also means "no kind". */
typedef enum RovaFileType {
    ROVA_FILE_MP4 = 0, /**< "MP4" */
    ROVA_FILE_JPG,     /**< "JPG" */
    ROVA_FILE_TS,      /**< "TS"  */
    ROVA_FILE_COUNT    /**< number of kinds; also "no kind" */
} RovaFileType;

/** @name Return codes
 * Every operation returns one of these (ZU_ROVA_Init also -1).
 * @{ */
#define ZU_SUCCESS                 0      /**< done */
#define ZU_ROVA_ERR_FAILED         0x2A01 /**< argument out of range, buffer too short, nothing found, list full */
#define ZU_ROVA_ERR_NULL_PTR       0x2A02 /**< a required pointer is null */
#define ZU_ROVA_ERR_NO_MEM         0x2A03 /**< the record of an added file cannot be allocated */
#define ZU_ROVA_ERR_INVALID_PATH   0x2A04 /**< root breaks the root rules; path refused; no event counterpart */
#define ZU_ROVA_ERR_SAME_DIR       0x2A05 /**< related path asked for the file's own type */
#define ZU_ROVA_ERR_STATUS         0x2A06 /**< not allowed in the current module status */
#define ZU_ROVA_ERR_DIR_UNDEFINED  0x2A08 /**< the requested type has an empty directory name */
#define ZU_ROVA_ERR_SYSTEM         0x2A09 /**< a platform call failed (stat, clock, allocation of list storage) */
#define ZU_ROVA_ERR_FILE_EXIST     0x2A0A /**< the same name with the same type is already listed */
#define ZU_ROVA_ERR_NOT_DIR        0x2A0B /**< a path needed as a directory exists as something else */
/** @} */

/** Most entries the file list holds. */
#define ZU_ROVA_SCAN_FILE_AMOUNT_MAX 10240

/**
 * Log output hook: receives a printf format and its arguments, exactly like
 * vprintf (which may be installed as it is).  The return value is ignored.
 */
typedef int (*ZU_ROVA_LOG_OUTPUT_FUNC)(const char *pazFormat, va_list args);

/* ------------------------------------------------------------------------
 * Module
 * ------------------------------------------------------------------------ */

/**
 * ZU_ROVA_Init - give the module its root and create the directory tree.
 *
 * @param azRootDir      required. 1 to 255 bytes, starting with '/', made only of
 *                       ASCII letters, digits, '/', '.' and '_'.  Stored byte for
 *                       byte (repeated and trailing '/' stay).  Every level of it
 *                       is created (mode 0760 less the umask); existing
 *                       directories, or links to them, are used as they are.
 * @param pazDirNamesTmp NULL to keep the names in force (the defaults after load
 *                       and after ZU_ROVA_DeInit), or 14 slots of 64 bytes, slot k
 *                       holding the directory name of type k (at most 63 bytes
 *                       and a zero within the slot).  An empty slot leaves that
 *                       type undefined: no directory is made for it.  Read only;
 *                       nothing is kept of the caller's array.
 *
 * Allowed in UNINIT and DESTROYED; moves to CREATED on success.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_INVALID_PATH (root
 * rules); ZU_ROVA_ERR_STATUS (already initialised); -1 (a level of the root
 * could not be created, the result of mkdir passed on); ZU_ROVA_ERR_SYSTEM
 * (stat of an existing path failed); ZU_ROVA_ERR_NOT_DIR (a needed path is
 * not a directory); ZU_ROVA_ERR_FAILED (a name does not fit, or a type
 * directory cannot be created or does not fit in 255 characters).  A failure
 * while creating the type directories restores the default names and
 * forgets the root.  Directories already made stay on disk.
 */
ZU_ROVA_API int32_t ZU_ROVA_Init(const char *azRootDir, const char (*pazDirNamesTmp)[64]);

/**
 * ZU_ROVA_DeInit - release the file list, restore the default directory
 * names, forget the root.  Nothing on disk is touched.
 *
 * Allowed in CREATED and SCANED; always ends in DESTROYED.
 * @return ZU_SUCCESS or ZU_ROVA_ERR_STATUS.
 */
ZU_ROVA_API int32_t ZU_ROVA_DeInit(void);

/**
 * ZU_ROVA_GetDirNames - copy the directory names in force.
 *
 * @param pazDirNames  caller array of at least u32DirAmount slots of 64 bytes;
 *                     slot k receives the zero-terminated name of type k (empty
 *                     for an undefined type).  Bytes behind the zero are not
 *                     written.
 * @param u32DirAmount how many names to copy, 1 to 14, in catalogue order.
 *
 * Allowed in CREATED and SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_STATUS;
 * ZU_ROVA_ERR_FAILED (amount out of range, or a copy failed).
 */
ZU_ROVA_API int32_t ZU_ROVA_GetDirNames(char (*pazDirNames)[64], uint32_t u32DirAmount);

/* ------------------------------------------------------------------------
 * File naming
 * ------------------------------------------------------------------------ */

/**
 * ZU_ROVA_CreateFilePath - path of the next new file of a type and kind.
 *
 * The path is `<root>/<dir>/YYYY_MM_DD_hhmmss_NN<suffix>.<EXT>`.
 *
 * @param enFileType  the kind (RovaFileType), selects the extension.
 * @param enDir       the type (RovaDirType), selects directory and suffix.
 * @param pazFilePath caller buffer receiving the zero-terminated path.
 * @param u32Length   its size in bytes.
 *
 * The time is the local wall-clock time rounded to the nearest second; NN
 * counts the names made within that second, for all types and kinds
 * together, so at most 100 names are made per second.  Nothing is created
 * on disk and the list is not touched: write the file, then ZU_ROVA_AddFile.
 * A number granted to a call whose path then does not fit is used up.
 * The library does not look at the disk: after the clock is set back, or in
 * a repeated hour of local time, a name can repeat, so create files with
 * O_CREAT|O_EXCL and ask again on EEXIST.
 *
 * Allowed in CREATED and SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_FAILED (type or kind
 * out of range, u32Length 0, path does not fit, 101st name of a second, a
 * year of five digits); ZU_ROVA_ERR_STATUS; ZU_ROVA_ERR_DIR_UNDEFINED;
 * ZU_ROVA_ERR_SYSTEM (clock or time conversion failed).
 */
ZU_ROVA_API int32_t ZU_ROVA_CreateFilePath(uint32_t enFileType, uint32_t enDir, char *pazFilePath,
                                           uint32_t u32Length);

/**
 * ZU_ROVA_GetRelatedFilePath - path of a file's counterpart in another type:
 * the same base name (time stamp and number) with the target type's
 * directory and suffix and the source's extension.
 *
 * @param pazSrcFilePath zero-terminated path under the root, as made by this
 *                       library; read only; need not exist.
 * @param enDir          the target type.
 * @param pazFilePath    caller buffer receiving the path.
 * @param u32Length      its size in bytes.
 *
 * Allowed in CREATED and SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_FAILED (type out of
 * range, u32Length 0, result does not fit); ZU_ROVA_ERR_STATUS;
 * ZU_ROVA_ERR_INVALID_PATH (source refused); ZU_ROVA_ERR_SAME_DIR (target is
 * the source's own type); ZU_ROVA_ERR_DIR_UNDEFINED (target has no name).
 */
ZU_ROVA_API int32_t ZU_ROVA_GetRelatedFilePath(const char *pazSrcFilePath, uint32_t enDir,
                                               char *pazFilePath, uint32_t u32Length);

/**
 * ZU_ROVA_GetEmrFilePath - path of the event copy of a movie clip:
 * Movie -> EMR, Movie_s -> EMR_s, Movie_b -> EMR_b, Movie_b_s -> EMR_b_s,
 * kinds MP4 and TS only.
 *
 * @param pazSrcFilePath zero-terminated path under the root, as made by this
 *                       library; read only; need not exist.
 * @param pazFilePath    caller buffer receiving the path.
 * @param u32Length      its size in bytes.
 *
 * The arguments are those of ZU_ROVA_GetRelatedFilePath.  An empty name of
 * the event type gives `<root>//<base>.<EXT>`.
 *
 * Allowed in CREATED and SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_FAILED (u32Length 0,
 * result does not fit); ZU_ROVA_ERR_STATUS; ZU_ROVA_ERR_INVALID_PATH (source
 * refused, or no event counterpart: not a movie type, or a JPG).
 */
ZU_ROVA_API int32_t ZU_ROVA_GetEmrFilePath(const char *pazSrcFilePath, char *pazFilePath,
                                           uint32_t u32Length);

/**
 * ZU_ROVA_GetFileDirType - the type of a file path.
 *
 * @param pazSrcFilePath zero-terminated path `<root>/<dir>/<well-formed name>`.
 * @param penDir         receives the type (RovaDirType) on success.
 *
 * Allowed in CREATED and SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_STATUS;
 * ZU_ROVA_ERR_INVALID_PATH.
 */
ZU_ROVA_API int32_t ZU_ROVA_GetFileDirType(const char *pazSrcFilePath, uint32_t *penDir);

/* ------------------------------------------------------------------------
 * File list (index 0 is the newest file, the last index the oldest)
 * ------------------------------------------------------------------------ */

/**
 * ZU_ROVA_Scan - build the file list from type directories.
 *
 * @param enDirs         u32DirCount types to list, in order; read only.  A type
 *                       named twice is listed twice.
 * @param u32DirCount    1 to 14.
 * @param pu32FileAmount receives the number of entries on success.
 *
 * Replaces the previous list.  Only names of the file-name form are listed
 * (by name alone, whatever the entry is).  A directory that cannot be
 * listed is logged and does not count as scanned; that is no failure.
 * Allowed in CREATED and SCANED; moves to SCANED on success.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_STATUS;
 * ZU_ROVA_ERR_FAILED (count or a type out of range, a type without a name,
 * a path that does not fit, more than 10240 names); ZU_ROVA_ERR_SYSTEM (no
 * memory for the list).  A scan that stops keeps the entries of the
 * directories listed before the failing one, newest first, and does not
 * change the status.
 */
ZU_ROVA_API int32_t ZU_ROVA_Scan(const uint32_t *enDirs, uint32_t u32DirCount, uint32_t *pu32FileAmount);

/**
 * ZU_ROVA_AddFile - insert a finished file at its sorted place.
 *
 * @param pazSrcFilePath zero-terminated path `<root>/<dir>/<name>`; read only.  The
 *                       file itself is not looked at.
 * @param enDir          the type the file belongs to; must be the path's type and
 *                       must have been scanned by the last scan.
 *
 * The entry name is the base name with the type's own suffix.
 * Allowed in SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_STATUS;
 * ZU_ROVA_ERR_INVALID_PATH (path refused); ZU_ROVA_ERR_FAILED (type does not
 * match or was not scanned, list full at 10240 entries);
 * ZU_ROVA_ERR_SYSTEM (no memory for list storage); ZU_ROVA_ERR_NO_MEM (no
 * memory for the record); ZU_ROVA_ERR_FILE_EXIST (already listed).
 */
ZU_ROVA_API int32_t ZU_ROVA_AddFile(const char *pazSrcFilePath, uint32_t enDir);

/**
 * ZU_ROVA_GetFileAmount - number of entries in the list.
 *
 * @param pu32FileAmount receives the number of entries.
 *
 * Allowed in SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_STATUS.
 */
ZU_ROVA_API int32_t ZU_ROVA_GetFileAmount(uint32_t *pu32FileAmount);

/**
 * ZU_ROVA_GetFileByIndex - full path and type of the entry at an index.
 *
 * @param u32Index    0 (newest) to amount - 1 (oldest).
 * @param pazFileName caller buffer receiving `<root>/<dir>/<name>`.
 * @param u32Length   its size in bytes.
 * @param penDir      receives the entry's type.
 *
 * Allowed in SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_STATUS;
 * ZU_ROVA_ERR_FAILED (u32Length 0, index out of range, path does not fit).
 */
ZU_ROVA_API int32_t ZU_ROVA_GetFileByIndex(uint32_t u32Index, char *pazFileName, uint32_t u32Length,
                                           uint32_t *penDir);

/**
 * ZU_ROVA_DelFileByIndex - remove the entry at an index (after the
 * application has deleted the file itself).  Later entries move down one
 * index.  Nothing on disk changes.
 *
 * @param u32Index       0 (newest) to amount - 1 (oldest).
 * @param pu32FileAmount receives the number of entries after the removal.
 *
 * Allowed in SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_STATUS;
 * ZU_ROVA_ERR_FAILED (index out of range).
 */
ZU_ROVA_API int32_t ZU_ROVA_DelFileByIndex(uint32_t u32Index, uint32_t *pu32FileAmount);

/**
 * ZU_ROVA_GetOldestFileIndex - index of the oldest entry whose type is in a
 * set (the index ZU_ROVA_DelFileByIndex takes).
 *
 * @param enDirs      u32DirCount types (each below 14; repeats allowed); read
 *                    only.
 * @param u32DirCount 1 to 14.
 * @param pu32Index   receives the index on success.
 *
 * Allowed in SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_STATUS;
 * ZU_ROVA_ERR_FAILED (count or a type out of range, or no entry found).
 */
ZU_ROVA_API int32_t ZU_ROVA_GetOldestFileIndex(const uint32_t *enDirs, uint32_t u32DirCount,
                                               uint32_t *pu32Index);

/**
 * ZU_ROVA_GetOldestFilePath - full path of the oldest entry of one type.
 *
 * @param enDir       the type.
 * @param pazFilePath caller buffer receiving the path.
 * @param u32Length   its size in bytes.
 *
 * Allowed in SCANED.
 * @return ZU_SUCCESS; ZU_ROVA_ERR_NULL_PTR; ZU_ROVA_ERR_STATUS;
 * ZU_ROVA_ERR_FAILED (type out of range, u32Length 0, path does not fit, no
 * entry of the type); ZU_ROVA_ERR_DIR_UNDEFINED.
 */
ZU_ROVA_API int32_t ZU_ROVA_GetOldestFilePath(uint32_t enDir, char *pazFilePath, uint32_t u32Length);

/* ------------------------------------------------------------------------
 * Log (any status, no lock, never fails)
 * ------------------------------------------------------------------------ */

/**
 * ZU_ROVA_LOG_SetEnabledLevel - lowest level that is printed.
 *
 * @param u32Level the level: the library logs failures at level 3 (the
 *                 default) and detail lines at level 1; a value of 4 or more
 *                 silences it.
 *
 * @return ZU_SUCCESS, always.
 */
ZU_ROVA_API int32_t ZU_ROVA_LOG_SetEnabledLevel(uint32_t u32Level);

/**
 * ZU_ROVA_LOG_SetOutputFunc - install the output hook.
 *
 * @param pfnOutput the hook; NULL sends the log to standard output again.
 *
 * Each printed line reaches the hook as two calls: the format "[%s] " with
 * the tag, then the line's own format and arguments.  The hook may be
 * called from several threads at once and with the module mutex held.
 *
 * @return ZU_SUCCESS, always.
 */
ZU_ROVA_API int32_t ZU_ROVA_LOG_SetOutputFunc(ZU_ROVA_LOG_OUTPUT_FUNC pfnOutput);

/**
 * ZU_ROVA_LOG_Printf - print `"[<tag>] "` and then the formatted text, when
 * u32Level is at least the enabled level.  Adds no line break.  A null tag
 * or format prints nothing.
 *
 * @param pazTag    the tag, zero-terminated (the library's own is "ROVA").
 * @param u32Level  the level of the line.
 * @param pazFormat printf format of the text.
 * @param ...       its arguments.
 */
ZU_ROVA_API void ZU_ROVA_LOG_Printf(const char *pazTag, uint32_t u32Level, const char *pazFormat, ...)
    ZU_ROVA_PRINTF_FORMAT(3, 4);

#ifdef __cplusplus
}
#endif

#endif /* ZU_ROVA_H */
