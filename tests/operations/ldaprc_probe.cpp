// ldaprc_probe.cpp: prints the process's defaults that the client
// configuration sets, one "name: value" line each, for ldaprc_test.
//   ldaprc_probe SYSTEM_FILE [threads]
// SYSTEM_FILE is read in place of /etc/ldap/ldap.conf (the program is linked
// with the static library, whose internal call sets it), so that the test
// never reads the machine's own. The first line says whether the process
// runs with raised privileges (a set-group-ID copy of the program).
// With "threads", eight threads make the first calls at once, half of them
// ldap_get_option and half ldap_initialize, and the program prints the bases
// they saw ("threads: " and one word each), before the usual lines.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "ldaprc.h"

namespace {

void print_text(const char *name, int option) {
    char *text = nullptr;
    int rc = ldap_get_option(nullptr, option, &text);
    if (rc != LDAP_SUCCESS) {
        std::printf("%s: error %d\n", name, rc);
        return;
    }
    std::printf("%s: %s\n", name, text != nullptr ? text : "(none)");
    ldap_memfree(text);
}

void print_int(const char *name, int option) {
    int v = -12345;
    int rc = ldap_get_option(nullptr, option, &v);
    if (rc != LDAP_SUCCESS) {
        std::printf("%s: error %d\n", name, rc);
        return;
    }
    std::printf("%s: %d\n", name, v);
}

void print_seconds(const char *name, int option) {
    struct timeval *tv = nullptr;
    int rc = ldap_get_option(nullptr, option, &tv);
    if (rc != LDAP_SUCCESS) {
        std::printf("%s: error %d\n", name, rc);
        return;
    }
    if (tv == nullptr) {
        std::printf("%s: (none)\n", name);
        return;
    }
    std::printf("%s: %ld\n", name, static_cast<long>(tv->tv_sec));
    ldap_memfree(tv);
}

// The base the first call of a thread sees: of the defaults (even), or of
// a new handle (odd).
std::string first_base(int index, std::atomic<int> *ready) {
    ready->fetch_add(1);
    while (ready->load() < 8) std::this_thread::yield();
    char *base = nullptr;
    if (index % 2 == 0) {
        if (ldap_get_option(nullptr, LDAP_OPT_DEFBASE, &base) != LDAP_SUCCESS) return "error";
    } else {
        LDAP *ld = nullptr;
        if (ldap_initialize(&ld, nullptr) != LDAP_SUCCESS) return "error";
        ldap_get_option(ld, LDAP_OPT_DEFBASE, &base);
        ldap_unbind_ext(ld, nullptr, nullptr);
    }
    std::string seen = base != nullptr ? base : "(none)";
    ldap_memfree(base);
    return seen;
}

void print_first_bases() {
    std::atomic<int> ready{0};
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { seen[i] = first_base(i, &ready); });
    for (std::thread &t : threads) t.join();
    std::printf("threads:");
    for (const std::string &s : seen) std::printf(" %s", s.c_str());
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    bool threads = argc == 3 && std::strcmp(argv[2], "threads") == 0;
    if (argc != 2 && !threads) {
        std::fprintf(stderr, "usage: ldaprc_probe SYSTEM_FILE [threads]\n");
        return 2;
    }
    qorldap::set_ldaprc_system_file(argv[1]);
    if (threads) print_first_bases();
    std::printf("privileged: %s\n", getgid() != getegid() || getuid() != geteuid() ? "yes" : "no");
    print_text("uri", LDAP_OPT_URI);
    print_text("base", LDAP_OPT_DEFBASE);
    print_int("deref", LDAP_OPT_DEREF);
    print_int("sizelimit", LDAP_OPT_SIZELIMIT);
    print_int("timelimit", LDAP_OPT_TIMELIMIT);
    print_seconds("timeout", LDAP_OPT_TIMEOUT);
    print_seconds("network_timeout", LDAP_OPT_NETWORK_TIMEOUT);
    print_int("version", LDAP_OPT_PROTOCOL_VERSION);
    print_int("keepalive_idle", LDAP_OPT_X_KEEPALIVE_IDLE);
    print_int("keepalive_probes", LDAP_OPT_X_KEEPALIVE_PROBES);
    print_int("keepalive_interval", LDAP_OPT_X_KEEPALIVE_INTERVAL);
    print_text("tls_cacert", LDAP_OPT_X_TLS_CACERTFILE);
    print_text("tls_cacertdir", LDAP_OPT_X_TLS_CACERTDIR);
    print_text("tls_cert", LDAP_OPT_X_TLS_CERTFILE);
    print_text("tls_key", LDAP_OPT_X_TLS_KEYFILE);
    print_text("tls_cipher_suite", LDAP_OPT_X_TLS_CIPHER_SUITE);
    print_text("tls_ecname", LDAP_OPT_X_TLS_ECNAME);
    print_text("tls_crlfile", LDAP_OPT_X_TLS_CRLFILE);
    print_int("tls_protocol_min", LDAP_OPT_X_TLS_PROTOCOL_MIN);
    print_int("tls_protocol_max", LDAP_OPT_X_TLS_PROTOCOL_MAX);
    print_int("tls_reqcert", LDAP_OPT_X_TLS_REQUIRE_CERT);
    print_int("tls_reqsan", LDAP_OPT_X_TLS_REQUIRE_SAN);
    print_int("tls_crlcheck", LDAP_OPT_X_TLS_CRLCHECK);
    // A new handle starts with them.
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, nullptr) == LDAP_SUCCESS) {
        char *base = nullptr;
        ldap_get_option(ld, LDAP_OPT_DEFBASE, &base);
        std::printf("handle_base: %s\n", base != nullptr ? base : "(none)");
        ldap_memfree(base);
        ldap_unbind_ext(ld, nullptr, nullptr);
    }
    return 0;
}
