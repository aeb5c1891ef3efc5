#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "tap_support.h"

enum { PTS_TRIED = 20 };

// Whoever watches the receiver over telnet sits on the first pseudo
// terminal; the terminator goes along, as the consoles there expect.
void PrintNet(const char *text) {
  if (text == NULL) return;
  size_t n = strlen(text) + 1;
  char device[16];
  for (int i = 0; i < PTS_TRIED; ++i) {
    TAP_SPrint(device, "/dev/pts/%d", i);
    int fd = open(device, O_RDWR);
    if (fd < 0) continue;
    ssize_t written = write(fd, text, n);
    (void)written;
    close(fd);
    return;
  }
}
