// The receiver's temporary folders (its work folder, a disk without --disk)
// are removed on every way out of the process: at their owner's end, at
// exit(), on the signals that end a run from outside (Ctrl-C, timeout, a
// closed terminal, a reader of the output that went away), and by a
// supervising process after any other end.
#pragma once

#include <string>

namespace tapsim {

// The folders minded at once, every process's own; one more is refused (a
// process holds two, its receiver's work folder and disk).
constexpr int kTempDirsAtOnce = 8;

// A fresh folder tapsim-TAG-XXXXXX in the system's temporary folder ($TMPDIR),
// removed at exit or on a signal of remove_on_signals() until forget_temp_dir;
// empty with *error set when it cannot be made.
std::string make_temp_dir(const char *tag, std::string *error);
// Moves both ends of a new pipe or socket pair above the standard three,
// which may be closed, so that a later open of 0, 1 or 2 is not one of them;
// false, with both closed and errno kept, when it cannot.
bool fds_above_standard(int (&fds)[2]);
// Removes the folder and its content, and no longer minds it.
void remove_temp_dir(const std::string &path);
// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE remove every folder still
// minded and then end the process as the signal would have.
void remove_temp_dirs_on_signals();
// What no handler of this process can remove (it crashed, a sanitizer ended
// it, SIGKILL) a process started here removes once this one has ended: it is
// told of every folder made and removed from now on, and holds standard
// output and error until it is done, so that a caller that reads them to
// their end finds nothing left.
void supervise_temp_dirs();

}  // namespace tapsim
