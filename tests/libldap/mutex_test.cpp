// Tests of the named mutexes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ldap-int.h"

namespace {

TEST(NamedMutexes, InitialisedOnceFromManyThreadsAndUsable) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++) {
        // Nothing orders the 16 calls, so several may be inside the initialisation at once; each
        // must still report success.
        threads.emplace_back([&] {
            if (ldap_init_all_mutex() != 0) failures++;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    // Both mutexes serialise: a counter bumped under each stays exact.
    for (mutex_type *m : {&SslMutex, &SaslPblockMutex}) {
        // A plain long, so only the mutex keeps the increments from being lost: 8 threads times
        // 1000 rounds give 8000.
        long counter = 0;
        // Drops the joined threads of the previous round; joining one again would throw.
        threads.clear();
        for (int i = 0; i < 8; i++) {
            threads.emplace_back([&] {
                for (int j = 0; j < 1000; j++) {
                    // A failed ASSERT returns from this lambda only: it ends one thread, not the
                    // test.
                    ASSERT_EQ(ldap_mutex_lock(m), 0);
                    counter++;
                    ASSERT_EQ(ldap_mutex_unlock(m), 0);
                }
            });
        }
        for (auto &t : threads) t.join();
        EXPECT_EQ(counter, 8000);
    }
}

TEST(NamedMutexes, NullIsRefused) {
    EXPECT_NE(ldap_mutex_lock(nullptr), 0);
    EXPECT_NE(ldap_mutex_unlock(nullptr), 0);
}

}  // namespace
