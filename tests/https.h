// A local HTTPS server for download tests: a self-signed certificate made
// with openssl, tests/https_server.py serving a folder on 127.0.0.1, and
// curl told to trust that certificate through CURL_CA_BUNDLE (this process
// and its children only).
#ifndef KLB_TESTS_HTTPS_H
#define KLB_TESTS_HTTPS_H

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/testutil.h"

extern char **environ;

struct HttpsServer {
    pid_t pid = -1;
    std::string base;  // "https://127.0.0.1:PORT"
    std::string cert;

    // Empty when it runs; else why it could not start.
    std::string start(const std::string &root) {
        std::string dir = test_tmpdir("https");
        cert = dir + "/cert.pem";
        std::string key = dir + "/key.pem", portfile = dir + "/port", out;
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                          key + " -out " + cert;
        if (run_command(cmd, &out) != 0) return "openssl: " + out;
        std::string script = source_path("tests/https_server.py");
        const char *argv[] = {"python3", script.c_str(), cert.c_str(), key.c_str(), root.c_str(),
                              portfile.c_str(), nullptr};
        if (posix_spawnp(&pid, "python3", nullptr, nullptr, (char *const *)argv, environ) != 0)
            return "cannot start python3";
        for (int i = 0; i < 500; i++) {
            std::string port = read_text(portfile);
            if (!port.empty()) {
                base = "https://127.0.0.1:" + port;
                setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
                return "";
            }
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return "the server ended at once";
            }
            usleep(10000);
        }
        return "the server did not start";
    }
    ~HttpsServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// True when the tool is on PATH.
inline bool have_tool(const char *name) {
    return run_command(std::string("command -v ") + name + " >/dev/null") == 0;
}

#endif
