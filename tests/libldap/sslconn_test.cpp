// Tests of the SSL connection module: securing a connection step by step,
// ldap_ssl_start, cipher selection, closing, the life of an environment that
// handles still point at, and the connection life of an SSL handle in the
// exchange, against the in-process server through the toolkit's test double
// (which passes the bytes through unchanged). Every scenario that touches the
// process's SSL state runs in a child process of its own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap-int.h"
#include "loopback_server.h"
#include "process_state.h"
#include "trace_capture.h"
#include "velk_double.h"

namespace {

using qorldap_test::Bytes;
using qorldap_test::cat;
using qorldap_test::LoopbackServer;
using qorldap_test::Reply;
using qorldap_test::Request;
using qorldap_test::RunInChild;
using qorldap_test::tlv;
using qorldap_test::TraceCapture;
using qorldap_test::VelkDouble;
using Calls = std::vector<std::string>;

// Level the expectations attach to progress messages. kE below is the level at which failing
// toolkit calls are traced, so the failure tests can pick errors out by level alone.
constexpr unsigned kP = 0xC8010000U;
constexpr unsigned kE = 0xC8110000U;

// Points the loader at the test double before the first initialisation, since that is the call
// that needs the library name. The ASSERT ends just this helper: a failed initialisation is
// recorded, but the calling test body goes on.
void init_with_double() {
    velkLibrary = const_cast<char *>(VELK_DOUBLE);
    int reason = -1;
    ASSERT_EQ(ldap_ssl_client_init(nullptr, nullptr, 0, &reason), LDAP_SUCCESS);
}

// Gives sb one end of a fresh socket pair as its descriptor (closed with the
// handle's connection) and returns it.
int connect_to_pair(Sockbuf *sb) {
    // The second descriptor is neither returned nor closed here, so the end given to sb keeps a
    // live peer while the child process runs.
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sb->sb_sd = fds[0];
    return fds[0];
}

// An SSL handle for localhost whose default connection has a descriptor.
LDAP *ssl_handle(const char *label = nullptr) {
    // Callers run init_with_double() first and then assert that the result is not null. The socket
    // pair stands in for a real connect, so ssl_connection() can be called directly, without a
    // server.
    LDAP *ld = ldap_ssl_init("localhost", 636, label);
    if (ld != nullptr) connect_to_pair(ld->ld_sb);
    return ld;
}

// Builds the log line of a successful call: set_buffer("S1", 203, "client") gives
// velk_attribute_set_buffer(S1, 203, "client", 0) = 0. The result is fixed at 0, so the helper
// can't describe a call that failed.
std::string set_buffer(const char *handle, int id, const std::string &text) {
    return std::string("velk_attribute_set_buffer(") + handle + ", " + std::to_string(id) + ", \"" + text +
           "\", 0) = 0";
}

// Fixed to S1, so it fits just the first secure socket opened in a process. The double numbers
// sockets in the order they are opened and goes on counting after reset().
std::string fd_line(int fd) {
    return "velk_attribute_set_numeric_value(S1, 300, " + std::to_string(fd) + ") = 0";
}

// Looks for a fragment at whatever level it was traced, which suits checks that something such as
// a password appears nowhere.
bool any_trace_contains(const TraceCapture &traces, const std::string &needle) {
    for (const auto &t : traces.texts()) {
        if (t.find(needle) != std::string::npos) return true;
    }
    return false;
}

// The expected text holds the address of the environment, so it has to be built at run time from
// the same pointer.
std::string reset_trace(const Velk_Env_Ref *env, int count) {
    char text[96];
    // The longest result fits: 43 characters of text, up to 18 for a 64-bit pointer, 4 for " to ",
    // 11 for the count and 2 at the end make 78, plus the terminator. The cast is there because %p
    // takes a void pointer.
    std::snprintf(text, sizeof text, "Reset Velk environment reference count for %p to %d.\n",
                  static_cast<const void *>(env), count);
    return text;
}

// ---- Securing a connection -------------------------------------------------------------

TEST(OpenSsl, SecuresTheConnectionWithTheHandlesSettings) {
    // A null label or cipher means that the handle has none. The last five fields describe what
    // the double answers when asked for the negotiated cipher and what the trace must make of it.
    struct Case {
        const char *name;
        const char *label;
        const char *cipher;
        bool reply;
        const char *bytes;
        int nbytes;
        // Length the toolkit reports, which may disagree with the nbytes really supplied. The code
        // under test has to respect both this length and a terminator that comes earlier.
        int length;
        // Two characters, padded with spaces. "AB" with length 1 gives "A "; "A" and a terminator
        // with length 2 also gives "A "; a null text or a length of -3 gives two spaces.
        std::string used;
    } cases[] = {
        {"label and cipher string", "client", "0A09", false, nullptr, 0, 0, "0A"},
        {"neither; one-character cipher", nullptr, nullptr, true, "5", 1, 1, "5 "},
        {"length shorter than the text", nullptr, nullptr, true, "AB", 2, 1, "A "},
        {"no text", nullptr, nullptr, true, nullptr, 0, 2, "  "},
        {"terminator inside the length", nullptr, nullptr, true, "A\0", 2, 2, "A "},
        {"negative length", nullptr, nullptr, true, "XYZ", 3, -3, "  "},
    };
    for (const Case &c : cases) {
        // A child per case means that initialisation starts from nothing and the double's names
        // start again at E1 and S1, which the expected lines rely on.
        EXPECT_TRUE(RunInChild([&] {
            VelkDouble toolkit(VELK_DOUBLE);
            init_with_double();
            LDAP *ld = ssl_handle(c.label);
            ASSERT_NE(ld, nullptr);
            if (c.cipher != nullptr) {
                ASSERT_EQ(ldap_set_cipher(ld, c.cipher), LDAP_SUCCESS);
            }
            // Drops the calls made by the initialisation, so that the log compared below starts
            // with the opening of the secure socket.
            toolkit.reset();
            if (c.reply) toolkit.reply(VELK_CONNECT_CIPHER_SPEC, c.bytes, c.nbytes, c.length);
            // A stale value, to show that a successful call clears extError instead of leaving it
            // alone.
            ld->extError = 99;
            TraceCapture traces;
            EXPECT_EQ(ssl_connection(ld, ld->ld_sb, nullptr), LDAP_SUCCESS);
            EXPECT_EQ(ld->ld_errno, LDAP_SUCCESS);
            EXPECT_EQ(ld->extError, 0);

            // The whole log is compared, so order counts: the socket is opened, its attributes are
            // set, the handshake runs, and the cipher in use is read last. An attribute set after
            // the handshake could no longer influence it.
            Calls calls = {"velk_secure_soc_open(E1) = 0 S1", fd_line(ld->ld_sb->sb_sd)};
            // Without a label or cipher string the call is left out altogether, not made with an
            // empty text.
            if (c.label != nullptr) calls.push_back(set_buffer("S1", 203, c.label));
            if (c.cipher != nullptr) calls.push_back(set_buffer("S1", 206, c.cipher));
            calls.push_back("velk_attribute_set_enum(S1, 403, 511) = 0");
            calls.push_back(set_buffer("S1", 250, "localhost"));
            // The handshake may take the handle's network timeout, 30 s by default.
            calls.push_back("velk_attribute_set_numeric_value(S1, 303, 30000) = 0");
            calls.push_back("velk_secure_soc_init(S1) = 0");
            calls.push_back("velk_attribute_get_buffer(S1, 207) = 0");
            EXPECT_EQ(toolkit.calls(), calls);

            std::vector<std::string> expected;
            // The two settings are traced differently: a missing label gives no message, while a
            // missing cipher string is traced as "null".
            if (c.label != nullptr) {
                expected.push_back(std::string("In open_ssl_connection(): ld->ssl_cert_label == <") + c.label +
                                   ">.\n");
            }
            expected.push_back(std::string("In open_ssl_connection(): ld->ssl_cipher == <") +
                               (c.cipher != nullptr ? c.cipher : "null") + ">.\n");
            expected.push_back("In open_ssl_connection(): peer host name == <localhost>.\n");
            expected.push_back("In open_ssl_connection(): cipher used " + c.used + "\n");
            EXPECT_EQ(traces.texts(), expected);
            for (const auto &e : traces.entries()) EXPECT_EQ(e.level, kP) << e.text;

            // velkSocHandle points at an allocated cell that holds the toolkit's handle, hence the
            // dereference below. A non-null pointer says that the cell exists, not that the
            // handshake succeeded.
            ASSERT_NE(ld->ld_sb->velkSocHandle, nullptr);
            EXPECT_EQ(toolkit.name(*ld->ld_sb->velkSocHandle), "S1");
            // No ssl_close() comes before this, so unbinding itself must close the secure socket
            // for the count to reach 0.
            EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
            EXPECT_EQ(toolkit.open_sockets(), 0);
        })) << c.name;
    }
}

// Fails one toolkit call per case and checks the four places where the outcome shows: the return
// value, ld_errno, extError and the error trace. They don't always agree. A refused label returns
// 6 and sets ld_errno to 6 and extError to 407, while a refused cipher string returns
// LDAP_SSL_BAD_PARAMETER and leaves both at 0.
TEST(OpenSsl, EachFailingStepGivesItsResultErrnoAndExterror) {
    struct Case {
        const char *entry;
        // Which call of that entry fails. For velk_attribute_set_buffer, 1 is the label, 2 the
        // cipher string and 3 the host name; this holds because the handle below is given both a
        // label and ciphers.
        int nth;
        int rc;
        // What ssl_connection() returns. It stays LDAP_SUCCESS for the enum and host name steps,
        // whose failure is traced but does not stop the connection.
        int result;
        int ld_errno;
        int ext_error;
        std::string trace;  // at the error level; empty: none
        bool handshake;     // the handshake is still attempted
    } cases[] = {
        {"velk_secure_soc_open", 1, 425, LDAP_SSL_INIT_CALL_FAILED, 0, 0,
         "In open_ssl_connection(): velk_secure_soc_open() rc=425 VELK_ERROR_HANDLE_CREATION_FAILED: RC=425\n",
         false},
        {"velk_attribute_set_numeric_value", 1, 705, LDAP_SSL_BAD_PARAMETER, 0, 0,
         "In open_ssl_connection(): velk_attribute_set_numeric() rc=705 VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE: "
         "RC=705\n",
         false},
        {"velk_attribute_set_buffer", 1, 6, 6, 6, 407,
         "In open_ssl_connection(): velk_attribute_set_buffer(...certlabel...) rc=6.\n", false},
        {"velk_attribute_set_buffer", 2, 422, LDAP_SSL_BAD_PARAMETER, 0, 0,
         "In open_ssl_connection(): velk_attribute_set_buffer(...ciphers...) rc=422 VELK_ERROR_BAD_V3_CIPHER: "
         "RC=422\n",
         false},
        {"velk_attribute_set_enum", 1, 703, LDAP_SUCCESS, 0, 0,
         "In open_ssl_connection(): velk_attribute_set_enum( SSLV2 OFF ) rc = 703 "
         "VELK_ATTRIBUTE_INVALID_ENUMERATION: RC=703\n",
         true},
        {"velk_attribute_set_buffer", 3, 701, LDAP_SUCCESS, 0, 0,
         "In open_ssl_connection(): velk_attribute_set_buffer(...hostname...) rc=701 VELK_ATTRIBUTE_INVALID_ID: "
         "RC=701\n",
         true},
        {"velk_secure_soc_init", 1, 415, LDAP_SSL_CONNECT_FAILED, LDAP_SSL_CONNECT_FAILED, 415,
         "In open_ssl_connection(): velk_secure_soc_init() rc=415 VELK_ERROR_BAD_PEER: RC=415\n", true},
        {"velk_attribute_get_buffer", 1, 701, 701, 0, 0, "", true},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(RunInChild([&] {
            VelkDouble toolkit(VELK_DOUBLE);
            init_with_double();
            LDAP *ld = ssl_handle("client");
            ASSERT_NE(ld, nullptr);
            // Without this string the host name would be the second buffer set, and the nth values
            // in the table would hit the wrong step.
            ASSERT_EQ(ldap_set_cipher(ld, "0A09"), LDAP_SUCCESS);
            toolkit.reset();
            toolkit.fail(c.entry, c.nth, c.rc);
            ld->extError = 99;
            TraceCapture traces;
            EXPECT_EQ(ssl_connection(ld, ld->ld_sb, nullptr), c.result);
            EXPECT_EQ(ld->ld_errno, c.ld_errno);
            EXPECT_EQ(ld->extError, c.ext_error);
            EXPECT_EQ(ldap_get_exterror(ld), c.ext_error);
            // Progress messages depend on how far the attempt got, so just those at the error
            // level are compared. At most one is expected, and none when reading the cipher fails.
            std::vector<std::string> errors;
            for (const auto &e : traces.entries()) {
                if (e.level == kE) errors.push_back(e.text);
            }
            EXPECT_EQ(errors, c.trace.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.trace});
            // Tells the fatal steps from the tolerated ones: an early fatal failure must stop
            // before any handshake, while a refused enum or host name must still lead to exactly
            // one.
            EXPECT_EQ(toolkit.calls_of("velk_secure_soc_init").size(), c.handshake ? 1u : 0u);
            // When the cipher can't be read the handshake is already done, yet 701 is returned and
            // no "cipher used" message may appear.
            EXPECT_EQ(any_trace_contains(traces, "cipher used"), c.result == LDAP_SUCCESS);
            // Whatever failed, the cell stays with the connection until it is closed.
            ASSERT_NE(ld->ld_sb->velkSocHandle, nullptr);
            toolkit.reset();
            // This includes the case where velk_secure_soc_open() failed and the cell holds no
            // open socket. Closing must still release the cell and clear the pointer.
            ssl_close(ld, ld->ld_sb);
            EXPECT_EQ(ld->ld_sb->velkSocHandle, nullptr);
            EXPECT_EQ(toolkit.open_sockets(), 0);
            EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
            // Checked after both ssl_close() and ldap_unbind(), so that the second doesn't hand
            // the toolkit a socket the first has already closed.
            EXPECT_EQ(toolkit.misuse(), 0);
        })) << c.trace;
    }
}

