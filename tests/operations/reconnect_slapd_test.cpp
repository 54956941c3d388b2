// reconnect_slapd_test.cpp: what a handle does when its connection goes or
// its server stays silent, against a throwaway slapd that the tests stop and
// start again on its port, and a listening socket that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ldap-int.h"
#include "ldap.h"
#include "process_state.h"
#include "slapd_server.h"

namespace {

using qorldap_test::SlapdOptions;
using qorldap_test::SlapdServer;
using qorldap_test::SlapdUser;
using qorldap_test::test_pki;

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

Handle open_handle(const std::string &uris) {
    LDAP *raw = nullptr;
    EXPECT_EQ(ldap_initialize(&raw, uris.c_str()), LDAP_SUCCESS);
    return Handle(raw);
}

std::string url_of(int port) { return "ldap://127.0.0.1:" + std::to_string(port); }

struct WhoAmI {
    int rc;
    std::string identity;
};

WhoAmI who_am_i(LDAP *ld) {
    berval *id = nullptr;
    int rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
    WhoAmI w{rc, id != nullptr ? std::string(id->bv_val, id->bv_len) : ""};
    ber_bvfree(id);
    return w;
}

std::string diagnostic(LDAP *ld) {
    char *text = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text);
    std::string s = text != nullptr ? text : "";
    ldap_memfree(text);
    return s;
}

