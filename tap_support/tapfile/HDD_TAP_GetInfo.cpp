#include <stdlib.h>
#include <string.h>

#include "elf_reader.h"

static const char Months[13][4] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a section into a field of `size` bytes. A foreign file may carry a
// section larger than the field: only the field's worth is read, and the
// field's last byte stays a terminator.
static int ReadField(dword index, char *field, dword size) {
  byte *sh = ELFSection(index);
  dword shSize;
  memcpy(&shSize, sh + ELF_SH_SIZE, sizeof shSize);
  if (shSize > size) {
    shSize = size;
    memcpy(sh + ELF_SH_SIZE, &shSize, sizeof shSize);
  }
  int ok = ELFReadData(index, field);
  field[size - 1] = '\0';
  return ok;
}

static void ReadText(const char *section, char *field, dword size) {
  field[0] = '\0';
  dword index = ELFGetSectionIndex(section);
  if (index) ReadField(index, field, size);
}

int HDD_TAP_GetInfo(const char *fileName, TapFileInfo *info) {
  if (info == NULL) return 0;
  if (!ELFOpenTapFile(fileName, &info->TAPID)) return 0;

  // The build date is the compiler's "Mmm dd yyyy", parsed by position.
  info->Date = 0;
  dword index = ELFGetSectionIndex("._tap_etcinfo");
  char date[128];
  memset(date, 0, sizeof date);
  if (index && ReadField(index, date, sizeof date)) {
    int year = atoi(date + 7);
    date[6] = '\0';
    int day = atoi(date + 4);
    date[3] = '\0';
    int month = 0;
    for (int m = 1; m <= 12; ++m) {
      if (strcmp(date, Months[m]) == 0) {
        month = m;
        break;
      }
    }
    info->Date =
        TAP_MakeMjd(static_cast<word>(year), static_cast<byte>(month), static_cast<byte>(day));
  }

  ReadText("._tap_program_name", info->TAPName, sizeof info->TAPName);
  ReadText("._tap_author_name", info->Author, sizeof info->Author);
  ReadText("._tap_description", info->Description, sizeof info->Description);

  ELFCleanup();
  return 1;
}