// Walks through the refusals in the order a caller could meet them: toolkit not loaded, loaded but
// no environment on the handle, then null arguments. In the first two, velkSocHandle must stay
// null. A child process is needed because the first step depends on nothing having been
// initialised.
TEST(OpenSsl, RefusedBeforeAnythingIsAllocated) {
    EXPECT_TRUE(RunInChild([] {
        LDAP *plain = ldap_init("localhost", 636);
        ASSERT_NE(plain, nullptr);
        connect_to_pair(plain->ld_sb);
        // Even a refused attempt resets extError, so an old toolkit code can't be taken for the
        // reason of this failure.
        plain->extError = 99;
        {
            TraceCapture traces;
            EXPECT_EQ(ssl_connection(plain, plain->ld_sb, nullptr), LDAP_SSL_LIBRARY_NOT_LOADED);
            EXPECT_TRUE(traces.contains(
                kE, "In open_ssl_connection(): Could not open ssl connection because Velk was not loaded\n"));
        }
        // This refusal shows in the return value alone; ld_errno is left untouched, unlike
        // LDAP_SSL_INIT_REQUIRED further down, which is stored as well.
        EXPECT_EQ(plain->ld_errno, 0);
        EXPECT_EQ(plain->extError, 0);
        EXPECT_EQ(plain->ld_sb->velkSocHandle, nullptr);

        // Bound, but the handle has no environment.
        VelkDouble toolkit(VELK_DOUBLE);
        // Initialising now does not give the existing handle an environment. It came from
        // ldap_init(), so its velkEnv is still unset.
        init_with_double();
        toolkit.reset();
        EXPECT_EQ(ssl_connection(plain, plain->ld_sb, nullptr), LDAP_SSL_INIT_REQUIRED);
        EXPECT_EQ(plain->ld_errno, LDAP_SSL_INIT_REQUIRED);
        EXPECT_EQ(plain->ld_sb->velkSocHandle, nullptr);
        EXPECT_TRUE(toolkit.calls().empty());

        // The handle is valid here, so the error can be stored in it. In the two calls with a null
        // handle the return value is the sole report.
        EXPECT_EQ(ssl_connection(plain, nullptr, nullptr), LDAP_PARAM_ERROR);
        EXPECT_EQ(plain->ld_errno, LDAP_PARAM_ERROR);
        EXPECT_EQ(open_ssl_connection(nullptr, plain->ld_sb), LDAP_PARAM_ERROR);
        EXPECT_EQ(ssl_connection_direct(nullptr, plain->ld_sb, "x"), LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_unbind(plain), LDAP_SUCCESS);
    }));
}

