// The six metadata sections of a plug-in image, one exported object each.
#ifndef QUORVEL_TAP_METADATA_H
#define QUORVEL_TAP_METADATA_H

#include "tap_support.h"

// Fixed, not __DATE__: the same source gives the same bytes.
#define TAP_BUILD_DATE "May  5 2012"

// No code needs to refer to these objects, so "used" keeps the compiler from dropping them.
// HDD_TAP_GetInfo finds them in the file by section name.
#define TAP_SECTION(name) __attribute__((section(name), aligned(4), used))

// Expand it once per plug-in, at file scope, with string literals: a text that leaves no room for
// its terminator does not compile. The ID section must stay exactly one dword, or ELFReadDWORD
// refuses it. The date is parsed by position: "May  5 2012" has its day at offset 4 and its year
// at 7.
#define TAP_METADATA(id, program, author, description)                                   \
  extern "C" {                                                                           \
  TAP_SECTION("._tap_header")                                                            \
  const char __tap_Header__[32] = {'T', 'F', 'A', 'P', 'M', 'I', 'P', 'S', 16, 0, 0, 0}; \
  TAP_SECTION("._tap_id") const dword __tap_ud__ = (id);                                 \
  TAP_SECTION("._tap_program_name")                                                      \
  const char __tap_program_name__[64] = program;                                         \
  TAP_SECTION("._tap_author_name")                                                       \
  const char __tap_author_name__[64] = author;                                           \
  TAP_SECTION("._tap_description")                                                       \
  const char __tap_description__[128] = description;                                     \
  TAP_SECTION("._tap_etcinfo")                                                           \
  const char __tap_etc_str__[64] = TAP_BUILD_DATE;                                       \
  }

#endif
