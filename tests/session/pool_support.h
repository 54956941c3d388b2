// pool_support.h: what the pool's tests share: owners of a pool and of its
// configuration, the URI of a test server, a log collector, and counters.
#ifndef QORLDAP_TEST_POOL_SUPPORT_H
#define QORLDAP_TEST_POOL_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "ldap_pool.h"
#include "slapd_server.h"

namespace qorldap_test {

struct ConfigFree {
    void operator()(LDAPPoolConfig *c) const { ldap_pool_config_free(c); }
};
using Config = std::unique_ptr<LDAPPoolConfig, ConfigFree>;

// A pool destroyed at the end of the test (with the handles all back).
struct PoolDestroy {
    void operator()(LDAPPool *p) const { EXPECT_EQ(ldap_pool_destroy(p, 5000), LDAP_SUCCESS); }
};
using Pool = std::unique_ptr<LDAPPool, PoolDestroy>;

struct StatsFree {
    void operator()(LDAPPoolStats *s) const { ldap_pool_stats_free(s); }
};
using Stats = std::unique_ptr<LDAPPoolStats, StatsFree>;

inline std::string uri_of(const SlapdServer &s) { return "ldap://127.0.0.1:" + std::to_string(s.port()); }

// A configuration for the servers, bound as alice, with short times so that
// a test takes a fraction of a second.
inline Config make_config(const std::string &uris) {
    LDAPPoolConfig *c = nullptr;
    EXPECT_EQ(ldap_pool_config_new(&c), LDAP_SUCCESS);
    Config config(c);
    EXPECT_EQ(ldap_pool_config_add_uri(c, uris.c_str()), LDAP_SUCCESS);
    EXPECT_EQ(ldap_pool_config_set_simple_bind(c, SlapdServer::alice().dn, SlapdServer::alice().password),
              LDAP_SUCCESS);
    ldap_pool_config_set_int(c, LDAP_POOL_OPT_CONNECT_TIMEOUT_MS, 2000);
    ldap_pool_config_set_int(c, LDAP_POOL_OPT_CHECKOUT_TIMEOUT_MS, 5000);
    ldap_pool_config_set_int(c, LDAP_POOL_OPT_QUARANTINE_MIN_MS, 50);
    ldap_pool_config_set_int(c, LDAP_POOL_OPT_QUARANTINE_MAX_MS, 200);
    ldap_pool_config_set_int(c, LDAP_POOL_OPT_FAILBACK_MS, 300);
    return config;
}

inline Pool make_pool(const LDAPPoolConfig *config) {
    LDAPPool *p = nullptr;
    EXPECT_EQ(ldap_pool_new(&p, config), LDAP_SUCCESS);
    return Pool(p);
}

inline Stats stats_of(LDAPPool *pool) {
    LDAPPoolStats *s = nullptr;
    EXPECT_EQ(ldap_pool_get_stats(pool, &s), LDAP_SUCCESS);
    return Stats(s);
}

// The counter of the pool (server -1) or of a server, now.
inline unsigned long long counter(LDAPPool *pool, int server, int which) {
    Stats s = stats_of(pool);
    return ldap_pool_stats_get(s.get(), server, which);
}

// Every line of the protocol log, as JSON.
struct LogLines {
    std::mutex mu;
    std::string text;
    static void collect(void *arg, const LDAPPoolLogRecord *record) {
        LogLines *self = static_cast<LogLines *>(arg);
        char *line = ldap_pool_log_record_json(record);
        ASSERT_NE(line, nullptr);
        std::lock_guard<std::mutex> lock(self->mu);
        self->text += line;
        std::free(line);
    }
    std::string get() {
        std::lock_guard<std::mutex> lock(mu);
        return text;
    }
};

inline std::string whoami(LDAPPool *pool, int *rc) {
    char *id = nullptr;
    *rc = ldap_pool_whoami_s(pool, -1, &id);
    std::string out = id != nullptr ? id : "(none)";
    std::free(id);
    return out;
}

}  // namespace qorldap_test

#endif
