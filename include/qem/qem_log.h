/* Logging services: the Qem*Log* flat functions.
 *
 * A logging service is registered under a name; it filters lines by the process-wide level
 * and hands them to its loggers. The level and the layout are read once per process, at the
 * first use of a logging service, from the environment variables "QemLogLevel" (off, critical,
 * error, warning, informational or debug; debug when absent or unknown) and "QemLogFormat"
 * (clear or obscured; clear when absent).
 *
 * Every object a function here returns carries one reference for the caller, given back with
 * QemObjectRelease (qem_flat.h; cast the pointer to QemRefObject*). No function lets an
 * exception out. A logging service may be used from any thread: each line is written whole. */
#ifndef QEM_QEM_LOG_H_
#define QEM_QEM_LOG_H_

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
class _QemLoggingService;
class _QemLogger;
class _QemFileLogger;
#else
typedef struct _QemLoggingService _QemLoggingService;
typedef struct _QemLogger _QemLogger;
typedef struct _QemFileLogger _QemFileLogger;
#endif

/* Levels of a line (the `level` argument of QemLog); a line passes when its level is at most
 * the process's level. */
#ifdef __cplusplus
enum QemLogLevel : int32_t {
#else
typedef int32_t QemLogLevel;
enum {
#endif
  kQemLogOff = 0,
  kQemLogCritical = 1,
  kQemLogError = 2,
  kQemLogWarning = 3,
  kQemLogInformational = 4,
  kQemLogDebug = 5
};

/* Passed as the public format of a line that has none: such a line is always laid out clear.
 * A pointer with all bits set, never a real text. */
#ifdef __cplusplus
#define QemNoPublicFormat (reinterpret_cast<const char*>(~static_cast<uintptr_t>(0)))
#else
#define QemNoPublicFormat ((const char*)~(uintptr_t)0)
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QEM_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define QEM_PRINTF_FORMAT(format_index, first_argument)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The logging service registered under `name` (the default one when null), created when
 * missing, with one reference for the caller. */
_QemLoggingService* QemLoggingServiceGet(const char* name);

/* Attaches a file logger to the service (the default one when null); the service keeps its
 * own reference to the logger. Any other kind of logger, or null, is ignored. */
void QemLoggingServiceAddLogger(_QemLoggingService* service, _QemLogger* logger);

/* A logger that appends lines to the file at `path`, flushing after each. With a `limit`
 * other than -1 (at least 4096 is used), a file already larger than the limit is emptied
 * first. The path must not be a link or name anything but a regular file. One reference for
 * the caller; null on failure. Pass it to QemLoggingServiceAddLogger as a _QemLogger* (cast). */
_QemFileLogger* QemFileLoggerCreate(const char* path, int64_t limit);

/* Logs one line through `service` (the default one when null; when no default service
 * exists, the line reaches nobody). `format` is a printf format for the trailing arguments;
 * `public_format` is the part of the line that may be shown in the obscured layout, or
 * QemNoPublicFormat. */
void QemLog(_QemLoggingService* service, const char* component, int32_t level,
            const char* public_format, const char* format, ...) QEM_PRINTF_FORMAT(5, 6);
/* QemLog with an argument list. */
void QemLogV(_QemLoggingService* service, const char* component, int32_t level,
             const char* public_format, const char* format, va_list args);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEM_QEM_LOG_H_ */
