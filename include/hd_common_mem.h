/* Common-memory API of the accelerator platform: memory that both the
 * processor and the accelerator see. Physical addresses are 32-bit; a virtual
 * address and a physical address of the same byte are different numbers.
 * Results: 0 is success, any other value a platform failure code. */
#ifndef HD_COMMON_MEM_H
#define HD_COMMON_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t HD_RESULT;

/* Failure codes of the platform. */
enum {
  HD_OK = 0,
  HD_ERR_NG = -1,          /* general failure */
  HD_ERR_PARAM = -6,       /* bad argument or record */
  HD_ERR_NOMEM = -30,      /* no memory left */
  HD_ERR_NOT_SUPPORT = -28,
  HD_ERR_STATE = -23,      /* called out of order */
  HD_ERR_UNINIT = -38,     /* the API is not initialised */
};
typedef int32_t HD_COMMON_MEM_VB_BLK; /* block handle; -1 is no block */

enum {
  HD_COMMON_MEM_CNN_POOL = 113, /* pool type of network model images (+ DDR number) */
  HD_COMMON_MEM_DDR_ID0 = 0,
  HD_COMMON_MEM_MEM_TYPE_CACHE = 0, /* mmap type: cached mapping */
};

#define HD_COMMON_MEM_VB_INVALID_BLK (-1)

/* Takes a block of at least size bytes from the pool; -1 when none. */
HD_COMMON_MEM_VB_BLK hd_common_mem_get_block(uint32_t pool_type, uint32_t size, uint32_t ddr_id);
/* The block's physical address; 0 for an unknown block. */
uint32_t hd_common_mem_blk2pa(HD_COMMON_MEM_VB_BLK blk);
/* Maps size bytes at a physical address; null on failure. */
void *hd_common_mem_mmap(uint32_t mem_type, uint32_t pa, uint32_t size);
HD_RESULT hd_common_mem_munmap(void *va, uint32_t size);
HD_RESULT hd_common_mem_release_block(HD_COMMON_MEM_VB_BLK blk);

/* Allocates size bytes of mapped memory under a name (shown by the platform's
 * tools); stores both addresses on success. */
HD_RESULT hd_common_mem_alloc(const char *name, uint32_t *pa, void **va, uint32_t size, uint32_t ddr_id);
HD_RESULT hd_common_mem_free(uint32_t pa, void *va);

/* Writes the processor's cached data of the range back, so that the
 * accelerator sees it, and drops stale lines, so that the processor sees what
 * the accelerator wrote. */
HD_RESULT hd_common_mem_flush_cache(void *va, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* HD_COMMON_MEM_H */
