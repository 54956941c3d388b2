// velk5ssl_alloc_test.cpp: the toolkit's initialisation, as the client
// library's ldap_ssl_client_init drives it (environment open, session timeout,
// key database and password, environment init), with the k-th allocation of
// the calling thread failing (tests/support/failing_alloc.h): OpenSSL's
// allocations reach the fixture too, through CRYPTO_malloc and malloc.
//
// OpenSSL initialises itself once per process and remembers a failure, so
// every attempt runs in a child forked from a parent that has not used
// OpenSSL: each attempt meets OpenSSL's initialisation afresh. An attempt
// must end with code 4 (memory ran out) or with success, and a success must
// have read every bag of the key database: the client certificate is found
// by its label, and the trust anchor verifies the test server in a
// handshake. A failed attempt is followed, in the same child, by one with
// nothing failing, which must answer the same way: OpenSSL's initialisation,
// had it failed in the first, must not leave the second crashing or reading
// the key database short. Under LeakSanitizer each child checks the
// toolkit's own allocations for leaks once it has closed everything.
//
// The work makes some forty thousand allocations. The ctest target
// velk5ssl_alloc_test fails every 50th (k = 1, 51, 101, ...); the executable
// velk5ssl_alloc_sweep, built from this file with a stride of 1 but not
// registered in ctest, fails every one of them: run it by hand (about ten
// minutes, half an hour under the sanitizers).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "failing_alloc.h"
#include "velk_fixture.h"
#include "velkcodes.h"
#include "velkssl.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// Only the toolkit's own allocations are checked for leaks. OpenSSL leaks
// when an allocation fails while it builds its default library context or
// its table of algorithm names (each once per process), and its frames,
// without frame pointers, do not tell those allocations from others made
// inside OpenSSL.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
    return "leak:libcrypto.so\n"
           "leak:libssl.so\n";
}
#endif

#ifndef VELK_ALLOC_STRIDE
#define VELK_ALLOC_STRIDE 50
#endif

