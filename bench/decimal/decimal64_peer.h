/* The decimal benchmark's peers, callable from C++ (which has no
 * _Decimal64): a decimal64 travels as its 8 bytes. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
/* Eight opaque bytes on the C++ side: the C routines fill and compute the arrays, since + or * on
   them here would be integer arithmetic on the bit pattern. */
typedef uint64_t d64_t;
extern "C" {
#else
typedef _Decimal64 d64_t;
#endif

/* Divides each integer by 10^scale: 12345 with scale 2 becomes 123.45. */
void peer_d64_from_scaled(const int64_t* in, int scale, d64_t* out, int n);
int64_t peer_d64_to_hundredths(d64_t x);
void peer_d64_add(const d64_t* a, const d64_t* b, d64_t* out, int n);
void peer_d64_sub(const d64_t* a, const d64_t* b, d64_t* out, int n);
void peer_d64_mul(const d64_t* a, const d64_t* b, d64_t* out, int n);
void peer_d64_div(const d64_t* a, const d64_t* b, d64_t* out, int n);
void peer_d64_muladd(const d64_t* a, const d64_t* b, d64_t* out, int n);
void peer_d64_round(const d64_t* a, int decimals, d64_t* out, int n);

void peer_i64_add(const int64_t* a, const int64_t* b, int64_t* out, int n);
void peer_i64_sub(const int64_t* a, const int64_t* b, int64_t* out, int n);
/* The product of two counts of hundredths is divided by 100 again, half away from zero: 150 * 250
   = 37500 gives 375. */
void peer_i64_mul(const int64_t* a, const int64_t* b, int64_t* out, int n);
void peer_i64_div(const int64_t* a, const int64_t* b, int64_t* out, int n);
void peer_i64_muladd(const int64_t* a, const int64_t* b, int64_t* out, int n);
void peer_i64_round(const int64_t* a, int64_t* out, int n);

#ifdef __cplusplus
}
#endif
