/* zellog: the system's process logger and error telemetry for programs outside the system.
 * Plain C; text is UTF-16 (char16_t). Load zellog.so and call:
 *   Init       the logger's identity (application code, log name, module, file-name suffix,
 *              mechanism: 1 forces the file log); the strings are copied. It takes effect only
 *              before the first IsEnabled or Write, which builds the logger. Returns mechanism.
 *   IsEnabled  non-zero when the logger takes messages of this severity (1 normal, 2 warning,
 *              3 information, 4 error).
 *   Write      logs text as it stands (it is never read as a format); the logger's result.
 *   Trace      reports an error event to the service platform and returns when it was handed
 *              over (null strings count as empty). */
#ifndef ZELLOG_H
#define ZELLOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

uint32_t Init(const char16_t* appCode, const char16_t* logName, void* module,
              const char16_t* suffix, uint32_t mechanism);
int32_t IsEnabled(uint32_t severity);
int32_t Write(uint32_t severity, const char16_t* sourceFile, const char16_t* function, int32_t line,
              const char16_t* text);
void Trace(const char16_t* component, const char16_t* methodName, int32_t line, int32_t errorCode,
           const char16_t* errorId, const char16_t* severity, const char16_t* additionalInfo);

#ifdef __cplusplus
}
#endif

#endif /* ZELLOG_H */
