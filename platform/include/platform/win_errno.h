#pragma once
// The system error code (winerror.h) that stands for an errno of a failed
// device call, so that lastError and the trace lines keep the numbers
// callers know. Codes without a counterpart become ERROR_GEN_FAILURE.
#include <cerrno>
#include <cstdint>

#include "platform/winerror.h"

namespace platform {

inline uint32_t win_error_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBUSY: return ERROR_BUSY;
    case EAGAIN: return ERROR_IO_PENDING;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EINTR:
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENODEV:
    case ENXIO:
    case EIO:
    case ESHUTDOWN: return ERROR_DEVICE_NOT_CONNECTED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace platform
