// A small user library for the API( and XCALL tests, written against the
// calling convention of interpreter/vellum_external.h.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "interpreter/vellum_external.h"

extern "C" {

long ext_add4(long a, long b, long c, long d) { return a + b + c + d; }

long ext_sum20(long a0, long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8, long a9, long a10,
               long a11, long a12, long a13, long a14, long a15, long a16, long a17, long a18, long a19) {
  return a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10 + a11 + a12 + a13 + a14 + a15 + a16 + a17 + a18 + a19;
}

// How many of the words from position `used` on are not 0.
long ext_unused_nonzero(long used, long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8, long a9,
                        long a10, long a11, long a12, long a13, long a14, long a15, long a16, long a17, long a18,
                        long a19) {
  const long w[20] = {used, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19};
  long n = 0;
  for (long i = used; i < 20; ++i) n += w[i] != 0;
  return n;
}

// Text in the library's own data: read after the call returns.
const char* ext_static_text() {
  static const char text[] = "STATIC TEXT";
  return text;
}
const char* ext_null_text() { return nullptr; }

// Exists only in its "A" form: API( finds it through the retry.
long ext_greetA(long x) { return x + 1000; }

long ext_set_errno(long e) {
  errno = static_cast<int>(e);
  return 0;
}

long ext_return(long v) { return v; }

// Counts its calls since the library was loaded: 1 again after a reload.
long ext_count() {
  static long calls = 0;
  return ++calls;
}

// Writes through a 32-bit integer word; 1 when its address is above 4 GB.
long ext_poke_word(int32_t* p) {
  *p = 4242;
  return reinterpret_cast<uintptr_t>(p) > 0xFFFFFFFFull ? 1 : 0;
}

// A descriptor of type L: triples the value; 0 when the descriptor and
// its address are whole, else 99.
long ext_triple_l(VellumDescriptor* d) {
  if (d->length != 4 || d->dtype != VELLUM_DT_L || d->dclass != 0) return 99;
  int32_t v;
  std::memcpy(&v, d->pointer, 4);
  v *= 3;
  std::memcpy(d->pointer, &v, 4);
  return reinterpret_cast<uintptr_t>(d->pointer) > 0xFFFFFFFFull ? 0 : 98;
}

// A text descriptor: upper-cases the text in place; 0 when the copy ends in
// an uncounted zero byte.
long ext_upper_text(VellumDescriptor* d) {
  char* t = static_cast<char*>(d->pointer);
  for (uint16_t i = 0; i < d->length; ++i) {
    if (t[i] >= 'a' && t[i] <= 'z') t[i] = static_cast<char>(t[i] - 32);
  }
  return t[d->length] == 0 ? 0 : 97;
}

// By reference: the text copy, zero-terminated; returns its length.
long ext_strlen(const char* s) { return s == nullptr ? -1 : static_cast<long>(std::strlen(s)); }

}  // extern "C"
