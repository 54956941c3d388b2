// sasl_test.cpp: ldap_sasl_interactive_bind_s and ldap_sasl_bind_step
// against the loopback server: the checks made before anything is sent, the
// built-in EXTERNAL and PLAIN on the wire, server answers that break the
// rules (each leaving the handle unbound), and plugins registered from
// ldap.conf, from a scripted two-step mechanism to plugins that break the
// contract.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"
#include "loopback_server.h"
#include "plugconf.h"
#include "trace_capture.h"

#ifndef QORLDAP_TEST_PLUGIN_DIR
#error "QORLDAP_TEST_PLUGIN_DIR must name the directory of the test plugins"
#endif

namespace {

using qorldap_test::Bytes;
using qorldap_test::cat;
using qorldap_test::LoopbackServer;
using qorldap_test::Reply;
using qorldap_test::Request;
using qorldap_test::tlv;

// One library serves all the plugin lines in the configuration that load; they differ in the init
// function named after the path. plugin_challenges opens the same path again, so the two uses have
// to stay the same string.
const std::string kPlugin = std::string(QORLDAP_TEST_PLUGIN_DIR) + "/libqplug_sasl_script.so";

// The configuration file of this process, in a directory of its own, named
// by QORLDAP_CONF before the first registration reads it.
void write_conf() {
    // SetUp calls this for each test, but the file has to be there before the library first reads
    // its configuration, so the first call does the work and later ones return. The flag goes up
    // before the assertions, which return from this function alone and therefore need it to be
    // void.
    static bool written = false;
    if (written) return;
    written = true;
    // An array, not a pointer to a literal: mkdtemp overwrites the six X in place, and from then
    // on pattern holds the real directory name.
    char pattern[] = "/tmp/qorldap-sasl-conf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Removed when the process ends.
    static struct Remover {
        // Filled in below, once the directory exists. The destructor runs at process exit, uses
        // the overload that reports errors through a code instead of throwing, and does nothing
        // while dir is empty.
        std::string dir;
        ~Remover() {
            std::error_code ignored;
            if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        }
    } remover;
    remover.dir = pattern;
    std::ofstream conf(std::string(pattern) + "/ldap.conf");
    // The order of these lines matters to TheMechanismListNamesWhatABindCanRun, which expects
    // X-SCRIPT before X-FAILING. A line without a fourth word, such as X-SCRIPT, leaves the init
    // function to the library's default.
    conf << "# the test plugins\n"
         << "plugin sasl X-SCRIPT " << kPlugin << "\n"
         << "plugin sasl X-FAILING " << kPlugin << " failing_init\n"
         << "plugin sasl X-NOFN " << kPlugin << " nofn_init\n"
         << "plugin sasl X-NOVERSION " << kPlugin << " noversion_init\n"
         << "plugin sasl X-OLDVERSION " << kPlugin << " oldversion_init\n"
         << "plugin sasl X-MISSING /nonexistent/libnothing.so\n"
         << "plugin other X-OTHER-TYPE " << kPlugin << "\n";
    // Closing flushes the buffered text, so the file is complete before the variable points the
    // library to it.
    conf.close();
    // The variable gets the directory, not the path of ldap.conf inside it.
    setenv("QORLDAP_CONF", pattern, 1);
}

// Unbinds when the scope ends, also when a failed ASSERT leaves the test early. Handles are
// declared after the server they talk to, or the server is a fixture member, so the unbind comes
// while the server still exists.
struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

// A plain byte search without any BER decoding. Zero bytes in text count like others as long as
// the string was built with an explicit length.
bool holds(const Bytes &bytes, const std::string &text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// extra goes to ldap_result for what follows the usual result fields; the tests pass the output of
// creds there, or deliberately malformed bytes.
Bytes bind_response(int msgid, int code, const Bytes &extra = {}) {
    return qorldap_test::ldap_message(msgid, qorldap_test::ldap_result(0x61, code, "", "", extra));
}

// 0x87 is the context tag 7 of a BindResponse, serverSaslCreds in RFC 4511, the field that carries
// a challenge.
Bytes creds(const std::string &value) { return tlv(0x87, value); }

// Answers extended requests (who am I?) with success, and binds with what
// bind returns.
void serve(LoopbackServer &srv, std::function<Reply(const Request &)> bind) {
    // bind is captured by value because the handler runs after serve has returned, when the
    // parameter is gone. Extended requests must succeed here, or connection_after could not tell a
    // kept connection from a new one; other operations get an empty reply.
    srv.on_request([bind](const Request &r) -> Reply {
        if (r.op == 0x77) return {qorldap_test::ldap_message(r.msgid, qorldap_test::ldap_result(0x78, 0))};
        if (r.op == 0x60) return bind(r);
        return {};
    });
}

// The connection number of the request after the bind: 1 when the bind left
// the connection, 2 when it closed it.
unsigned connection_after(LDAP *ld, LoopbackServer &srv) {
    // The probe is itself a request, so it must come after any check of the request count, or be
    // counted in it. It needs a server set up through serve, which answers it with success.
    berval *id = nullptr;
    EXPECT_EQ(ldap_whoami_s(ld, &id, nullptr, nullptr), LDAP_SUCCESS);
    ber_bvfree(id);
    std::vector<Request> all = srv.requests();
    // 0 matches neither expected value, so a probe that never arrived fails the comparison instead
    // of reading past the vector.
    return all.empty() ? 0 : all.back().connection;
}

// The answers an application's callback gives, and how often it was asked.
struct Answers {
    // Null and "" differ: null hands the library no answer, while "" is an answer of length 0.
    const char *authzid = nullptr;
    const char *authcid = nullptr;
    const char *password = nullptr;
    int result = LDAP_SUCCESS;
    int calls = 0;
};

// The bind passes its last argument through as defaults, which is how one function serves all
// tests with different Answers. The list of questions has no count; it ends at the entry with
// LDAP_SASL_CB_LIST_END.
int answer(LDAP *, unsigned, void *defaults, void *interact) {
    auto *a = static_cast<Answers *>(defaults);
    a->calls++;
    for (auto *r = static_cast<LDAPSaslInteract *>(interact); r->id != LDAP_SASL_CB_LIST_END; r++) {
        const char *value = r->id == LDAP_SASL_CB_USER       ? a->authzid
                            : r->id == LDAP_SASL_CB_AUTHNAME ? a->authcid
                            : r->id == LDAP_SASL_CB_PASS     ? a->password
                                                             : nullptr;
        // The library gets a pointer to the string in Answers, not a copy, so that string has to
        // outlive the bind. A question of another kind gets null and length 0.
        r->result = value;
        r->len = value != nullptr ? static_cast<unsigned>(std::strlen(value)) : 0;
    }
    // The fields are filled in before the code is returned, so a test can combine complete answers
    // with a refusal.
    return a->result;
}

class SaslTest : public ::testing::Test {
  protected:
    void SetUp() override { write_conf(); }
    // Creating a handle opens no connection: tests that fail before sending expect
    // srv.connections() to be 0 after this call.
    Handle handle() { return Handle(ldap_init("127.0.0.1", srv.port())); }
    LoopbackServer srv;
};

TEST_F(SaslTest, MechanismNamesAreCheckedBeforeAnythingIsLoadedOrSent) {
    Handle ld = handle();
    // Besides null and the empty name, the entries break the rule through lower case, a space,
    // characters outside the set, and a length of 21 where 20 is the limit.
    const char *bad[] = {nullptr, "", "plain", "SCRAM SHA", "X*", "X.Y", "ABCDEFGHIJKLMNOPQRSTU" /* 21 */};
    for (const char *name : bad) {
        SCOPED_TRACE(name != nullptr ? name : "(null)");
        EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, name, nullptr, nullptr, 0, nullptr, nullptr),
                  LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_PARAM_ERROR);
    }
    // Twenty characters of the set are a name; neither a plugin nor the
    // library knows this one.
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "ABCDEFGHIJ0123456-_Z", nullptr, nullptr, 0, nullptr,
                                           nullptr),
              LDAP_AUTH_UNKNOWN);
    EXPECT_EQ(srv.connections(), 0u);
    EXPECT_EQ(ldap_sasl_interactive_bind_s(nullptr, nullptr, "PLAIN", nullptr, nullptr, 0, nullptr, nullptr),
              LDAP_PARAM_ERROR);
}

