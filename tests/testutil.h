// Helpers shared by the test programs: temporary folders, fixture paths and
// catching rc_fatal in-process.
#ifndef KLB_TESTUTIL_H
#define KLB_TESTUTIL_H

#include <string>
#include <vector>

// A fresh empty folder under the system temporary folder, removed at exit.
std::string test_tmpdir(const char *tag);
// Path of a file below the source tree or the build tree.
std::string source_path(const char *rel);
std::string binary_path(const char *rel);
void write_text(const std::string &path, const std::string &text);
std::string read_text(const std::string &path);
// The file's complete lines, without their newlines (a last line without one is left out).
std::vector<std::string> read_lines(const std::string &path);
// Runs fn; returns the text rc_fatal was called with, or "" when it returned.
std::string catch_rc_fatal(void (*fn)(void *), void *arg);
// Runs a shell command, returns its exit status; output into *out when given.
int run_command(const std::string &cmd, std::string *out = nullptr);
// Runs fn in a forked child (for code that exits or keeps process-wide
// state); returns the child's exit status, or 128 + signal. Standard output
// and standard error of the child go into *out when given.
int run_forked(void (*fn)(void *), void *arg, std::string *out = nullptr);

#endif
