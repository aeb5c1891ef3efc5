/* The receiver's libdl.so.0 and libc.so.0 are the host C library itself:
   this empty library only carries the name and depends on it. */
