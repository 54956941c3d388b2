// tls_policy.h: what the OpenSSL configuration in force lets a TLS context
// of this process do, asked of OpenSSL itself before a test relies on it.
//
// Distributions and administrators ship system-wide policies that remove
// protocol versions, suites and groups (a CipherString with !kDHE,
// MinProtocol = TLSv1.3, a higher security level), and a
// library may be built without some of them. A test that needs one asks
// here first; each function answers an empty string when the policy allows
// it, or else the reason, naming the configuration line that removes it
// (and saying so when the library itself lacks it), for the test to skip
// that case with.
//
// The answers come from a context made fresh with the process's OpenSSL
// configuration (OPENSSL_CONF, or the system's file), the same that the
// toolkit and the tests' OpenSSL servers get.
#ifndef QORLDAP_TEST_TLS_POLICY_H
#define QORLDAP_TEST_TLS_POLICY_H

#include <string>

namespace qorldap_test {

// Whether a client may negotiate protocol version (TLS1_2_VERSION, ...).
std::string tls_policy_refuses_version(int version);

// Whether a client may offer the suite of OpenSSL name suite
// ("DHE-RSA-AES256-GCM-SHA384", or at TLS 1.3 "TLS_AES_128_GCM_SHA256")
// when it names it alone, as the toolkit's cipher specs do: the library
// must have it, and the protocol versions and security level allow it.
std::string tls_policy_refuses_suite(const char *suite);

// The line of the system_default section of the OpenSSL configuration in
// force that sets key ("CipherString", "MinProtocol"), as
// "CipherString = DEFAULT:!kDHE in [section] of /etc/ssl/openssl.cnf", or
// an empty string when no such line is in force.
std::string tls_policy_line(const char *key);

}  // namespace qorldap_test

// Skips the running test (or, in a loop over cases, the rest of it: use
// the functions above with `continue` to skip one case) when reason_expr
// names a reason.
#define QORLDAP_SKIP_IF_POLICY_REFUSES(reason_expr)                     \
    do {                                                               \
        const std::string qorldap_policy_reason_ = (reason_expr);      \
        if (!qorldap_policy_reason_.empty()) GTEST_SKIP() << qorldap_policy_reason_; \
    } while (0)

#endif  // QORLDAP_TEST_TLS_POLICY_H