// A server that accepts connections (the kernel completes them from the
// backlog) and never answers; what was sent to it can be read afterwards.
class SilentServer {
  public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ == -1 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() {
        if (fd_ != -1) close(fd_);
    }
    int port() const { return port_; }
    // The bytes that reached the connections made so far, one string each.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c == -1) break;
            std::string bytes;
            char buf[4096];
            ssize_t n;
            while ((n = recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0) bytes.append(buf, static_cast<size_t>(n));
            close(c);
            out.push_back(bytes);
        }
        return out;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// What the application's rebind procedure is given and answers with.
struct RebindCall {
    SlapdUser user;
    int calls = 0;
    std::string url;
    ber_tag_t request = 0;
};

int rebind_as(LDAP *ld, const char *url, ber_tag_t request, ber_int_t, void *params) {
    auto *call = static_cast<RebindCall *>(params);
    call->calls++;
    call->url = url;
    call->request = request;
    return ldap_simple_bind_s(ld, call->user.dn, call->user.password);
}

class Reconnect : public ::testing::Test {
  protected:
    static SlapdServer &server() {
        static SlapdServer *s = new SlapdServer(SlapdOptions{});
        return *s;
    }
    void SetUp() override { ASSERT_TRUE(server().running()) << server().error(); }
};

// A handle whose bound connection went never goes on anonymously: without
// a rebind procedure it fails until the application binds again; with one,
// the procedure binds the new connection before the operation. Binds that
// leave the connection anonymous reconnect as before.
TEST_F(Reconnect, LostBindIsNeverReplacedByAnAnonymousConnection) {
    const SlapdUser alice = SlapdServer::alice();
    const SlapdUser wrong = {alice.dn, "not-the-password"};
    const SlapdUser none = {"", ""};
    const std::string alice_id = std::string("dn:") + alice.dn;
    struct Case {
        const char *name;
        SlapdUser bind;       // bound before the restart
        int bind_rc;
        const SlapdUser *rebind;  // the rebind procedure binds as this, or none is set
        int first_rc;         // of the first who-am-I after the restart
        std::string first_id;
        bool text_names_dn;
    } cases[] = {
        {"bound, no rebind procedure", alice, LDAP_SUCCESS, nullptr, LDAP_SERVER_DOWN, "", true},
        {"bound, rebind procedure", alice, LDAP_SUCCESS, &alice, LDAP_SUCCESS, alice_id, false},
        {"bound, rebind procedure fails", alice, LDAP_SUCCESS, &wrong, LDAP_INVALID_CREDENTIALS, "", true},
        {"anonymous bind", none, LDAP_SUCCESS, nullptr, LDAP_SUCCESS, "", false},
        {"failed bind", wrong, LDAP_INVALID_CREDENTIALS, nullptr, LDAP_SUCCESS, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle ld = open_handle(url_of(server().port()));
        ASSERT_NE(ld, nullptr);
        RebindCall call;
        call.user = c.rebind != nullptr ? *c.rebind : none;
        if (c.rebind != nullptr) {
            ASSERT_EQ(ldap_set_rebind_proc(ld.get(), rebind_as, &call), LDAP_SUCCESS);
        }
        ASSERT_EQ(ldap_simple_bind_s(ld.get(), c.bind.dn, c.bind.password), c.bind_rc);
        ASSERT_EQ(who_am_i(ld.get()).rc, LDAP_SUCCESS);
        ASSERT_TRUE(server().restart()) << server().error();
        WhoAmI first = who_am_i(ld.get());
        EXPECT_EQ(first.rc, c.first_rc) << diagnostic(ld.get());
        EXPECT_EQ(first.identity, c.first_id);
        std::string text = diagnostic(ld.get());
        if (c.text_names_dn) {
            EXPECT_NE(text.find(alice.dn), std::string::npos) << text;
            EXPECT_EQ(text.find(alice.password), std::string::npos) << text;
            EXPECT_EQ(text.find(wrong.password), std::string::npos) << text;
        }
        if (c.rebind != nullptr) {
            EXPECT_EQ(call.calls, 1);
            EXPECT_EQ(call.url, url_of(server().port()));
            EXPECT_EQ(call.request, static_cast<ber_tag_t>(LDAP_REQ_EXTENDED));
        }
        if (c.first_rc == LDAP_SUCCESS) continue;
        // Still lost until a bind: the next operation fails the same way.
        EXPECT_EQ(who_am_i(ld.get()).rc, c.rebind != nullptr ? c.first_rc : LDAP_SERVER_DOWN);
        ASSERT_EQ(ldap_set_rebind_proc(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
        // A new bind reconnects.
        ASSERT_EQ(ldap_simple_bind_s(ld.get(), alice.dn, alice.password), LDAP_SUCCESS);
        EXPECT_EQ(who_am_i(ld.get()).identity, alice_id);
    }
}

// A first URL whose server accepts and never answers: an idempotent first
// request goes to the next URL once the first-answer limit ran out; an
// update fails with LDAP_TIMEOUT, written once, to the silent server only.
TEST_F(Reconnect, SilentFirstServerIsLeftForTheNextUrl) {
    const SlapdUser admin = SlapdServer::admin();
    const std::string entry = std::string("cn=once,") + SlapdServer::base_dn();
    struct Case {
        const char *name;
        int (*run)(LDAP *ld, const std::string &entry);
        int rc;
    } cases[] = {
        {"search", [](LDAP *ld, const std::string &) {
             LDAPMessage *res = nullptr;
             int rc = ldap_search_ext_s(ld, SlapdServer::base_dn(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                                        nullptr, nullptr, nullptr, 0, &res);
             ldap_msgfree(res);
             return rc;
         }, LDAP_SUCCESS},
        {"who am I", [](LDAP *ld, const std::string &) { return who_am_i(ld).rc; }, LDAP_SUCCESS},
        {"bind", [](LDAP *ld, const std::string &) {
             return ldap_simple_bind_s(ld, SlapdServer::admin().dn, SlapdServer::admin().password);
         }, LDAP_SUCCESS},
        {"add", [](LDAP *ld, const std::string &dn) {
             char oc[] = "objectClass", cn[] = "cn";
             char *ocv[] = {const_cast<char *>("organizationalRole"), nullptr};
             char *cnv[] = {const_cast<char *>("once"), nullptr};
             LDAPMod m1{LDAP_MOD_ADD, oc, {ocv}}, m2{LDAP_MOD_ADD, cn, {cnv}};
             LDAPMod *mods[] = {&m1, &m2, nullptr};
             return ldap_add_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
         }, LDAP_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SilentServer silent;
        ASSERT_NE(silent.port(), 0);
        Handle ld = open_handle(url_of(silent.port()) + " " + url_of(server().port()));
        ASSERT_NE(ld, nullptr);
        timeval first{0, 200000}, op{20, 0};
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_FIRST_ANSWER_TIMEOUT, &first), LDAP_SUCCESS);
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &op), LDAP_SUCCESS);
        EXPECT_EQ(c.run(ld.get(), entry), c.rc) << diagnostic(ld.get());
        std::vector<std::string> got = silent.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].empty()) << "the request reached the silent server";
        if (c.rc != LDAP_SUCCESS) {
            // Nothing reached the live server: the entry is not there.
            Handle check = open_handle(url_of(server().port()));
            ASSERT_EQ(ldap_simple_bind_s(check.get(), admin.dn, admin.password), LDAP_SUCCESS);
            LDAPMessage *res = nullptr;
            EXPECT_EQ(ldap_search_ext_s(check.get(), entry.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                                        nullptr, nullptr, nullptr, 0, &res),
                      LDAP_NO_SUCH_OBJECT);
            ldap_msgfree(res);
        }
    }
    // The option reads back as set, and as the network timeout until set.
    Handle ld = open_handle(url_of(server().port()));
    timeval net{7, 0};
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &net), LDAP_SUCCESS);
    timeval *tv = nullptr;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_FIRST_ANSWER_TIMEOUT, &tv), LDAP_SUCCESS);
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(tv->tv_sec, 7);
    ldap_memfree(tv);
    // New handles take the process's default (set in a child: it stays).
    EXPECT_TRUE(qorldap_test::RunInChild([] {
        timeval dflt{0, 300000};
        ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_FIRST_ANSWER_TIMEOUT, &dflt), LDAP_SUCCESS);
        Handle fresh = open_handle("ldap://127.0.0.1:389");
        timeval *got = nullptr;
        ASSERT_EQ(ldap_get_option(fresh.get(), LDAP_OPT_X_FIRST_ANSWER_TIMEOUT, &got), LDAP_SUCCESS);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->tv_sec, 0);
        EXPECT_EQ(got->tv_usec, 300000);
        ldap_memfree(got);
    }));
}