// The label argument is not for one call: it becomes the handle's own label, so the later call
// with a null label sends "second" again.
TEST(OpenSsl, LabelArgumentReplacesTheHandlesLabel) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        LDAP *ld = ssl_handle("first");
        ASSERT_NE(ld, nullptr);
        toolkit.reset();
        ASSERT_EQ(ssl_connection(ld, ld->ld_sb, "second"), LDAP_SUCCESS);
        EXPECT_STREQ(ld->ssl_cert_label, "second");
        // The label is the first buffer set on a secure socket, ahead of the ciphers and the host
        // name, so index 0 picks it out.
        EXPECT_EQ(toolkit.calls_of("velk_attribute_set_buffer")[0], set_buffer("S1", 203, "second"));

        // Securing the connection again replaces its secure socket.
        toolkit.reset();
        ASSERT_EQ(ssl_connection(ld, ld->ld_sb, nullptr), LDAP_SUCCESS);
        Calls calls = toolkit.calls();
        ASSERT_GE(calls.size(), 3u);
        // The old socket is closed before the new one is opened, so a repeated call leaves a
        // single open socket and not two.
        EXPECT_EQ(calls[0], "velk_secure_soc_close(S1) = 0");
        EXPECT_EQ(calls[1], "velk_secure_soc_open(E1) = 0 S2");
        EXPECT_EQ(toolkit.calls_of("velk_attribute_set_buffer")[0], set_buffer("S2", 203, "second"));
        EXPECT_EQ(toolkit.open_sockets(), 1);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        EXPECT_EQ(toolkit.open_sockets(), 0);
    }));
}

