// Whether a Highway target is a NEON one, for the kernels that use NEON
// instructions directly. Highway names one or several NEON targets by
// version (NEON; NEON_WITHOUT_AES for 32-bit ARM and cores without AES;
// NEON_BF16), and every one of them has the instructions these kernels use.
#ifndef ZVA_IMAGE_NEON_TARGET_H
#define ZVA_IMAGE_NEON_TARGET_H

#include "hwy/highway.h"

// `defined` must not come out of a macro expansion inside #if, so the
// targets a Highway version lacks stand in as plain NEON.
#ifdef HWY_NEON_WITHOUT_AES
#define ZVA_HWY_NEON_WITHOUT_AES HWY_NEON_WITHOUT_AES
#else
#define ZVA_HWY_NEON_WITHOUT_AES HWY_NEON
#endif
#ifdef HWY_NEON_BF16
#define ZVA_HWY_NEON_BF16 HWY_NEON_BF16
#else
#define ZVA_HWY_NEON_BF16 HWY_NEON
#endif

#define ZVA_IS_NEON_TARGET(target) \
  ((target) == HWY_NEON || (target) == ZVA_HWY_NEON_WITHOUT_AES || (target) == ZVA_HWY_NEON_BF16)

#endif  // ZVA_IMAGE_NEON_TARGET_H
