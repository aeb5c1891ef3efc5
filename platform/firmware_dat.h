// The firmware data file FirmwareTMS.dat: a header and a table of 348-byte
// records, one per receiver model. One layout for the library, the receiver
// that writes such files and the tests.
#ifndef QUORVEL_PLATFORM_FIRMWARE_DAT_H
#define QUORVEL_PLATFORM_FIRMWARE_DAT_H

#include "tap.h"

enum {
  FWDAT_SIGNATURE = 0x12345678,
  FWDAT_HEADER_SIZE = 20,
  // header words, by byte offset
  FWDAT_HEADER_SIGNATURE = 0,
  FWDAT_HEADER_ZERO = 8,  // 0 in every file the firmware writes
  FWDAT_HEADER_COUNT = 12,
  FWDAT_RECORD_SIZE = 348,
  // record fields, by byte offset
  FWDAT_RECORD_SYSID = 0,  // 16 bits
  FWDAT_RECORD_REMOTE_TYPE = 320,
};

#define FWDAT_NAME "FirmwareTMS.dat"

// A file of `length` bytes holds `count` whole records after its header.
static inline int FWDAT_RecordsFit(dword length, dword count) {
  return length >= FWDAT_HEADER_SIZE && count <= (length - FWDAT_HEADER_SIZE) / FWDAT_RECORD_SIZE;
}

#endif
