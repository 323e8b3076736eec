// Outside tools as child processes: the downloads through the curl tool and
// the tools of the self-update. A tool is found on PATH by its name and
// started from an argument array (posix_spawnp), never through a shell, with
// its standard input on /dev/null. Every call blocks its thread until the
// tool ends, except net_spawn without wait.
#ifndef KLB_NET_H
#define KLB_NET_H

#include <spawn.h>
#include <stddef.h>
#include <sys/types.h>

// posix_spawnp of program with the argument list and the file actions. The
// caller's thread may block signals or catch them: the tool starts with an
// empty mask and the default actions. 0 or the error number.
int net_spawnp(pid_t *pid, const char *program, const posix_spawn_file_actions_t *actions,
               const char *const *args);

// Starts args[0] with the null-terminated argument list, its output on
// /dev/null; with wait, blocks until it has ended. True when the process
// could be created; its exit status is not judged, and a process not waited
// for goes on running.
bool net_spawn(const char *const *args, bool wait);

// Runs args[0] and waits for it. True only when it ended normally with
// status 0; otherwise msg gets why, beginning with the tool's name. Its
// standard output and error go into the file output (replaced), or to
// /dev/null without one. A timeout above 0 seconds ends a tool that runs
// longer.
bool net_run(const char *const *args, const char *output, int timeout_s, char *msg, size_t msg_size);

// Downloads url into the file out with the header "Accept: " + accept. A
// download is good when curl ended with status 0, wrote no error text and
// out is not empty; otherwise msg gets a one-line reason. Only https is
// allowed (file too while KLB_UPDATE_URL or KLB_SOUNDFONT_URL is set), and
// redirects only to https. out is left in place on failure.
bool net_fetch(const char *url, const char *out, const char *accept, char *msg, size_t msg_size);

// True when the environment variable is set and not empty.
bool net_env_set(const char *name);

#endif
