// The module's leveled log: a level filter, the "[tag] " prefix and a
// replaceable output hook.  No lock, no buffer, no allocation: the level test
// comes first so that a dropped line costs one comparison.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "log/rova_log.h"

namespace rova {

// Read outside any lock by every logging thread; single atomic words.
std::atomic<uint32_t> g_rovaLogEnabledLevel{kLogError};
std::atomic<ZU_ROVA_LOG_OUTPUT_FUNC> g_rovaLogOutputFunc{nullptr};

namespace {

// The hook takes a va_list, so the prefix needs a variadic trampoline.
void RovaHookPrintf(ZU_ROVA_LOG_OUTPUT_FUNC pfnOutput, const char *pazFormat, ...)
    ZU_ROVA_PRINTF_FORMAT(2, 3);

void RovaHookPrintf(ZU_ROVA_LOG_OUTPUT_FUNC pfnOutput, const char *pazFormat, ...) {
    va_list args;
    va_start(args, pazFormat);
    (void)pfnOutput(pazFormat, args);
    va_end(args);
}

}  // namespace
}  // namespace rova

extern "C" int32_t ZU_ROVA_LOG_SetEnabledLevel(uint32_t u32Level) {
    rova::g_rovaLogEnabledLevel.store(u32Level, std::memory_order_relaxed);
    return ZU_SUCCESS;
}

extern "C" int32_t ZU_ROVA_LOG_SetOutputFunc(ZU_ROVA_LOG_OUTPUT_FUNC pfnOutput) {
    rova::g_rovaLogOutputFunc.store(pfnOutput, std::memory_order_release);
    return ZU_SUCCESS;
}

extern "C" void ZU_ROVA_LOG_Printf(const char *pazTag, uint32_t u32Level, const char *pazFormat, ...) {
    if (rova::g_rovaLogEnabledLevel.load(std::memory_order_relaxed) > u32Level) {
        return;
    }
    if (pazTag == nullptr || pazFormat == nullptr) {
        return;
    }
    // One read serves the whole line, so a concurrent change of the hook never
    // splits a line between two outputs.
    ZU_ROVA_LOG_OUTPUT_FUNC pfnOutput = rova::g_rovaLogOutputFunc.load(std::memory_order_acquire);
    va_list args;
    va_start(args, pazFormat);
    if (pfnOutput != nullptr) {
        rova::RovaHookPrintf(pfnOutput, "[%s] ", pazTag);
        (void)pfnOutput(pazFormat, args);
    } else {
        (void)std::printf("[%s] ", pazTag);
        (void)std::vprintf(pazFormat, args);
    }
    va_end(args);
}
