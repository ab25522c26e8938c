/* Compiles the public headers as C, so a C host can include them. */
#include "qmb/msg.h"
#include "zva/zva.h"

int zva_header_c_compiles(void) { return TASK_TYPE_NUM + (int)sizeof(zva_ctx) + (int)sizeof(img_desc); }
