// Singular value decomposition by the Golub-Reinsch procedure in single
// precision: Householder reduction to bidiagonal form, accumulation of the
// right- and left-hand transformations, then implicitly shifted QR sweeps on
// the bidiagonal. Matrices and vectors are index-offset containers with
// ranges from 1.
#include <math.h>

#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace {

constexpr int kSvdMaxIterations = 30;

// |a| with the sign of b.
float with_sign(float a, float b) { return b >= 0.0f ? fabsf(a) : -fabsf(a); }

// Householder reduction of a to upper bidiagonal form: w receives the
// diagonal, rv1 the superdiagonal (rv1[1] = 0). Returns anorm, the largest
// |w[i]| + |rv1[i]|, the yardstick of the negligibility tests.
float householder_bidiagonal(float **a, int32_t m, int32_t n, float *w, float *rv1) {
  float g = 0.0f, scale = 0.0f, anorm = 0.0f;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t l = i + 1;
    rv1[i] = scale * g;
    g = 0.0f;
    float s = 0.0f;
    scale = 0.0f;
    if (i <= m) {
      for (int32_t k = i; k <= m; ++k) scale += fabsf(a[k][i]);
      if (scale != 0.0f) {
        for (int32_t k = i; k <= m; ++k) {
          a[k][i] /= scale;
          s += a[k][i] * a[k][i];
        }
        float f = a[i][i];
        g = -with_sign(sqrtf(s), f);
        const float h = f * g - s;
        a[i][i] = f - g;
        for (int32_t j = l; j <= n; ++j) {
          float sum = 0.0f;
          for (int32_t k = i; k <= m; ++k) sum += a[k][i] * a[k][j];
          f = sum / h;
          for (int32_t k = i; k <= m; ++k) a[k][j] += f * a[k][i];
        }
        for (int32_t k = i; k <= m; ++k) a[k][i] *= scale;
      }
    }
    w[i] = scale * g;
    g = 0.0f;
    s = 0.0f;
    scale = 0.0f;
    if (i <= m && i != n) {
      for (int32_t k = l; k <= n; ++k) scale += fabsf(a[i][k]);
      if (scale != 0.0f) {
        for (int32_t k = l; k <= n; ++k) {
          a[i][k] /= scale;
          s += a[i][k] * a[i][k];
        }
        const float f = a[i][l];
        g = -with_sign(sqrtf(s), f);
        const float h = f * g - s;
        a[i][l] = f - g;
        for (int32_t k = l; k <= n; ++k) rv1[k] = a[i][k] / h;
        for (int32_t j = l; j <= m; ++j) {
          float sum = 0.0f;
          for (int32_t k = l; k <= n; ++k) sum += a[j][k] * a[i][k];
          for (int32_t k = l; k <= n; ++k) a[j][k] += sum * rv1[k];
        }
        for (int32_t k = l; k <= n; ++k) a[i][k] *= scale;
      }
    }
    anorm = fmaxf(anorm, fabsf(w[i]) + fabsf(rv1[i]));
  }
  return anorm;
}

// Accumulates the right-hand transformations into v (v itself, not V^T).
void accumulate_right(float **a, int32_t n, float **v, const float *rv1) {
  for (int32_t i = n; i >= 1; --i) {
    const int32_t l = i + 1;
    if (i < n) {
      if (rv1[l] != 0.0f) {
        // Two divisions, so that a tiny a[i][l] * rv1[l] cannot underflow.
        for (int32_t j = l; j <= n; ++j) v[j][i] = (a[i][j] / a[i][l]) / rv1[l];
        for (int32_t j = l; j <= n; ++j) {
          float s = 0.0f;
          for (int32_t k = l; k <= n; ++k) s += a[i][k] * v[k][j];
          for (int32_t k = l; k <= n; ++k) v[k][j] += s * v[k][i];
        }
      }
      for (int32_t j = l; j <= n; ++j) v[i][j] = v[j][i] = 0.0f;
    }
    v[i][i] = 1.0f;
  }
}

// Accumulates the left-hand transformations into a, which becomes U.
void accumulate_left(float **a, int32_t m, int32_t n, const float *w) {
  for (int32_t i = m < n ? m : n; i >= 1; --i) {
    const int32_t l = i + 1;
    for (int32_t j = l; j <= n; ++j) a[i][j] = 0.0f;
    if (w[i] != 0.0f) {
      const float g = 1.0f / w[i];
      for (int32_t j = l; j <= n; ++j) {
        float s = 0.0f;
        for (int32_t k = l; k <= m; ++k) s += a[k][i] * a[k][j];
        const float f = (s / a[i][i]) * g;
        for (int32_t k = i; k <= m; ++k) a[k][j] += f * a[k][i];
      }
      for (int32_t j = i; j <= m; ++j) a[j][i] *= g;
    } else {
      for (int32_t j = i; j <= m; ++j) a[j][i] = 0.0f;
    }
    a[i][i] += 1.0f;
  }
}

