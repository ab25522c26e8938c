/* Compiles the bus's public headers as C, so a C program can include them. */
#include "qmb/msg.h"
#include "qmb/qmb.h"

int qmb_headers_compile_as_c(void) {
  return (int)sizeof(qmb_handler) + (int)sizeof(msg_log_record) + (int)sizeof(network_module) + QMB_ERR_CRC;
}