TEST_F(SaslTest, PlainNeedsTlsUnlessTheApplicationAllowsCleartext) {
    serve(srv, [](const Request &r) -> Reply { return {bind_response(r.msgid, LDAP_SUCCESS)}; });
    Handle ld = handle();
    Answers a;
    a.authzid = "";
    a.authcid = "carol";
    a.password = "pw-never-traced";
    // The same call as the successful one below except for LDAP_SASL_ALLOW_CLEARTEXT, so the flag
    // alone decides between refusal and bind.
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "PLAIN", nullptr, nullptr, LDAP_SASL_QUIET, answer, &a),
              LDAP_CONFIDENTIALITY_REQUIRED);
    EXPECT_EQ(a.calls, 0) << "nothing is asked for a bind that cannot run";
    EXPECT_EQ(srv.connections(), 0u) << "nothing is sent";

    // Capturing starts before the bind that sends the password, so its traces are among the texts
    // searched below.
    qorldap_test::TraceCapture traces;
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "PLAIN", nullptr, nullptr,
                                           LDAP_SASL_QUIET | LDAP_SASL_ALLOW_CLEARTEXT, answer, &a),
              LDAP_SUCCESS);
    ASSERT_EQ(srv.requests().size(), 1u);
    const Bytes sent = srv.requests()[0].bytes;
    EXPECT_TRUE(holds(sent, "PLAIN"));
    // The PLAIN message is authzid, NUL, authcid, NUL, password. With an empty authzid that is 1 +
    // 5 + 1 + 15 = 22 bytes; the length is given because a string built from the bare literal
    // would end at the leading NUL.
    EXPECT_TRUE(holds(sent, std::string("\0carol\0pw-never-traced", 22)));
    for (const std::string &t : traces.texts()) EXPECT_EQ(t.find("pw-never-traced"), std::string::npos) << t;
    EXPECT_EQ(connection_after(ld.get(), srv), 1u);

    // PLAIN checks its fields before it sends: no password, no bind.
    a.password = nullptr;
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "PLAIN", nullptr, nullptr, LDAP_SASL_ALLOW_CLEARTEXT,
                                           answer, &a),
              LDAP_PARAM_ERROR);
    // The callback's refusal ends the bind with its code.
    a.password = "x";
    a.result = LDAP_USER_CANCELLED;
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "PLAIN", nullptr, nullptr, LDAP_SASL_ALLOW_CLEARTEXT,
                                           answer, &a),
              LDAP_USER_CANCELLED);
    // One bind and the who-am-I of connection_after make 2; the two failed binds above added none.
    EXPECT_EQ(srv.requests().size(), 2u) << "only the who-am-I went out since";
}

