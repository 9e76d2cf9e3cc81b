// The last-error slot behind GetLastError, and the one errno translation table.
#include "error.h"

#include <cerrno>

namespace {

// Each thread has its own error code, ERROR_SUCCESS at first, which fail_errno, fail and
// SetLastError all reach through set_error; nothing here resets it when a call succeeds.
thread_local DWORD last_error = ERROR_SUCCESS;

struct Translation {
    int err;
    DWORD code;
};

// One translation a line.
// clang-format off
constexpr Translation errno_table[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOLCK, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_WRITE_PROTECT},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ENOSPC, ERROR_COMMITMENT_LIMIT},
    {EDQUOT, ERROR_COMMITMENT_LIMIT},
    {EAGAIN, ERROR_TIMEOUT},
    {ETIMEDOUT, ERROR_TIMEOUT},
};
// clang-format on

}  // namespace

namespace layer {

void set_error(DWORD code) { last_error = code; }

// The null converts to any pointer type, so a function returning HANDLE, such as publish_handle,
// can record its error and return in one statement.
std::nullptr_t fail(DWORD code) {
    set_error(code);
    return nullptr;
}

std::nullptr_t fail_errno(int err) {
    for (const Translation& t : errno_table) {
        // Several errnos may share a code: EMFILE and ENFILE both end as
        // ERROR_TOO_MANY_OPEN_FILES.
        if (t.err == err) return fail(t.code);
    }
    // An errno without a row, such as EIO or 0, still reads as a failure, never as ERROR_SUCCESS.
    return fail(ERROR_GEN_FAILURE);
}

}  // namespace layer

DWORD GetLastError() { return last_error; }

void SetLastError(DWORD dwErrCode) { layer::set_error(dwErrCode); }
