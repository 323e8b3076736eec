// The install of an update on Linux. A release archive
// "kilnbrook2-VERSION-linux-x86_64.tar.gz" holds one folder: the executable,
// its resource folder and the marker file RELEASE. It is unpacked by tar
// into a new folder beside the installed one, checked, and swapped with the
// installed folder in one rename; until that rename the installed folder is
// left as it was.
#ifndef KLB_RELEASE_H
#define KLB_RELEASE_H

#include <stddef.h>

#define RELEASE_PROGRAM "kilnbrook-tcc"
#define RELEASE_MARKER "RELEASE"

// Reads the whole gzip-compressed tar archive: every member must be a file
// or a folder below one top folder, with no absolute path and no "." or
// ".." in it. top receives the folder's name.
bool release_scan(const char *archive, char *top, size_t top_size, char *msg, size_t msg_size);
// Unpacks the archive beside install (a folder path without a trailing
// '/'), checks the new folder (RELEASE there, its program answers
// --version) and swaps it with install. False leaves install untouched.
bool release_install(const char *archive, const char *install, char *msg, size_t msg_size);
// Starts install's program with the null-terminated arguments after its
// name, without waiting.
bool release_start(const char *install, const char *const *args, char *msg, size_t msg_size);

#endif
