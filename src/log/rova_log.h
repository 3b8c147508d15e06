// Internal logging helpers on top of ZU_ROVA_LOG_Printf.
#ifndef ROVA_LOG_H
#define ROVA_LOG_H

#include "zu_rova.h"

namespace rova {

inline constexpr const char *kRovaTag = "ROVA";
inline constexpr uint32_t kLogError = 3;   // failures
inline constexpr uint32_t kLogDetail = 1;  // per-step details, off by default

}  // namespace rova

// A message without a location line (argument checks, lock failures).
#define ROVA_LOG(level, ...) ZU_ROVA_LOG_Printf(rova::kRovaTag, (level), __VA_ARGS__)

// A location line "[step][line]:" followed by its message; the location line
// has no line break, so both land on one output line.  A helper that reports
// on behalf of its caller passes the caller's line.
#define ROVA_LOG_AT_LINE(level, step, line, ...)                                   \
    do {                                                                           \
        ZU_ROVA_LOG_Printf(rova::kRovaTag, (level), "[%s][%d]:", (step), (line)); \
        ZU_ROVA_LOG_Printf(rova::kRovaTag, (level), __VA_ARGS__);                  \
    } while (0)
#define ROVA_LOG_AT(level, step, ...) ROVA_LOG_AT_LINE(level, step, __LINE__, __VA_ARGS__)

#define ROVA_ERR(...) ROVA_LOG(rova::kLogError, __VA_ARGS__)
#define ROVA_ERR_AT(step, ...) ROVA_LOG_AT(rova::kLogError, step, __VA_ARGS__)
#define ROVA_ERR_AT_LINE(step, line, ...) ROVA_LOG_AT_LINE(rova::kLogError, step, line, __VA_ARGS__)
#define ROVA_DETAIL_AT(step, ...) ROVA_LOG_AT(rova::kLogDetail, step, __VA_ARGS__)

#endif  // ROVA_LOG_H
