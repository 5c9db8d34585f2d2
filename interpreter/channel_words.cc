// The session words of the channel interface: what every statement,
// driver and device room reads and writes around one driver call.
#include "interpreter/channel.h"

uint32_t g_io_op = 0;
ErrorFlagWord g_io_status = 0;
uint32_t g_io_data_len = 0;
int16_t g_io_error_number = 0;
uint32_t g_os_errno = 0;
OpModifierBits g_io_op_flags = {};
uint16_t g_ooio_depth = 0;
uint8_t g_field_separator = 0x8A;  // PRM SEP= default until the configuration says otherwise
uint8_t g_escape_rerun = 0;
int32_t g_create_err_slot = 0;
uint8_t g_log_flags = 0;
uint8_t g_files_server_profile = 0;
