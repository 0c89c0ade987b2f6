#pragma once
// The system error codes the dispatcher and the virtual-port API report. They
// keep their Windows numbers because callers, logs and the plug-in contract
// rely on them; this is the one place that defines them.

#define ERROR_SUCCESS                           0u
#define ERROR_INVALID_FUNCTION                  1u
#define ERROR_FILE_NOT_FOUND                    2u
#define ERROR_PATH_NOT_FOUND                    3u
#define ERROR_ACCESS_DENIED                     5u
#define ERROR_INVALID_HANDLE                    6u
#define ERROR_NOT_ENOUGH_MEMORY                 8u
#define ERROR_INVALID_DATA                      13u
#define ERROR_BAD_LENGTH                        24u
#define ERROR_GEN_FAILURE                       31u
#define ERROR_NOT_SUPPORTED                     50u
#define ERROR_INVALID_PARAMETER                 87u
#define ERROR_OPEN_FAILED                       110u
#define ERROR_SEM_TIMEOUT                       121u
#define ERROR_INSUFFICIENT_BUFFER               122u
#define ERROR_INVALID_NAME                      123u
#define ERROR_MOD_NOT_FOUND                     126u
#define ERROR_PROC_NOT_FOUND                    127u
#define ERROR_BUSY                              170u
#define ERROR_ALREADY_EXISTS                    183u
#define ERROR_BAD_EXE_FORMAT                    193u
#define ERROR_MORE_DATA                         234u
#define ERROR_NO_MORE_ITEMS                     259u
#define ERROR_OPERATION_ABORTED                 995u
#define ERROR_IO_INCOMPLETE                     996u
#define ERROR_IO_PENDING                        997u
#define ERROR_CANTOPEN                          1011u  // a registry key could not be opened or written
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063u
#define ERROR_SERVICE_SPECIFIC_ERROR            1066u  // a service (starter) ended with a failure status
#define ERROR_DEVICE_NOT_CONNECTED              1167u
#define ERROR_INVALID_THREAD_ID                 1444u
#define ERROR_NO_SYSTEM_RESOURCES               1450u
#define ERROR_TIMEOUT                           1460u
#define ERROR_INVALID_USER_BUFFER               1784u
#define ERROR_NOT_ENOUGH_QUOTA                  1816u
