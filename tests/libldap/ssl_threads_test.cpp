// The lock order of the SSL modules under many threads: handles secure and
// close their connections (taking the handle's lock, then SslMutex) while
// other threads replace the process's environment and make and release SSL
// handles (SslMutex alone). Run under ThreadSanitizer, which reports any race
// and any inversion of the two locks; the toolkit is the test double.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ldap-int.h"
#include "process_state.h"
#include "velk_double.h"

namespace {

using qorldap_test::RunInChild;
using qorldap_test::VelkDouble;

constexpr int kHandles = 6;
constexpr int kReplacers = 2;
constexpr int kRounds = 40;

// One handle of its own: secures its connection (by ssl_connection, and by
// ldap_ssl_start, which takes another reference) and closes it, round after
// round.
void secure_and_close(std::atomic<int> *failures) {
    LDAP *ld = ldap_ssl_init("localhost", 636, nullptr);
    if (ld == nullptr) {
        ++*failures;
        return;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ++*failures;
        ldap_unbind(ld);
        return;
    }
    ld->ld_sb->sb_sd = fds[0];
    for (int i = 0; i < kRounds; i++) {
        int rc = i % 4 == 0 ? ldap_ssl_start(ld, nullptr, nullptr, nullptr) : ssl_connection(ld, ld->ld_sb, nullptr);
        if (rc != LDAP_SUCCESS) ++*failures;
        ssl_close(ld, ld->ld_sb);
    }
    if (ldap_unbind(ld) != LDAP_SUCCESS) ++*failures;
    close(fds[1]);
}

void replace_environments(std::atomic<int> *failures) {
    for (int i = 0; i < kRounds; i++) {
        if (ldap_ssl_environment_init(nullptr, nullptr, 0, nullptr) != LDAP_SUCCESS) ++*failures;
        LDAP *ld = ldap_ssl_init("localhost", 636, nullptr);
        if (ld == nullptr || ldap_unbind(ld) != LDAP_SUCCESS) ++*failures;
    }
}

TEST(SslThreads, SecuringClosingAndReplacingAtOnce) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        toolkit.record(false);
        velkLibrary = const_cast<char *>(VELK_DOUBLE);
        ASSERT_EQ(ldap_ssl_client_init(nullptr, nullptr, 0, nullptr), LDAP_SUCCESS);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kHandles; t++) threads.emplace_back(secure_and_close, &failures);
        for (int t = 0; t < kReplacers; t++) threads.emplace_back(replace_environments, &failures);
        for (auto &th : threads) th.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(toolkit.misuse(), 0) << "no toolkit handle used after it was closed";
        EXPECT_EQ(toolkit.open_sockets(), 0);
        EXPECT_EQ(toolkit.open_environments(), 1) << "only the current environment is left";
    }));
}

}  // namespace
