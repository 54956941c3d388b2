// velk_main.cpp: the main of the toolkit's test executables. Before anything
// initialises OpenSSL it gives the process an OpenSSL configuration of its
// own, with an empty system_default section: no system-wide TLS policy (a
// CipherString without DHE, a MinProtocol, a list of groups) stands between
// the tests and the toolkit's behaviour. The configuration that was in force
// is kept for the tests that run a child under it (velk_fixture.h). The
// process ignores SIGPIPE: its OpenSSL servers write to sockets that the
// tests may shut down under them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "velk_fixture.h"

namespace {

std::string g_own_conf;
pid_t g_owner = 0;

void remove_own_conf() {
    // Only the process that wrote it: a forked child that exits must not
    // take it from its parent.
    if (!g_own_conf.empty() && getpid() == g_owner) unlink(g_own_conf.c_str());
}

// Writes the configuration and points OPENSSL_CONF at it; false when no
// private file could be written.
bool use_own_configuration() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/velk-openssl-XXXXXX.cnf";
    int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) return false;
    const char text[] =
        "# The toolkit's tests: OpenSSL's own defaults, no system-wide TLS policy.\n"
        "openssl_conf = qorldap_velk_init\n"
        "[qorldap_velk_init]\n"
        "ssl_conf = qorldap_velk_ssl\n"
        "[qorldap_velk_ssl]\n"
        "system_default = qorldap_velk_defaults\n"
        "[qorldap_velk_defaults]\n";
    bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    close(fd);
    g_own_conf = pattern;
    g_owner = getpid();
    std::atexit(remove_own_conf);
    if (!written) return false;
    setenv(velk_test::kOuterOpenSslConf, velk_test::environment_value("OPENSSL_CONF").c_str(), 1);
    setenv("OPENSSL_CONF", g_own_conf.c_str(), 1);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (getenv(velk_test::kOuterOpenSslConf) == nullptr && !use_own_configuration()) {
        std::fprintf(stderr, "cannot write the tests' OpenSSL configuration to %s\n",
                     std::filesystem::temp_directory_path().c_str());
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