void on_alarm(int) {}

// LDAP_OPT_RESTART: a signal that interrupts the wait for an answer ends the
// call with LDAP_SERVER_DOWN while off, and the wait goes on to its limit
// (LDAP_TIMEOUT) while on.
TEST_F(Reconnect, RestartOptionDecidesWhetherASignalEndsTheWait) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    struct Case {
        void *restart;
        int result;  // of ldap_result
        int code;
    } cases[] = {{LDAP_OPT_OFF, -1, LDAP_SERVER_DOWN}, {LDAP_OPT_ON, -1, LDAP_TIMEOUT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.restart == LDAP_OPT_ON ? "restart on" : "restart off");
        SilentServer silent;
        Handle ld = open_handle(url_of(silent.port()));
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_RESTART, c.restart), LDAP_SUCCESS);
        int msgid = 0;
        ASSERT_EQ(ldap_extended_operation(ld.get(), "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, &msgid),
                  LDAP_SUCCESS);
        itimerval timer{{0, 0}, {0, 100000}};
        ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
        timeval limit{1, 0};
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_result(ld.get(), msgid, 1, &limit, &res), c.result);
        int code = 0;
        ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &code);
        EXPECT_EQ(code, c.code);
        ldap_msgfree(res);
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    sigaction(SIGALRM, &old, nullptr);
}

// A handle that StartTLS secured runs it again on the connection it opens
// after the old one went, before anything else, and binds again over it:
// with the handle's TLS settings, and with the process's key database
// (ldap_ssl_client_init, in a child of its own), whose handles must not
// start a direct handshake on the plain port.
TEST(ReconnectTls, StartTlsRunsAgainOnTheNewConnection) {
    ASSERT_TRUE(test_pki().ready()) << test_pki().error;
    SlapdOptions options;
    options.tls = true;
    options.require_tls = true;
    SlapdServer s(options);
    ASSERT_TRUE(s.running()) << s.error();
    const SlapdUser bob = SlapdServer::bob();
    // The connection goes with the server, or by a shutdown of its socket
    // (in the child, which cannot restart its parent's server).
    auto restart = [&](LDAP *) { ASSERT_TRUE(s.restart()) << s.error(); };  // NOLINT
    auto cut = [](LDAP *ld) {
        int fd = -1;
        ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_DESC, &fd), LDAP_SUCCESS);
        ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
    };
    auto run = [&](bool key_database, auto lose) {
        for (bool rebind : {false, true}) {
            SCOPED_TRACE(rebind ? "bound, with a rebind procedure" : "anonymous");
            Handle ld = open_handle(url_of(s.port()));
            if (!key_database) {
                ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, test_pki().file("ca.pem").c_str()),
                          LDAP_SUCCESS);
                int newctx = 0;
                ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &newctx), LDAP_SUCCESS);
            }
            ASSERT_EQ(ldap_start_tls_s(ld.get(), nullptr, nullptr), LDAP_SUCCESS);
            RebindCall call;
            call.user = bob;
            if (rebind) {
                ASSERT_EQ(ldap_set_rebind_proc(ld.get(), rebind_as, &call), LDAP_SUCCESS);
                ASSERT_EQ(ldap_simple_bind_s(ld.get(), bob.dn, bob.password), LDAP_SUCCESS);
            }
            ASSERT_EQ(who_am_i(ld.get()).rc, LDAP_SUCCESS);
            lose(ld.get());
            // The server requires TLS: an answer at all shows the new
            // connection was secured before the request.
            WhoAmI w = who_am_i(ld.get());
            EXPECT_EQ(w.rc, LDAP_SUCCESS) << diagnostic(ld.get());
            EXPECT_EQ(w.identity, rebind ? std::string("dn:") + bob.dn : "");
            EXPECT_EQ(ldap_tls_inplace(ld.get()), 1);
        }
    };
    {
        SCOPED_TRACE("the handle's TLS settings");
        run(false, restart);
        run(false, cut);
    }
    EXPECT_TRUE(qorldap_test::RunInChild([&] {
        SCOPED_TRACE("the process's key database");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        static char path[] = VELK5SSL_PATH;
        velkLibrary = path;
#endif
        int reason = 0;
        ASSERT_EQ(ldap_ssl_client_init(test_pki().file("client.kdb").c_str(), qorldap_test::TestPki::kdb_password(),
                                       0, &reason),
                  LDAP_SUCCESS);
        run(true, cut);
    }));
}

}  // namespace