namespace {

using qorldap_test::TestPki;
using velk_test::PeerServer;
using velk_test::pki_file;

// What a child found, sent to the parent through a pipe.
struct Report {
    int rc;            // the code of the initialisation
    int failed;        // the armed allocation was reached
    unsigned seen;     // allocations made while armed
    int again_rc;      // after a failure: the code of the initialisation again
    int label_rc;      // after a success: selecting the client certificate
    int handshake_rc;  // after a success: a handshake with the test server
    int leaks;         // LeakSanitizer found leaks
};

// What the environment is made of: a key database, or PEM files (their
// names made before any allocation is failed).
enum class Kind { kKeyDatabase, kPemFiles };

struct Files {
    explicit Files(Kind k)
        : kind(k), kdb(pki_file("client.kdb")), ca(pki_file("ca.pem")), cert(pki_file("client.pem")),
          key(pki_file("client.key")) {}
    Kind kind;
    std::string kdb, ca, cert, key;
};

// The toolkit calls of ldap_ssl_client_init with a key database and its
// password, or with the test CA's PEM file and the client's certificate
// and key files.
int client_init(velk_handle *env, const Files &files) {
    int rc = velk_environment_open(env);
    if (rc == 0) rc = velk_attribute_set_numeric_value(*env, VELK_V3_SESSION_TIMEOUT, 43200);
    if (files.kind == Kind::kKeyDatabase) {
        if (rc == 0) rc = velk_attribute_set_buffer(*env, VELK_KEYRING_FILE, files.kdb.c_str(), 0);
        if (rc == 0) rc = velk_attribute_set_buffer(*env, VELK_KEYRING_PW, TestPki::kdb_password(), 0);
    } else {
        if (rc == 0) rc = velk_attribute_set_buffer(*env, VELK_CA_FILE, files.ca.c_str(), 0);
        if (rc == 0) rc = velk_attribute_set_buffer(*env, VELK_CERT_FILE, files.cert.c_str(), 0);
        if (rc == 0) rc = velk_attribute_set_buffer(*env, VELK_KEY_FILE, files.key.c_str(), 0);
    }
    if (rc == 0) rc = velk_environment_init(*env);
    return rc;
}

// With nothing failing any more: the client certificate and the trust anchor
// are there (the PEM files' certificate goes out without a label, to a
// server that demands one).
void check_bags(velk_handle env, Kind kind, Report &report) {
    velk_handle soc = nullptr;
    report.label_rc = velk_secure_soc_open(env, &soc);
    if (report.label_rc != 0) return;
    if (kind == Kind::kKeyDatabase) {
        report.label_rc = velk_attribute_set_buffer(soc, VELK_KEYRING_LABEL, TestPki::client_label(), 0);
    }
    {
        PeerServer peer;
        if (kind == Kind::kPemFiles) {
            SSL_CTX_load_verify_locations(peer.context(), pki_file("ca.pem").c_str(), nullptr);
            SSL_CTX_set_verify(peer.context(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        peer.start([](SSL *, int) {});
        velk_attribute_set_numeric_value(soc, VELK_FD, peer.client_fd());
        velk_attribute_set_buffer(soc, VELK_PEER_HOST_NAME, "localhost", 0);
        report.handshake_rc = velk_secure_soc_init(soc);
        velk_secure_soc_close(&soc);
    }
}

[[noreturn]] void run_child(unsigned k, const Files &files, int out) {
    alarm(60);  // a hang is a failure too
    Report report{};
    velk_handle env = nullptr;
    qorldap_test::fail_allocation(k);
    report.rc = client_init(&env, files);
    report.failed = qorldap_test::allocation_failed();
    report.seen = qorldap_test::allocations_seen();
    qorldap_test::stop_failing_allocations();
    if (report.rc != 0) {
        if (env != nullptr) velk_environment_close(&env);
        report.again_rc = client_init(&env, files);
    }
    if (report.rc == 0 || report.again_rc == 0) check_bags(env, files.kind, report);
    if (env != nullptr) velk_environment_close(&env);
#if defined(__SANITIZE_ADDRESS__)
    report.leaks = __lsan_do_recoverable_leak_check();
#endif
    ssize_t n = write(out, &report, sizeof report);
    _exit(n == static_cast<ssize_t>(sizeof report) ? 0 : 1);
}

// Runs attempt k in a child; false, with why, when the child died or did
// not report within velk_test::kChildLimit (it is killed then).
bool attempt(unsigned k, const Files &files, Report *report, std::string *why) {
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "pipe failed";
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        run_child(k, files, fds[1]);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + velk_test::kChildLimit;
    ssize_t got = -1;
    if (pid > 0) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0) {
                do {
                    got = read(fds[0], report, sizeof *report);
                } while (got < 0 && errno == EINTR);
            }
            break;
        }
    }
    close(fds[0]);
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    int status = 0;
    std::string waited = velk_test::wait_for_child(pid, deadline, &status);
    if (!waited.empty()) {
        *why = waited;
        return false;
    }
    if (WIFSIGNALED(status)) {
        *why = std::string("killed by signal ") + strsignal(WTERMSIG(status));
        return false;
    }
    if (got != static_cast<ssize_t>(sizeof *report)) {
        *why = "exited with status " + std::to_string(WEXITSTATUS(status)) + " and no report";
        return false;
    }
    return true;
}

void sweep(Kind kind) {
    ASSERT_TRUE(qorldap_test::test_pki().ready()) << qorldap_test::test_pki().error;
    const Files files(kind);
    unsigned attempts = 0, deaths = 0, successes = 0;
    for (unsigned k = 1; deaths < 10; k += VELK_ALLOC_STRIDE) {
        Report r{};
        std::string why;
        attempts++;
        if (!attempt(k, files, &r, &why)) {
            ADD_FAILURE() << "allocation " << k << " failing: the child " << why;
            deaths++;
            continue;
        }
        EXPECT_TRUE(r.rc == 0 || r.rc == VELK_INSUFFICIENT_STORAGE) << "allocation " << k << " failing: code " << r.rc;
        EXPECT_TRUE(r.again_rc == 0 || r.again_rc == VELK_INSUFFICIENT_STORAGE)
            << "allocation " << k << " failing: then code " << r.again_rc;
        if (r.rc == 0) successes++;
        if (r.rc == 0 || r.again_rc == 0) {
            EXPECT_EQ(r.label_rc, 0) << "allocation " << k << " failing: the client certificate was lost";
            EXPECT_EQ(r.handshake_rc, 0) << "allocation " << k << " failing: the trust anchor was lost";
        }
        EXPECT_EQ(r.leaks, 0) << "allocation " << k << " failing: leaks";
        if (!r.failed) {
            EXPECT_EQ(r.rc, 0) << "nothing failing";
            std::printf("%u attempts up to allocation %u of %u, %u of them successes\n", attempts, k, r.seen,
                        successes);
            return;
        }
    }
}

TEST(ToolkitAllocationTest, ClientInitialisationGivesMemoryCodeOrEveryBag) { sweep(Kind::kKeyDatabase); }

// The same with the trust anchor and the client's certificate and key read
// from PEM files.
TEST(ToolkitAllocationTest, PemInitialisationGivesMemoryCodeOrEveryFile) { sweep(Kind::kPemFiles); }

}  // namespace