// Runs ssl_connection() again and again, with the first allocation failing, then the second, until
// a run meets no failure. Here that makes three runs: the label copy fails, the cell fails, and
// the third succeeds.
TEST(OpenSsl, AllocationFailuresGiveNoMemoryAndLeaveNothingAttached) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        LDAP *ld = ssl_handle("first");
        ASSERT_NE(ld, nullptr);
        int rc = 0;
        unsigned failures = qorldap_test::for_each_allocation_failure(
            [&] { rc = ssl_connection(ld, ld->ld_sb, "label"); },
            [&](unsigned k, bool failed) {
                if (!failed) {
                    EXPECT_EQ(rc, LDAP_SUCCESS) << k;
                    return;
                }
                EXPECT_EQ(rc, LDAP_NO_MEMORY) << k;
                EXPECT_EQ(ld->ld_errno, LDAP_NO_MEMORY) << k;
                EXPECT_EQ(ld->ld_sb->velkSocHandle, nullptr) << k;
                // The handle started with the label "first". When the copy of the new one fails
                // the old one is already gone, so the handle is left without a label, not with the
                // old one.
                if (k == 1) {
                    EXPECT_EQ(ld->ssl_cert_label, nullptr) << "the label copy";
                }
            });
        EXPECT_EQ(failures, 2u) << "the label copy and the cell";
        EXPECT_STREQ(ld->ssl_cert_label, "label");
        // One socket after three runs: neither of the failing runs left one open.
        EXPECT_EQ(toolkit.open_sockets(), 1);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    }));
}

// Checks what the entry points do before their real work: a null handle, a handle whose eyecatcher
// is wrong, and a lock that can't be taken. None of them may reach the toolkit or change the
// reference count, which is why both are checked at the end.
TEST(Frame, InvalidHandlesAndLockFailures) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        LDAP *ld = ssl_handle();
        ASSERT_NE(ld, nullptr);
        Sockbuf *sb = ld->ld_sb;
        toolkit.reset();
        {
            TraceCapture traces;
            EXPECT_EQ(ssl_connection(nullptr, sb, nullptr), LDAP_PARAM_ERROR);
            ssl_close(nullptr, sb);
            EXPECT_TRUE(traces.texts().empty());
            // The deprecation message is traced before the handle is looked at, so it appears even
            // for a null handle, whereas ssl_connection() and ssl_close() trace nothing.
            EXPECT_EQ(ldap_ssl_start(nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
            EXPECT_EQ(traces.texts(),
                      std::vector<std::string>{"In ldap_ssl_start(): this is a deprecated function.\n"});
        }
        // The direct variant reports a null handle as -1, not as LDAP_PARAM_ERROR.
        EXPECT_EQ(ldap_ssl_start_direct(nullptr, nullptr, nullptr, nullptr), -1);

        // A shallow copy that shares its pointers with ld, so it must never be unbound. Spoiling
        // one character of the eyecatcher is enough for it to be refused, and ld itself stays
        // valid.
        LDAP foreign = *ld;
        foreign.ld_eyecatcher[3] = 'X';
        {
            TraceCapture traces;
            EXPECT_EQ(ssl_connection(&foreign, sb, nullptr), LDAP_PARAM_ERROR);
            ssl_close(&foreign, sb);
            EXPECT_EQ(ldap_ssl_start(&foreign, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
            // One message for each of the three calls above.
            EXPECT_EQ(traces.count("Invalid ld in LDAP_LOCK\n"), 3u);
        }

        // The handle's lock is error-checking: this thread holding it makes
        // the frame fail to take it.
        ASSERT_EQ(pthread_mutex_lock(&ld->ld_threadSafetySupport->mutex), 0);
        // The caller gets the general LDAP_LOCAL_ERROR, while the precise reason,
        // LDAP_LOCK_NOT_OBTAINED, is stored in ld_errno.
        EXPECT_EQ(ssl_connection(ld, sb, nullptr), LDAP_LOCAL_ERROR);
        EXPECT_EQ(ld->ld_errno, LDAP_LOCK_NOT_OBTAINED);
        EXPECT_EQ(ldap_ssl_start(ld, nullptr, nullptr, nullptr), LDAP_LOCAL_ERROR);
        // ssl_close() returns nothing, so ld_errno is its one sign of failure. It has to be
        // cleared first because the calls above left the same value there.
        ld->ld_errno = 0;
        ssl_close(ld, sb);
        EXPECT_EQ(ld->ld_errno, LDAP_LOCK_NOT_OBTAINED);
        // Must come before ldap_unbind() at the end, which works on the same handle.
        ASSERT_EQ(pthread_mutex_unlock(&ld->ld_threadSafetySupport->mutex), 0);
        EXPECT_EQ(pCurrentVelkEnv->referenceCount, 1) << "nothing dropped";
        EXPECT_TRUE(toolkit.calls().empty());

        // With either argument null the direct close does nothing at all; in particular the
        // handle's reference is not dropped when the connection is missing.
        ssl_close_direct(ld, nullptr);
        ssl_close_direct(nullptr, sb);
        EXPECT_EQ(pCurrentVelkEnv->referenceCount, 1);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
    }));
}

// ---- ldap_ssl_start ---------------------------------------------------------------------

TEST(SslStart, InitialisesTakesAReferenceAndSecures) {
    EXPECT_TRUE(RunInChild([] {
        // Passed as the key database password. It has to show up in the double's call log, which
        // proves that it arrived, and must not show up in any trace.
        const char secret[] = "Tr0ub4dor&3";
        VelkDouble toolkit(VELK_DOUBLE);
        velkLibrary = const_cast<char *>(VELK_DOUBLE);
        LDAP *ld = ldap_init("localhost", 636);
        ASSERT_NE(ld, nullptr);
        connect_to_pair(ld->ld_sb);
        // Set before the start, because the value is handed to the environment while it is being
        // opened, as attribute 302 in the expected calls.
        ld->ssl_timeout = 600;
        TraceCapture traces;
        EXPECT_EQ(ldap_ssl_start(ld, "/k/x.kdb", secret, "lbl"), LDAP_SUCCESS);
        Calls calls = toolkit.calls();
        Calls expected = {"velk_environment_open() = 0 E1",
                          "velk_attribute_set_numeric_value(E1, 302, 600) = 0",
                          set_buffer("E1", 201, "/k/x.kdb"),
                          set_buffer("E1", 202, secret),
                          "velk_environment_init(E1) = 0",
                          "velk_secure_soc_open(E1) = 0 S1"};
        ASSERT_GE(calls.size(), expected.size());
        // Just the first six calls are compared; the rest of the securing sequence is covered by
        // the OpenSsl tests. The size is asserted first so that the range stays inside the vector.
        EXPECT_EQ(Calls(calls.begin(), calls.begin() + 6), expected);
        // Index 2, because the environment has already set two buffers, the key database and its
        // password, before the socket gets its label.
        EXPECT_EQ(toolkit.calls_of("velk_attribute_set_buffer")[2], set_buffer("S1", 203, "lbl"));
        std::vector<std::string> texts = traces.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0], "In ldap_ssl_start(): this is a deprecated function.\n");
        EXPECT_TRUE(traces.contains(kP, "In ldap_ssl_start_direct(): ldap_ssl_client_init() rc=0\n"));
        EXPECT_FALSE(any_trace_contains(traces, secret));
        EXPECT_EQ(ld->velkEnv, pCurrentVelkEnv);
        EXPECT_EQ(pCurrentVelkEnv->referenceCount, 1);
        // Securing a connection this way gives the handle an environment and a secure socket but
        // leaves sslInUse at 0.
        EXPECT_EQ(ld->sslInUse, 0);
        EXPECT_NE(ld->ld_sb->velkSocHandle, nullptr);

        // Started again: one more reference on the environment it points at.
        EXPECT_EQ(ldap_ssl_start(ld, nullptr, nullptr, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(ld->velkEnv, pCurrentVelkEnv);
        // Each start takes a reference, even on the same handle and environment, while unbinding
        // gives back one: 1, then 2, then 1 again. The count is therefore not the number of
        // handles.
        EXPECT_EQ(pCurrentVelkEnv->referenceCount, 2);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        EXPECT_EQ(pCurrentVelkEnv->referenceCount, 1) << "unbinding drops one";
        EXPECT_EQ(toolkit.open_sockets(), 0);
    }));
}