TEST_F(SaslTest, ExternalSendsTheAuthorisationIdentityItIsGiven) {
    serve(srv, [](const Request &r) -> Reply { return {bind_response(r.msgid, LDAP_SUCCESS)}; });
    Handle ld = handle();
    Answers a;
    a.authzid = "dn:uid=alice,ou=people,dc=example,dc=com";
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, 0, answer, &a),
              LDAP_SUCCESS);
    // The credentials are an OCTET STRING: tag 4, length, content. The identity has 40 characters,
    // and one length byte is enough below 128, so a longer test identity must stay under that.
    EXPECT_TRUE(holds(srv.requests()[0].bytes, std::string("EXTERNAL") + '\x04' +
                                                   static_cast<char>(std::strlen(a.authzid)) + a.authzid));
    // Without a callback the credentials are empty: the identity proven.
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, 0, nullptr, nullptr),
              LDAP_SUCCESS);
    // 8 letters, the tag and a length of zero: 10 bytes, counted explicitly so that the final NUL
    // belongs to the string.
    EXPECT_TRUE(holds(srv.requests()[1].bytes, std::string("EXTERNAL\x04\x00", 10)));
    EXPECT_EQ(connection_after(ld.get(), srv), 1u);
}

// EXTERNAL sends one message and expects one final answer, so the first reply already decides each
// case. In the malformed one the credentials announce 5 bytes and bring 1. A plain refusal follows
// the rules, which is why it alone keeps connection 1.
TEST_F(SaslTest, ServerAnswersThatBreakTheMechanismLeaveTheHandleUnbound) {
    struct Case {
        const char *name;
        // Takes the request's message id so that one case can answer under id + 1.
        std::function<Bytes(int msgid)> reply;
        int expected;
        unsigned connection_after;  // 2: the library closed the connection
    } cases[] = {
        {"a challenge in a mechanism without one",
         [](int id) { return bind_response(id, LDAP_SASL_BIND_IN_PROGRESS, creds("more?")); }, LDAP_PROTOCOL_ERROR,
         2},
        {"data with the success", [](int id) { return bind_response(id, LDAP_SUCCESS, creds("extra")); },
         LDAP_PROTOCOL_ERROR, 2},
        {"a challenge of 64 KiB and one byte",
         [](int id) {
             // One byte over LDAP_SASL_MAX_CHALLENGE, the smallest challenge that must be refused
             // for its size.
             return bind_response(id, LDAP_SASL_BIND_IN_PROGRESS, creds(std::string(LDAP_SASL_MAX_CHALLENGE + 1, 'c')));
         },
         LDAP_RESULTS_TOO_LARGE, 2},
        {"credentials longer than their message",
         [](int id) { return bind_response(id, LDAP_SASL_BIND_IN_PROGRESS, Bytes{0x87, 0x05, 'a'}); },
         LDAP_DECODING_ERROR, 2},
        {"the answer under another message id", [](int id) { return bind_response(id + 1, LDAP_SUCCESS); },
         LDAP_PROTOCOL_ERROR, 2},
        {"a refusal", [](int id) { return bind_response(id, LDAP_INVALID_CREDENTIALS); }, LDAP_INVALID_CREDENTIALS,
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A server of its own per case, because connection_after compares connection numbers that
        // start at 1 on a fresh server.
        LoopbackServer server;
        serve(server, [&c](const Request &r) -> Reply { return {c.reply(r.msgid)}; });
        Handle ld(ldap_init("127.0.0.1", server.port()));
        EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, 0, nullptr, nullptr),
                  c.expected);
        EXPECT_EQ(ldap_get_errno(ld.get()), c.expected);
        EXPECT_EQ(connection_after(ld.get(), server), c.connection_after);
    }
}