// Applies the plane rotation (c, s) to columns j and i of the rows 1..rows.
void rotate_columns(float **x, int32_t rows, int32_t j, int32_t i, float c, float s) {
  for (int32_t r = 1; r <= rows; ++r) {
    const float y = x[r][j], z = x[r][i];
    x[r][j] = y * c + z * s;
    x[r][i] = z * c - y * s;
  }
}

// Diagonalises the bidiagonal form by implicitly shifted QR sweeps.
void diagonalise(float **a, int32_t m, int32_t n, float *w, float **v, float *rv1, float anorm) {
  for (int32_t k = n; k >= 1; --k) {
    for (int32_t its = 1; its <= kSvdMaxIterations; ++its) {
      // Split test. rv1[1] is 0, so the search ends at l = 1; the bound is
      // explicit so that a NaN anorm cannot walk below index 1.
      bool cancel = true;
      int32_t l = k, nm = k - 1;
      for (; l >= 1; --l) {
        nm = l - 1;
        if (l == 1 || fabsf(rv1[l]) + anorm == anorm) {
          cancel = false;
          break;
        }
        if (fabsf(w[nm]) + anorm == anorm) break;
      }
      if (cancel) {
        // w[nm] is negligible: cancel rv1[l] by rotations from the left.
        float c = 0.0f, s = 1.0f;
        for (int32_t i = l; i <= k; ++i) {
          const float f = s * rv1[i];
          rv1[i] = c * rv1[i];
          if (fabsf(f) + anorm == anorm) break;
          const float g = w[i];
          const float h = sqrt_sum_sq(f, g);
          w[i] = h;
          const float hinv = 1.0f / h;
          c = g * hinv;
          s = -f * hinv;
          for (int32_t r = 1; r <= m; ++r) {
            const float y = a[r][nm], z = a[r][i];
            a[r][nm] = y * c + z * s;
            a[r][i] = z * c - y * s;
          }
        }
      }
      float z = w[k];
      if (l == k) {
        if (z < 0.0f) {
          w[k] = -z;
          for (int32_t j = 1; j <= n; ++j) v[j][k] = -v[j][k];
        }
        break;
      }
      if (its == kSvdMaxIterations) ZVA_WARN("no convergence in 30 cal_svd iterations");
      // Shift from the bottom 2x2 minor.
      float x = w[l];
      nm = k - 1;
      float y = w[nm];
      float g = rv1[nm];
      float h = rv1[k];
      float f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0f * h * y);
      g = sqrt_sum_sq(f, 1.0f);
      f = ((x - z) * (x + z) + h * ((y / (f + with_sign(g, f))) - h)) / x;
      // QR sweep.
      float c = 1.0f, s = 1.0f;
      for (int32_t j = l; j <= nm; ++j) {
        const int32_t i = j + 1;
        g = rv1[i];
        y = w[i];
        h = s * g;
        g = c * g;
        z = sqrt_sum_sq(f, h);
        rv1[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y *= c;
        rotate_columns(v, n, j, i, c, s);
        z = sqrt_sum_sq(f, h);
        w[j] = z;
        if (z != 0.0f) {
          const float zinv = 1.0f / z;
          c = f * zinv;
          s = h * zinv;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        rotate_columns(a, m, j, i, c, s);
      }
      rv1[l] = 0.0f;
      rv1[k] = f;
      w[k] = x;
    }
  }
}

}  // namespace

int32_t cal_svd(float **a, int32_t m, int32_t n, float *w, float **v) {
  if (a == nullptr || w == nullptr || v == nullptr) {
    ZVA_ERR("invalid param for cal_svd");
    return -1;
  }
  float *rv1 = zva_dvector(1, n);
  if (rv1 == nullptr) {
    ZVA_ERR("zva_dvector rv1 failed");
    return -1;
  }
  const float anorm = householder_bidiagonal(a, m, n, w, rv1);
  accumulate_right(a, n, v, rv1);
  accumulate_left(a, m, n, w);
  diagonalise(a, m, n, w, v, rv1, anorm);
  free_dvector(rv1, 1);
  return 0;
}