// ldap_ssl_start() initialises the client itself and treats the result 112, already initialised,
// as good enough to go on. Any other failure is returned, and the handle then gets neither an
// environment nor a secure socket.
TEST(SslStart, AcceptsAnEarlierInitialisationAndReportsOtherFailures) {
    struct Case {
        const char *name;
        bool initialised_before;
        bool environment_gone;  // a later replacement failed to open
        const char *fail_entry;
        int result;
        int ld_errno;
        std::string rc_trace;
    } cases[] = {
        {"initialised before", true, false, nullptr, LDAP_SUCCESS, 0,
         "In ldap_ssl_start_direct(): ldap_ssl_client_init() rc=112\n"},
        {"key database refused", false, false, "velk_attribute_set_buffer", LDAP_SSL_BAD_PARAMETER, 0,
         "In ldap_ssl_start_direct(): ldap_ssl_client_init() rc=115\n"},
        {"no current environment", true, true, nullptr, LDAP_SSL_INIT_REQUIRED, LDAP_SSL_INIT_REQUIRED,
         "In ldap_ssl_start_direct(): ldap_ssl_client_init() rc=112\n"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(RunInChild([&] {
            VelkDouble toolkit(VELK_DOUBLE);
            velkLibrary = const_cast<char *>(VELK_DOUBLE);
            if (c.initialised_before) init_with_double();
            if (c.environment_gone) {
                toolkit.fail("velk_environment_open", 0, 3);
                // The failed replacement leaves no current environment, yet the process still
                // counts as initialised. That is why the start traces rc=112 and afterwards fails
                // with LDAP_SSL_INIT_REQUIRED.
                ASSERT_EQ(ldap_ssl_environment_init(nullptr, nullptr, 0, nullptr), LDAP_SSL_INIT_CALL_FAILED);
            }
            toolkit.reset();
            // Set after the reset, so that the first buffer call is the one naming the key
            // database for the new environment.
            if (c.fail_entry != nullptr) toolkit.fail(c.fail_entry, 1, 702);
            LDAP *ld = ldap_init("localhost", 636);
            ASSERT_NE(ld, nullptr);
            connect_to_pair(ld->ld_sb);
            TraceCapture traces;
            // With an earlier initialisation the key database and password given here have no
            // effect: no environment is opened and the socket belongs to E1.
            EXPECT_EQ(ldap_ssl_start(ld, "/other.kdb", "x", nullptr), c.result);
            EXPECT_EQ(ld->ld_errno, c.ld_errno);
            EXPECT_TRUE(traces.contains(kP, c.rc_trace));
            if (c.result == LDAP_SUCCESS) {
                EXPECT_TRUE(toolkit.calls_of("velk_environment_open").empty()) << "no second environment";
                EXPECT_EQ(toolkit.calls_of("velk_secure_soc_open"), Calls{"velk_secure_soc_open(E1) = 0 S1"});
                EXPECT_EQ(ld->velkEnv, pCurrentVelkEnv);
            } else {
                EXPECT_EQ(ld->velkEnv, nullptr);
                EXPECT_TRUE(toolkit.calls_of("velk_secure_soc_open").empty());
            }
            EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        })) << c.name;
    }
}

// ---- Cipher selection -----------------------------------------------------------------------

TEST(Cipher, SetCipherStoresCopiesAndKeepsWhatIsThere) {
    // Needs no child process, since it works on the handle's own cipher string and never
    // initialises the toolkit.
    LDAP *ld = ldap_init("localhost", 636);
    ASSERT_NE(ld, nullptr);
    const char first[] = "0A09";
    EXPECT_EQ(ldap_set_cipher(ld, first), LDAP_SUCCESS);
    ASSERT_NE(ld->ssl_cipher, nullptr);
    EXPECT_NE(ld->ssl_cipher, first);
    EXPECT_STREQ(ld->ssl_cipher, "0A09");
    EXPECT_EQ(ldap_set_cipher(ld, "05"), LDAP_SUCCESS);
    EXPECT_STREQ(ld->ssl_cipher, "05");
    // Compared by address below: a null argument must leave the stored string itself in place, not
    // replace it with an equal copy.
    char *kept = ld->ssl_cipher;
    EXPECT_EQ(ldap_set_cipher(ld, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ld->ssl_cipher, kept);
    // The argument is the stored string, so an implementation that freed the old string before
    // copying would read freed memory.
    EXPECT_EQ(ldap_set_cipher(ld, ld->ssl_cipher), LDAP_SUCCESS) << "its own string";
    EXPECT_STREQ(ld->ssl_cipher, "05");
    {
        // There is no list of valid specs, so every string passes.
        TraceCapture traces;
        // Three characters can't be a list of two-character specs, and validcipher() refuses this
        // same text, but ldap_set_cipher() stores it unchecked.
        EXPECT_EQ(ldap_set_cipher(ld, "0A0"), LDAP_SUCCESS);
        EXPECT_EQ(traces.texts(),
                  std::vector<std::string>{"In checkCiphers: validCipherString == <null>, userString == <0A0>.\n"});
    }
    EXPECT_STREQ(ld->ssl_cipher, "0A0");

    // The failure is switched off right after the call and the result kept in rc, so that the
    // allocations of the test framework are not hit.
    qorldap_test::fail_allocation(1);
    int rc = ldap_set_cipher(ld, "0A");
    qorldap_test::stop_failing_allocations();
    EXPECT_EQ(rc, LDAP_NO_MEMORY);
    // As with the label, a failed copy loses the earlier string: "0A0" is gone and not kept.
    EXPECT_EQ(ld->ssl_cipher, nullptr);
    EXPECT_EQ(ld->ld_errno, LDAP_NO_MEMORY);

    // No string of its own and no list: the toolkit's own list applies.
    EXPECT_EQ(ldap_set_cipher(ld, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ld->ssl_cipher, nullptr);
    EXPECT_EQ(ldap_set_cipher(nullptr, "0A"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

// A string is valid when it is a non-empty sequence of known two-character specs. One unknown pair
// spoils the whole string, as in "0Z03"; case matters, so "0a" fails; an odd length such as "0A0"
// fails; null counts as invalid.
TEST(Cipher, ValidCipher) {
    struct Case {
        const char *cipher;
        int valid;
    } cases[] = {
        {"0A09", 1}, {"030405060A09", 1}, {"03", 1}, {"0Z03", 0}, {"07", 0}, {"1A", 0}, {"0a", 0},
        {"0", 0},    {"0A0", 0},          {"", 0},   {nullptr, 0}, {"0A\n9", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(validcipher(c.cipher), c.valid) << (c.cipher ? c.cipher : "NULL");
}

// ---- Closing -------------------------------------------------------------------------------

TEST(Close, ClosesTheSecureSocketAndDropsOneReference) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        // The count is followed through the test: 1 from ldap_ssl_init(), 0 after the first close,
        // -1 after closing an unsecured connection, still -1 when the toolkit refuses, and -2
        // after the retry.
        Velk_Env_Ref *env = pCurrentVelkEnv;
        LDAP *ld = ssl_handle();
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(ssl_connection(ld, ld->ld_sb, nullptr), LDAP_SUCCESS);

        // A secured connection.
        toolkit.reset();
        {
            TraceCapture traces;
            ssl_close(ld, ld->ld_sb);
            // The socket is closed first and the reference dropped afterwards. The order matters
            // because a refused close must leave the reference alone.
            EXPECT_EQ(traces.texts(), (std::vector<std::string>{
                                          "In ssl_close_direct(): Socket closed - drop reference...\n",
                                          reset_trace(env, 0)}));
        }
        EXPECT_EQ(toolkit.calls(), Calls{"velk_secure_soc_close(S1) = 0"});
        EXPECT_EQ(ld->ld_sb->velkSocHandle, nullptr);
        EXPECT_EQ(env->referenceCount, 0);

        // A connection never secured: no toolkit call, one reference less.
        toolkit.reset();
        ssl_close(ld, ld->ld_sb);
        EXPECT_TRUE(toolkit.calls().empty());
        // The count may go below 0 and is not held there. The environment stays usable while the
        // handle points at it, as the next ssl_connection() shows.
        EXPECT_EQ(env->referenceCount, -1);

        // The toolkit refuses: nothing changes, and a later close tries again.
        ASSERT_EQ(ssl_connection(ld, ld->ld_sb, nullptr), LDAP_SUCCESS);
        toolkit.reset();
        toolkit.fail("velk_secure_soc_close", 1, 301);
        {
            TraceCapture traces;
            ssl_close(ld, ld->ld_sb);
            EXPECT_EQ(traces.texts(), std::vector<std::string>{
                                          "In ssl_close_direct(): velk_secure_soc_close() rc=301 VELK_CLOSE_FAILED: "
                                          "RC=301\n"});
            EXPECT_EQ(traces.entries()[0].level, kE);
        }
        // The cell is kept, so the handle of the open socket is not lost and the next close can
        // try again.
        EXPECT_NE(ld->ld_sb->velkSocHandle, nullptr);
        EXPECT_EQ(env->referenceCount, -1);
        ssl_close(ld, ld->ld_sb);
        EXPECT_EQ(ld->ld_sb->velkSocHandle, nullptr);
        EXPECT_EQ(env->referenceCount, -2);

        // A handle without environment reference closes the socket and drops nothing.
        ASSERT_EQ(ssl_connection(ld, ld->ld_sb, nullptr), LDAP_SUCCESS);
        LDAP *plain = ldap_init("localhost", 636);
        ASSERT_NE(plain, nullptr);
        toolkit.reset();
        // Closes ld's connection through another handle. The secure socket belongs to the
        // connection, but the reference belongs to the handle passed in, and this one has none to
        // drop.
        ssl_close(plain, ld->ld_sb);
        // S3 is the third socket of this test: one for each ssl_connection() above.
        EXPECT_EQ(toolkit.calls(), Calls{"velk_secure_soc_close(S3) = 0"});
        EXPECT_EQ(ld->ld_sb->velkSocHandle, nullptr);
        EXPECT_EQ(env->referenceCount, -2);
        EXPECT_EQ(ldap_unbind(plain), LDAP_SUCCESS);
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        EXPECT_EQ(toolkit.open_sockets(), 0);
        EXPECT_EQ(toolkit.misuse(), 0);
    }));
}

// A handle whose connections are closed more often than it took references
// brings the count of its environment down while others still point at it:
// the environment must live on until the last handle pointing at it goes.
TEST(Refs, EnvironmentOutlivesEveryHandlePointingAtIt) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        Velk_Env_Ref *old_env = pCurrentVelkEnv;
        LDAP *a = ssl_handle();
        LDAP *b = ssl_handle();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Zeroed, so it starts without a secure socket. No handle owns it, which is why the test
        // closes its descriptor and frees it at the end.
        Sockbuf *second = static_cast<Sockbuf *>(std::calloc(1, sizeof(Sockbuf)));
        int second_fd = connect_to_pair(second);
        ASSERT_EQ(ssl_connection(a, a->ld_sb, nullptr), LDAP_SUCCESS);
        ASSERT_EQ(ssl_connection(a, second, nullptr), LDAP_SUCCESS);
        // One reference for each of the two handles. Securing a second connection on a took no
        // further one.
        EXPECT_EQ(old_env->referenceCount, 2);

        // From here on the old environment is no longer the current one, so nothing but the
        // handles pointing at it can keep it open.
        ASSERT_EQ(ldap_ssl_environment_init(nullptr, nullptr, 0, nullptr), LDAP_SUCCESS);
        EXPECT_NE(pCurrentVelkEnv, old_env);
        toolkit.reset();

        // a's two connections close in turn: the count reaches 0 while b
        // still points at the old environment.
        TraceCapture traces;
        // The count goes from 2 to 1 to 0, both drops made by a, although b has given nothing
        // back. Closing the environment at count 0 would take it away from b.
        ssl_close(a, second);
        ssl_close(a, a->ld_sb);
        EXPECT_TRUE(traces.contains(kP, reset_trace(old_env, 0)));
        EXPECT_TRUE(toolkit.calls_of("velk_environment_close").empty());

        // b still secures its connection in the old environment, and so does a.
        ASSERT_EQ(ssl_connection(b, b->ld_sb, nullptr), LDAP_SUCCESS);
        // A handle whose connections were closed keeps its environment pointer, so a can secure
        // again without a new initialisation.
        ASSERT_EQ(ssl_connection(a, a->ld_sb, nullptr), LDAP_SUCCESS);
        EXPECT_EQ(toolkit.calls_of("velk_secure_soc_open"),
                  (Calls{"velk_secure_soc_open(E1) = 0 S3", "velk_secure_soc_open(E1) = 0 S4"}));
        EXPECT_EQ(b->velkEnv, old_env);

        ASSERT_EQ(ldap_unbind(a), LDAP_SUCCESS);
        EXPECT_TRUE(toolkit.calls_of("velk_environment_close").empty()) << "b points at it";
        ASSERT_EQ(ldap_unbind(b), LDAP_SUCCESS);
        EXPECT_EQ(toolkit.calls_of("velk_environment_close"), Calls{"velk_environment_close(E1) = 0"});
        // The one left is the replacement, which is still current.
        EXPECT_EQ(toolkit.open_environments(), 1);
        EXPECT_EQ(toolkit.open_sockets(), 0);
        EXPECT_EQ(toolkit.misuse(), 0);
        close(second_fd);
        std::free(second);
    }));
}