// The plugin's record of the challenges it was handed.
std::string plugin_challenges() {
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so this reads the
    // record of the very instance the bind used and never loads a fresh one with an empty record.
    void *lib = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return "(not loaded)";
    auto fn = reinterpret_cast<const char *(*)()>(dlsym(lib, "sasl_script_challenges"));
    // Copied into a string before dlclose, since the text belongs to the plugin. The dlclose then
    // gives back the reference that dlopen took.
    std::string text = fn != nullptr ? fn() : "(no symbol)";
    dlclose(lib);
    return text;
}

TEST_F(SaslTest, APluginRunsATwoStepExchangeThroughTheLibrary) {
    serve(srv, [](const Request &r) -> Reply {
        // The server keeps no state: the text of the request tells the first step, which gets a
        // challenge, from the second, which gets success.
        if (holds(r.bytes, "step-one")) return {bind_response(r.msgid, LDAP_SASL_BIND_IN_PROGRESS, creds("chal-one"))};
        return {bind_response(r.msgid, LDAP_SUCCESS)};
    });
    Handle ld = handle();
    ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), "cn=someone", "X-SCRIPT", nullptr, nullptr, 0, nullptr, nullptr),
              LDAP_SUCCESS);
    std::vector<Request> sent = srv.requests();
    ASSERT_EQ(sent.size(), 2u);
    for (const Request &r : sent) {
        EXPECT_TRUE(holds(r.bytes, "X-SCRIPT"));
        EXPECT_TRUE(holds(r.bytes, "cn=someone"));
    }
    EXPECT_TRUE(holds(sent[0].bytes, "step-one"));
    EXPECT_TRUE(holds(sent[1].bytes, "step-two"));
    // The record ends each challenge with a bar and starts anew with a bind: the later exchange
    // gives "|" for its one empty challenge, not "chal-one||".
    EXPECT_EQ(plugin_challenges(), "chal-one|");
    EXPECT_EQ(connection_after(ld.get(), srv), 1u);

    // An empty challenge, which the script refuses: the plugin's code, and
    // the exchange left half-way is undone.
    LoopbackServer other;
    serve(other, [](const Request &r) -> Reply { return {bind_response(r.msgid, LDAP_SASL_BIND_IN_PROGRESS)}; });
    Handle ld2(ldap_init("127.0.0.1", other.port()));
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld2.get(), nullptr, "X-SCRIPT", nullptr, nullptr, 0, nullptr, nullptr),
              LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(plugin_challenges(), "|");
    EXPECT_EQ(connection_after(ld2.get(), other), 2u);
}

TEST_F(SaslTest, APluginThatFailsLeavesNothingBound) {
    serve(srv, [](const Request &r) -> Reply {
        return {bind_response(r.msgid, LDAP_SASL_BIND_IN_PROGRESS, creds("chal"))};
    });
    Handle ld = handle();
    // The server would go on sending challenges, so it is the plugin that ends this exchange. One
    // request is out by then, and the half-finished bind costs the connection: the probe below
    // arrives on connection 2.
    EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "X-FAILING", nullptr, nullptr, 0, nullptr, nullptr),
              LDAP_PLUG_BIND_FAILED);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_PLUG_BIND_FAILED);
    EXPECT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(connection_after(ld.get(), srv), 2u);
}

