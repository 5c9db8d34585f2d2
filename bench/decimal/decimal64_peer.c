/* The peers of the decimal benchmark: IEEE decimal64 through GCC's
 * _Decimal64 (libgcc's decimal arithmetic) and plain int64 counts of
 * hundredths. Each routine runs one operation over a batch, so that call
 * and loop costs are shared alike by every contender. */
#include <stdint.h>

#include "decimal64_peer.h"

typedef _Decimal64 d64;

void peer_d64_from_scaled(const int64_t* in, int scale, d64_t* out, int n) {
  d64 div = 1.DD;
  for (int i = 0; i < scale; ++i) div *= 10.DD;
  for (int i = 0; i < n; ++i) out[i] = (d64)in[i] / div;
}

int64_t peer_d64_to_hundredths(d64_t x) { return (int64_t)(x * 100.DD); }

void peer_d64_add(const d64_t* a, const d64_t* b, d64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] + b[i];
}
void peer_d64_sub(const d64_t* a, const d64_t* b, d64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] - b[i];
}
void peer_d64_mul(const d64_t* a, const d64_t* b, d64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * b[i];
}
void peer_d64_div(const d64_t* a, const d64_t* b, d64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] / b[i];
}
void peer_d64_muladd(const d64_t* a, const d64_t* b, d64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * b[i] + a[i];
}
/* Half away from zero at the given number of decimals; decimal64 has no
 * quantize operation in C, so the digits are cut through an integer. */
void peer_d64_round(const d64_t* a, int decimals, d64_t* out, int n) {
  d64 scale = 1.DD;
  for (int i = 0; i < decimals; ++i) scale *= 10.DD;
  for (int i = 0; i < n; ++i) {
    d64 x = a[i] * scale;
    long long q = (long long)x;
    d64 f = x - (d64)q;
    if (f >= 0.5DD) {
      ++q;
    } else if (f <= -0.5DD) {
      --q;
    }
    out[i] = (d64)q / scale;
  }
}

void peer_i64_add(const int64_t* a, const int64_t* b, int64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] + b[i];
}
void peer_i64_sub(const int64_t* a, const int64_t* b, int64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] - b[i];
}
static int64_t div_round(__int128 x, __int128 d) {
  __int128 q = x / d, r = x % d;
  if (r < 0) r = -r;
  if (2 * r >= (d < 0 ? -d : d)) q += (x < 0) != (d < 0) ? -1 : 1;
  return (int64_t)q;
}
void peer_i64_mul(const int64_t* a, const int64_t* b, int64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = div_round((__int128)a[i] * b[i], 100);
}
void peer_i64_div(const int64_t* a, const int64_t* b, int64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = div_round((__int128)a[i] * 100, b[i]);
}
void peer_i64_muladd(const int64_t* a, const int64_t* b, int64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = div_round((__int128)a[i] * b[i], 100) + a[i];
}
/* Input in ten-thousandths, result in hundredths. */
void peer_i64_round(const int64_t* a, int64_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = div_round(a[i], 100);
}