// The current environment at count 0 is not "unused" while a handle still
// points at it: the initialisation that replaces it leaves it open.
TEST(Refs, ClosedHandleKeepsTheCurrentEnvironmentAcrossItsReplacement) {
    EXPECT_TRUE(RunInChild([] {
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        Velk_Env_Ref *old_env = pCurrentVelkEnv;
        LDAP *ld = ssl_handle();
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(ssl_connection(ld, ld->ld_sb, nullptr), LDAP_SUCCESS);
        ssl_close(ld, ld->ld_sb);
        // Sets up the critical state: the environment is current and has count 0, but ld still
        // points at it.
        EXPECT_EQ(old_env->referenceCount, 0);

        toolkit.reset();
        TraceCapture traces;
        ASSERT_EQ(ldap_ssl_environment_init(nullptr, nullptr, 0, nullptr), LDAP_SUCCESS);
        // The replacement would trace this message on removing an environment nobody uses. Its
        // absence, with no close call either, shows that the pointer held by ld is taken into
        // account and not just the count.
        EXPECT_FALSE(traces.contains(kP, "Delete unused Velk environment reference.\n"));
        EXPECT_TRUE(toolkit.calls_of("velk_environment_close").empty());
        EXPECT_EQ(ld->velkEnv, old_env);

        ASSERT_EQ(ssl_connection(ld, ld->ld_sb, nullptr), LDAP_SUCCESS);
        // The socket is opened in E1, the handle's own environment, although another one is
        // current by now.
        EXPECT_EQ(toolkit.calls_of("velk_secure_soc_open"), Calls{"velk_secure_soc_open(E1) = 0 S2"});
        ASSERT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        // ld was the last handle pointing at the replaced environment, so unbinding it closes E1
        // at last.
        EXPECT_EQ(toolkit.calls_of("velk_environment_close"), Calls{"velk_environment_close(E1) = 0"});
        EXPECT_EQ(toolkit.open_environments(), 1);
        EXPECT_EQ(toolkit.misuse(), 0);
    }));
}