TEST_F(SaslTest, PluginsThatBreakTheContractAreNotCalled) {
    // A plugin of another type is in the registry, but not for SASL.
    LDAP_File_Plugin_Info other = {const_cast<char *>("other"), const_cast<char *>("X-OTHER-TYPE"),
                                   const_cast<char *>(kPlugin.c_str()), nullptr, nullptr};
    ASSERT_EQ(ldap_register_plugin(&other), LDAP_SUCCESS);
    struct Case {
        const char *mechanism;
        int expected;
    } cases[] = {
        {"X-NOFN", LDAP_NO_RESULTS_RETURNED},        // registers, stores no entry point
        {"X-OLDVERSION", LDAP_PLUG_VERSION_MISMATCH}, // another contract version
        {"X-NOVERSION", LDAP_PLUG_VERSION_MISMATCH},  // no version: its entry point's type is unknown
        {"X-MISSING", LDAP_PLUG_LIB_NOT_LOADED},
        {"X-OTHER-TYPE", LDAP_AUTH_UNKNOWN},
    };
    Handle ld = handle();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mechanism);
        EXPECT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, c.mechanism, nullptr, nullptr, 0, nullptr, nullptr),
                  c.expected);
        EXPECT_EQ(ldap_get_errno(ld.get()), c.expected);
    }
    // Each refusal came before anything was sent, so no half-done bind had to be undone.
    EXPECT_EQ(srv.requests().size(), 0u);
}

TEST_F(SaslTest, TheStepChecksItsArguments) {
    Handle ld = handle();
    // A non-null value that is never dereferenced; it shows that the step sets the output to null
    // even when it refuses its arguments.
    berval *cred = reinterpret_cast<berval *>(1);
    EXPECT_EQ(ldap_sasl_bind_step(ld.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &cred), LDAP_PARAM_ERROR);
    EXPECT_EQ(cred, nullptr);
    EXPECT_EQ(ldap_sasl_bind_step(ld.get(), nullptr, "X", nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_sasl_bind_step(nullptr, nullptr, "X", nullptr, nullptr, nullptr, &cred), LDAP_PARAM_ERROR);
    EXPECT_EQ(srv.connections(), 0u);
}

}  // namespace

namespace {

// Copies the names, so the result can be compared later whatever becomes of the list. A null list
// gives an empty vector.
std::vector<std::string> names_of(char **list) {
    std::vector<std::string> names;
    for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) names.emplace_back(list[i]);
    return names;
}

// LDAP_OPT_X_SASL_MECHLIST: the built-in mechanisms and the plugins that a
// bind can call (those of ldap.conf that load and keep the contract; the
// bind of X-FAILING runs, and fails on the wire), in a
// list the library keeps; a registration that adds a name gives a new list
// and leaves the old one to whoever still holds it.
TEST_F(SaslTest, TheMechanismListNamesWhatABindCanRun) {
    using Names = std::vector<std::string>;
    char **list = nullptr;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_SASL_MECHLIST, &list), LDAP_OPT_SUCCESS);
    // The built-in names come first, then the plugins in the order of ldap.conf. X-NOFN,
    // X-NOVERSION, X-OLDVERSION and X-MISSING are left out, as a bind with them fails before it
    // sends.
    EXPECT_EQ(names_of(list), (Names{"EXTERNAL", "PLAIN", "X-SCRIPT", "X-FAILING"}));
    char **again = nullptr;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_SASL_MECHLIST, &again), LDAP_OPT_SUCCESS);
    EXPECT_EQ(again, list) << "the same list while nothing changes";
    Handle ld = handle();
    char **of_handle = nullptr;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_MECHLIST, &of_handle), LDAP_OPT_SUCCESS);
    EXPECT_EQ(of_handle, list) << "a handle reads the process's list";
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_MECHLIST, nullptr), LDAP_PARAM_ERROR);
    // The option is read-only, for a handle as for the process.
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_MECHLIST, list), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_SASL_MECHLIST, list), LDAP_PARAM_ERROR);

    LDAP_File_Plugin_Info later = {const_cast<char *>("sasl"), const_cast<char *>("X-LATER"),
                                   const_cast<char *>(kPlugin.c_str()), nullptr, nullptr};
    // Registration holds for the whole process and is not undone here, so the list without X-LATER
    // has to be read before this call.
    ASSERT_EQ(ldap_register_plugin(&later), LDAP_SUCCESS);
    char **grown = nullptr;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_SASL_MECHLIST, &grown), LDAP_OPT_SUCCESS);
    EXPECT_EQ(names_of(grown), (Names{"EXTERNAL", "PLAIN", "X-SCRIPT", "X-FAILING", "X-LATER"}));
    // list is read again after the new one was built: the library must not free or change a list
    // it has handed out.
    EXPECT_EQ(names_of(list), (Names{"EXTERNAL", "PLAIN", "X-SCRIPT", "X-FAILING"})) << "the old list is left as it was";
}

}  // namespace
