// coexist_test.cpp: qorldap beside the system's LDAP client library in one
// process. This program calls qorldap; the peer library (peer.c) and libcurl
// call the system's libldap and liblber, which export many of the same
// names (ldap_initialize, ldap_result, ber_free, ldap_err2string, ...).
// Each caller must reach its own library, whatever the order in which the
// libraries were linked and loaded: qorldap's names carry the version
// QORLDAP_1 and the system library's its own, so the dynamic linker binds a
// reference only to the library it was linked against. The program is
// built with qorldap linked first and with it linked last, and run once
// more with the system library preloaded, ahead of every other library.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ldap.h"
#include "peer.h"
#include "slapd_server.h"

namespace {

using qorldap_test::SlapdServer;
using qorldap_test::SlapdUser;

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

struct PeerClose {
    void operator()(void *handle) const { coexist_peer_close(handle); }
};
using PeerHandle = std::unique_ptr<void, PeerClose>;

class CoexistTest : public qorldap_test::SlapdTest {
  protected:
    // What coexist_system_ldap_preloaded preloads (the system library, and
    // in the AddressSanitizer build its runtime first) is for this process
    // only, not for the server's harness and slapd, which it would upset.
    static void SetUpTestSuite() { unsetenv("LD_PRELOAD"); }

    std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(server().port()); }

    // A qorldap handle bound as user; the bind's code in *rc.
    Handle connect(const SlapdUser &user, const char *password, int *rc) {
        Handle ld(ldap_init(server().host(), server().port()));
        EXPECT_NE(ld, nullptr);
        if (ld == nullptr) return ld;
        berval cred{static_cast<ber_len_t>(std::strlen(password)), const_cast<char *>(password)};
        *rc = ldap_sasl_bind_s(ld.get(), user.dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
        return ld;
    }

    // The first value of attr of the entry dn through qorldap, read the way
    // the peer reads it (asynchronous search, attribute walk, ber_free);
    // "error N" for a failure.
    static std::string read(LDAP *ld, const char *dn, const char *attr) {
        int msgid = 0;
        int rc = ldap_search_ext(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                                 nullptr, 0, &msgid);
        if (rc != LDAP_SUCCESS) return "error " + std::to_string(rc);
        timeval limit{10, 0};
        LDAPMessage *res = nullptr;
        if (ldap_result(ld, msgid, 1, &limit, &res) <= 0) return "error " + std::to_string(ldap_get_errno(ld));
        std::string value = "error no " + std::string(attr);
        LDAPMessage *entry = ldap_first_entry(ld, res);
        BerElement *ber = nullptr;
        for (char *name = entry ? ldap_first_attribute(ld, entry, &ber) : nullptr; name != nullptr;
             name = ldap_next_attribute(ld, entry, ber)) {
            if (strcasecmp(name, attr) == 0) {
                berval **vals = ldap_get_values_len(ld, entry, name);
                if (vals != nullptr && vals[0] != nullptr) value.assign(vals[0]->bv_val, vals[0]->bv_len);
                ldap_value_free_len(vals);
            }
            ldap_memfree(name);
        }
        ber_free(ber, 0);
        ldap_msgfree(res);
        return value;
    }

    // The first value of attr of the entry dn through the peer.
    static std::string peer_read(void *handle, const char *dn, const char *attr) {
        char value[256];
        int rc = coexist_peer_read(handle, dn, attr, value, sizeof value);
        return rc == 0 ? std::string(value) : "error " + std::to_string(rc);
    }
};

constexpr SlapdUser kAlice = SlapdServer::alice();
constexpr SlapdUser kBob = SlapdServer::bob();

// Fixed texts and the vendor tell the libraries apart: qorldap's
// LDAP_SERVER_DOWN is 0x51, the system library's is -1, and their messages
// differ.
TEST_F(CoexistTest, EachLibraryAnswersItsOwnCallers) {
    char vendor[64] = "";
    ASSERT_EQ(coexist_peer_vendor(vendor, sizeof vendor), 0);
    EXPECT_STREQ(vendor, "OpenLDAP");
    const struct {
        int code;
        const char *ours;
    } cases[] = {
        {LDAP_BUSY, "DSA is busy"},
        {LDAP_SERVER_DOWN, "Can't contact LDAP server"},
        {LDAP_OTHER, "Unknown error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(ldap_err2string(c.code), c.ours);
        EXPECT_STRNE(coexist_peer_err2string(c.code), c.ours);
    }
    EXPECT_STREQ(coexist_peer_err2string(LDAP_INVALID_CREDENTIALS), "Invalid credentials");
}

// Both libraries hold a bound connection at once and take turns.
TEST_F(CoexistTest, InterleavedRoundTrips) {
    int rc = -1;
    Handle ours = connect(kAlice, kAlice.password, &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
    int peer_rc = -1;
    PeerHandle peer(coexist_peer_open(uri().c_str(), kBob.dn, kBob.password, &peer_rc));
    ASSERT_NE(peer, nullptr) << coexist_peer_err2string(peer_rc);

    EXPECT_EQ(read(ours.get(), kBob.dn, "mail"), "bob@example.com");
    EXPECT_EQ(peer_read(peer.get(), kAlice.dn, "mail"), "alice@example.com");
    EXPECT_EQ(read(ours.get(), kAlice.dn, "cn"), "Alice Example");
    EXPECT_EQ(peer_read(peer.get(), kBob.dn, "cn"), "Bob Example");

    // A wrong password, each library reporting it in its own way.
    PeerHandle refused(coexist_peer_open(uri().c_str(), kAlice.dn, "wrong", &peer_rc));
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(peer_rc, LDAP_INVALID_CREDENTIALS);
    Handle wrong = connect(kBob, "wrong", &rc);
    EXPECT_EQ(rc, LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_get_errno(wrong.get()), LDAP_INVALID_CREDENTIALS);

    EXPECT_EQ(read(ours.get(), kAlice.dn, "mail"), "alice@example.com");
    EXPECT_EQ(peer_read(peer.get(), kBob.dn, "mail"), "bob@example.com");
}

size_t append_to(char *data, size_t size, size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

// libcurl reads an entry over ldap:// (through the system library) while a
// qorldap handle stays bound beside it.
TEST_F(CoexistTest, CurlFetchesAnEntry) {
    int rc = -1;
    Handle ours = connect(kAlice, kAlice.password, &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        ASSERT_NE(curl, nullptr);
        std::string body;
        std::string url = uri() + "/" + kBob.dn + "?mail,cn?base?(objectClass=*)";
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_to);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
        CURLcode code = curl_easy_perform(curl.get());
        EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
        EXPECT_NE(body.find(std::string("DN: ") + kBob.dn), std::string::npos) << body;
        EXPECT_NE(body.find("mail: bob@example.com"), std::string::npos) << body;
        EXPECT_NE(body.find("cn: Bob Example"), std::string::npos) << body;

        EXPECT_EQ(read(ours.get(), kBob.dn, "mail"), "bob@example.com");
    }
    curl_global_cleanup();
}

}  // namespace