// ---- The connection life of an SSL handle -----------------------------------------------------

constexpr unsigned kExtendedRequest = 0x77;
// These values are compared with Request::op, the tag that starts the operation inside an LDAP
// message.
constexpr unsigned kUnbindRequest = 0x42;
constexpr unsigned kBindRequest = 0x60;

// Scripts the server: an extended request gets a result with a name and a value, a bind gets a
// plain success. Anything else gets an empty reply, which suits the unbind request, as LDAP
// defines no response to it.
Reply answer(const Request &r) {
    if (r.op == kExtendedRequest) {
        Bytes extra = cat({tlv(0x8a, "1.2.3.4"), tlv(0x8b, "pong")});
        return {qorldap_test::ldap_message(r.msgid, qorldap_test::ldap_result(0x78, 0, "", "", extra))};
    }
    if (r.op == kBindRequest) return {qorldap_test::ldap_message(r.msgid, qorldap_test::ldap_result(0x61, 0))};
    return {};
}

// The sizes that the double reports for its writes ("... = 0 <moved>").
size_t bytes_written(const Calls &writes) {
    size_t total = 0;
    // Takes the number after the last space, so a line ending in "= 0 42" adds 42. std::stoul
    // throws if a line doesn't end in a number.
    for (const auto &w : writes) total += std::stoul(w.substr(w.rfind(' ') + 1));
    return total;
}

