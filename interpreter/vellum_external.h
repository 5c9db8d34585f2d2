/* Calling convention of API( and XCALL for authors of shared libraries.
 *
 * Every procedure is called with plain host-width words (intptr_t-sized,
 * as the C ABI passes a pointer or a long) and returns one host-width
 * word:
 *
 *   API(lib$, proc$, arg1, ...): up to 20 words, one per argument.
 *     An integer        -> its value (sign-extended)
 *     A string          -> the address of a copy of its text followed by a
 *                          zero byte that the length does not count; the
 *                          empty string is a null pointer
 *     A plain variable  -> the address of the variable's own storage: the
 *                          text of a string variable (null while empty),
 *                          the 32-bit integer word of a numeric one
 *   The numeric form keeps the low 32 bits of the result, signed; the text
 *   form copies the zero-terminated text the result points to ("" for
 *   null) before the library is released. errno after the call becomes
 *   the session's last OS error.
 *
 *   XCALL proc$, "mech:type,...", arg1, ...: always 20 words; the words
 *   beyond the arguments are 0.
 *     V  the value itself in the word (a text of at most 4 bytes)
 *     R  the address of the data (text: a copy, zero-terminated)
 *     D  the address of a VellumDescriptor for the data
 *   The result is stored as the session's last OS error. Variables passed
 *   by R or D get back what the procedure left in the data.
 */
#ifndef VELLUM_EXTERNAL_H
#define VELLUM_EXTERNAL_H

#include <stdint.h>

/* A fixed-length descriptor: length, data-type code, class 0, then a
 * host-width pointer (natural C alignment). */
typedef struct VellumDescriptor {
  uint16_t length;
  uint8_t dtype;
  uint8_t dclass;
  void* pointer;
} VellumDescriptor;

/* Data-type codes. */
enum {
  VELLUM_DT_Z = 0, VELLUM_DT_V = 1, VELLUM_DT_BU = 2, VELLUM_DT_WU = 3, VELLUM_DT_LU = 4,
  VELLUM_DT_QU = 5, VELLUM_DT_B = 6, VELLUM_DT_W = 7, VELLUM_DT_L = 8, VELLUM_DT_Q = 9,
  VELLUM_DT_F = 10, VELLUM_DT_D = 11, VELLUM_DT_T = 14, VELLUM_DT_OU = 25, VELLUM_DT_O = 26
};

#endif