// Follows one SSL handle from its first request to unbinding against a real socket. The handle is
// created without connecting, so connect, handshake and request all happen inside the extended
// operation and land in the log after the reset.
TEST(ConnectionLife, ExtendedOperationTravelsThroughTheToolkit) {
    EXPECT_TRUE(RunInChild([] {
        LoopbackServer server;
        server.on_request(answer);
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        LDAP *ld = ldap_ssl_init("127.0.0.1", server.port(), "client");
        ASSERT_NE(ld, nullptr);
        toolkit.reset();

        char ping[] = "ping";
        berval data{4, ping};
        char *oid = nullptr;
        berval *value = nullptr;
        ASSERT_EQ(ldap_extended_operation_s(ld, "1.3.6.1.4.1.4203.1.11.3", &data, nullptr, nullptr, &oid, &value),
                  LDAP_SUCCESS);
        ASSERT_NE(oid, nullptr);
        EXPECT_STREQ(oid, "1.2.3.4");
        ASSERT_NE(value, nullptr);
        // Built from bv_len because a berval carries its own length and need not be treated as a
        // terminated string.
        EXPECT_EQ(std::string(value->bv_val, value->bv_len), "pong");
        // The operation hands both results over to the caller, who frees the name with free() and
        // the value with ber_bvfree().
        std::free(oid);
        ber_bvfree(value);

        std::vector<Request> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].op, kExtendedRequest);
        Calls setup = toolkit.setup_calls();
        // The handshake gets what is left of the network timeout (30 s).
        auto limit = std::find_if(setup.begin(), setup.end(), [](const std::string &l) {
            return l.rfind("velk_attribute_set_numeric_value(S1, 303, ", 0) == 0;
        });
        ASSERT_NE(limit, setup.end());
        // atoi() stops at the closing bracket behind the number.
        int ms = std::atoi(limit->c_str() + std::strlen("velk_attribute_set_numeric_value(S1, 303, "));
        // Leaves up to 5 s for connecting on a slow machine; the upper bound is the full timeout
        // of 30 s.
        EXPECT_GT(ms, 25000);
        EXPECT_LE(ms, 30000);
        *limit = "velk_attribute_set_numeric_value(S1, 303, LEFT) = 0";
        Calls expected = {"velk_secure_soc_open(E1) = 0 S1",
                          fd_line(ld->ld_sb->sb_sd),
                          set_buffer("S1", 203, "client"),
                          "velk_attribute_set_enum(S1, 403, 511) = 0",
                          set_buffer("S1", 250, "127.0.0.1"),
                          "velk_attribute_set_numeric_value(S1, 303, LEFT) = 0",
                          "velk_secure_soc_init(S1) = 0",
                          "velk_attribute_get_buffer(S1, 207) = 0"};
        EXPECT_EQ(setup, expected);
        // Nothing moved before the handshake, and every byte through the toolkit.
        Calls all = toolkit.calls();
        auto handshake = std::find(all.begin(), all.end(), "velk_secure_soc_init(S1) = 0");
        auto first_write = std::find_if(all.begin(), all.end(),
                                        [](const std::string &l) { return l.rfind("velk_secure_soc_write(", 0) == 0; });
        // If the handshake were missing, its iterator would be the end of the log and the
        // comparison would fail. A missing write would pass here, but the byte count below would
        // then be 0 and not match.
        EXPECT_LT(handshake, first_write);
        // Equal totals mean that no part of the request reached the server around the toolkit,
        // whether it went out in one write or several.
        EXPECT_EQ(bytes_written(toolkit.calls_of("velk_secure_soc_write")), requests[0].bytes.size());
        EXPECT_FALSE(toolkit.calls_of("velk_secure_soc_read").empty());

        // Unbinding says goodbye through the toolkit, then closes the secure
        // socket and drops the handle's reference.
        Velk_Env_Ref *env = ld->velkEnv;
        toolkit.reset();
        ASSERT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        // Unbinding doesn't wait for an answer, so the server may see the request a little later.
        // Without this wait the access to the second request could come too early.
        ASSERT_TRUE(server.wait_for_requests(2));
        EXPECT_EQ(server.requests()[1].op, kUnbindRequest);
        Calls closing = toolkit.transfer_calls();
        ASSERT_EQ(closing.size(), 2u);
        EXPECT_EQ(closing[0].rfind("velk_secure_soc_write(S1, ", 0), 0u) << closing[0];
        EXPECT_EQ(closing[1], "velk_secure_soc_close(S1) = 0");
        EXPECT_EQ(env->referenceCount, 0);
        EXPECT_EQ(toolkit.misuse(), 0);
    }));
}

// The first handshake is made to fail and the next request on the same handle must work. The
// failed attempt has to clean up fully, or the second would find a dead descriptor or an old
// secure socket.
TEST(ConnectionLife, FailedHandshakeEndsTheRequestAndTheNextOneConnectsAnew) {
    EXPECT_TRUE(RunInChild([] {
        const char secret[] = "s3cr3t-bind";
        LoopbackServer server;
        server.on_request(answer);
        VelkDouble toolkit(VELK_DOUBLE);
        init_with_double();
        LDAP *ld = ldap_ssl_init("127.0.0.1", server.port(), nullptr);
        ASSERT_NE(ld, nullptr);
        toolkit.reset();
        toolkit.fail("velk_secure_soc_init", 1, 415);
        TraceCapture traces;
        EXPECT_EQ(ldap_simple_bind_s(ld, "cn=x", secret), LDAP_SSL_CONNECT_FAILED);
        EXPECT_EQ(ldap_get_errno(ld), LDAP_SSL_CONNECT_FAILED);
        // The toolkit's own code from the handshake is kept here, next to the library's general
        // LDAP_SSL_CONNECT_FAILED.
        EXPECT_EQ(ldap_get_exterror(ld), 415);
        // Nothing went out in the clear, and the connection went with its
        // secure socket.
        EXPECT_TRUE(toolkit.calls_of("velk_secure_soc_write").empty());
        EXPECT_EQ(toolkit.calls_of("velk_secure_soc_close"), Calls{"velk_secure_soc_close(S1) = 0"});
        // The descriptor is reset to -1 together with the secure socket, which lets the next
        // request connect anew.
        EXPECT_EQ(ld->ld_sb->sb_sd, -1);
        EXPECT_EQ(ld->ld_sb->velkSocHandle, nullptr);

        EXPECT_EQ(ldap_simple_bind_s(ld, "cn=x", secret), LDAP_SUCCESS);
        EXPECT_EQ(server.connections(), 2u);
        std::vector<Request> requests = server.requests();
        // Two connections but a single request, and that one came over the second: the first
        // connection never carried the bind or its password.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].op, kBindRequest);
        EXPECT_EQ(requests[0].connection, 2u);
        EXPECT_EQ(toolkit.calls_of("velk_secure_soc_open").back(), "velk_secure_soc_open(E1) = 0 S2");
        // The capture started before the first bind, so this covers both the failed and the
        // successful attempt.
        EXPECT_FALSE(any_trace_contains(traces, secret));
        EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
        EXPECT_EQ(toolkit.open_sockets(), 0);
    }));
}

}  // namespace
