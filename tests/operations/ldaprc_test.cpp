// ldaprc_test.cpp: the client configuration of ldap.conf(5) read into the
// process's defaults: which files and variables, in what order, LDAPNOINIT,
// the user-only keys, the values of each key and what a bad one does, the
// bounds of a file, and a program with raised privileges.
//
// The reading happens once in a process, so each case runs ldaprc_probe in
// a process of its own, with an environment made for it from nothing, a
// temporary HOME and working directory, and a system file of its own: the
// machine's configuration is never read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "ldap.h"
#include "process_state.h"

namespace {

using qorldap_test::TempDir;
using Values = std::map<std::string, std::string>;

// Runs the probe at program with the system file, in cwd, with exactly the
// environment env; its "name: value" lines, or an empty map when it failed.
Values run_probe(const std::string &program, const std::string &system_file, const std::string &cwd,
                 const std::vector<std::string> &env, const char *mode = nullptr) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const char *argv[] = {program.c_str(), system_file.c_str(), mode, nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), const_cast<char **>(argv), envp.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    auto end = qorldap_test::wait_child(pid, std::chrono::steady_clock::now() + std::chrono::seconds(30), &status);
    if (end != qorldap_test::ChildEnd::kExited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    Values values;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        size_t colon = line.find(": ");
        if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
        at = nl + 1;
    }
    return values;
}

// A HOME, a working directory and a system file, each in a fresh folder.
class LdaprcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        home_ = dir_.path() + "/home";
        cwd_ = dir_.path() + "/cwd";
        ASSERT_TRUE(std::filesystem::create_directory(home_));
        ASSERT_TRUE(std::filesystem::create_directory(cwd_));
        system_ = dir_.path() + "/system.conf";
    }

    void write(const std::string &path, const std::string &text) {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    Values probe(std::vector<std::string> env, const std::string &program = LDAPRC_PROBE,
                 const char *mode = nullptr) {
        env.push_back("HOME=" + home_);
        return run_probe(program, system_, cwd_, env, mode);
    }

    // Whether this build's TLS options take process defaults.
    bool tls_defaults() {
        Values v = probe({});
        return v.count("tls_cacert") != 0 && v["tls_cacert"].rfind("error", 0) != 0;
    }

    TempDir dir_;
    std::string home_, cwd_, system_;
};

// Each place the configuration comes from, in the order of ldap.conf(5).
enum Source { kSystem, kHomeRc, kHomeDotRc, kCwdRc, kConf, kHomeNamed, kHomeDotNamed, kCwdNamed, kVariable };
const char *const kSourceNames[] = {"system", "homerc", "homedotrc", "cwdrc", "conf",
                                    "homenamed", "homedotnamed", "cwdnamed", "variable"};

TEST_F(LdaprcTest, LaterSourcesOverrideEarlierOnes) {
    // Each source present sets BASE to its own name; the last present wins,
    // and what only the system file sets stays.
    const std::vector<std::vector<Source>> cases = {
        {kSystem}, {kHomeRc}, {kHomeDotRc}, {kCwdRc}, {kConf}, {kHomeNamed}, {kHomeDotNamed}, {kCwdNamed},
        {kVariable}, {kSystem, kHomeRc}, {kHomeRc, kHomeDotRc}, {kHomeDotRc, kCwdRc}, {kCwdRc, kConf},
        {kConf, kHomeNamed}, {kHomeNamed, kHomeDotNamed}, {kHomeDotNamed, kCwdNamed}, {kCwdNamed, kVariable},
        {kSystem, kConf}, {kSystem, kHomeRc, kHomeDotRc, kCwdRc, kConf, kHomeNamed, kHomeDotNamed, kCwdNamed},
        {kSystem, kHomeRc, kHomeDotRc, kCwdRc, kConf, kHomeNamed, kHomeDotNamed, kCwdNamed, kVariable},
    };
    for (const auto &sources : cases) {
        std::filesystem::remove_all(home_);
        std::filesystem::remove_all(cwd_);
        std::filesystem::create_directory(home_);
        std::filesystem::create_directory(cwd_);
        std::filesystem::remove(system_);
        write(system_, "TIMELIMIT 7\n");
        std::vector<std::string> env = {"LDAPRC=named"};
        std::string label;
        for (Source s : sources) {
            std::string line = std::string("BASE dc=") + kSourceNames[s] + "\n";
            label += std::string(kSourceNames[s]) + " ";
            switch (s) {
                case kSystem: write(system_, "TIMELIMIT 7\n" + line); break;
                case kHomeRc: write(home_ + "/ldaprc", line); break;
                case kHomeDotRc: write(home_ + "/.ldaprc", line); break;
                case kCwdRc: write(cwd_ + "/ldaprc", line); break;
                case kConf:
                    write(dir_.path() + "/conf", line);
                    env.push_back("LDAPCONF=" + dir_.path() + "/conf");
                    break;
                case kHomeNamed: write(home_ + "/named", line); break;
                case kHomeDotNamed: write(home_ + "/.named", line); break;
                case kCwdNamed: write(cwd_ + "/named", line); break;
                case kVariable: env.push_back("LDAPBASE=dc=variable"); break;
            }
        }
        Values v = probe(env);
        EXPECT_EQ(v["base"], std::string("dc=") + kSourceNames[sources.back()]) << label;
        EXPECT_EQ(v["handle_base"], v["base"]) << label;
        EXPECT_EQ(v["timelimit"], "7") << label;
    }
}

TEST_F(LdaprcTest, ThreadsOfTheFirstCallsAllSeeTheConfiguration) {
    write(system_, "BASE dc=system\n");
    write(home_ + "/.ldaprc", "BASE dc=home\n");
    Values v = probe({}, LDAPRC_PROBE, "threads");
    EXPECT_EQ(v["threads"], "dc=home dc=home dc=home dc=home dc=home dc=home dc=home dc=home");
}

TEST_F(LdaprcTest, NamedFilesNeedLdaprcAndLdapconfNeedsItsVariable) {
    write(home_ + "/named", "BASE dc=named\n");
    write(dir_.path() + "/conf", "SIZELIMIT 3\n");
    Values v = probe({});
    EXPECT_EQ(v["base"], "(none)");
    EXPECT_EQ(v["sizelimit"], "0");
    EXPECT_EQ(v["uri"], "ldap://localhost:389");
}

TEST_F(LdaprcTest, LdapnoinitReadsNothing) {
    write(system_, "BASE dc=system\nSIZELIMIT 5\n");
    write(home_ + "/.ldaprc", "BASE dc=home\n");
    write(cwd_ + "/ldaprc", "TIMELIMIT 9\n");
    for (const char *noinit : {"LDAPNOINIT=1", "LDAPNOINIT="}) {
        Values v = probe({noinit, "LDAPBASE=dc=variable", "LDAPURI=ldap://variable.example"});
        EXPECT_EQ(v["base"], "(none)") << noinit;
        EXPECT_EQ(v["sizelimit"], "0") << noinit;
        EXPECT_EQ(v["timelimit"], "0") << noinit;
        EXPECT_EQ(v["uri"], "ldap://localhost:389") << noinit;
    }
}

// One line of ~/.ldaprc after the system file's "BASE dc=system",
// "SIZELIMIT 5", "DEREF finding", "TIMEOUT 11", "URI ldap://system.example":
// the value the probe shows for name then (the system's for a bad value).
struct ValueCase {
    const char *line;
    const char *name;
    const char *expected;
};

const ValueCase kValueCases[] = {
    {"BASE dc=a", "base", "dc=a"},
    {"  base \t ou=IT staff,o=\"Example, Inc\"  \t", "base", "ou=IT staff,o=\"Example, Inc\""},
    {"BASE", "base", "dc=system"},
    {"# BASE dc=comment", "base", "dc=system"},
    {"   # BASE dc=comment", "base", "dc=system"},
    {"BASE=dc=a", "base", "dc=system"},
    {"BASE dc=a\r", "base", "dc=a"},
    {"DEREF never", "deref", "0"},
    {"DEREF searching", "deref", "1"},
    {"DEREF ALWAYS", "deref", "3"},
    {"DEREF 3", "deref", "2"},
    {"DEREF sometimes", "deref", "2"},
    {"SIZELIMIT 7", "sizelimit", "7"},
    {"sizelimit +8", "sizelimit", "8"},
    {"SIZELIMIT 0", "sizelimit", "0"},
    {"SIZELIMIT 5x", "sizelimit", "5"},
    {"SIZELIMIT 0x10", "sizelimit", "5"},
    {"SIZELIMIT 99999999999", "sizelimit", "5"},
    {"SIZELIMIT -1", "sizelimit", "5"},  // the option takes no negative limit
    {"TIMEOUT 9", "timeout", "9"},
    {"TIMEOUT 0", "timeout", "11"},
    {"TIMEOUT -1", "timeout", "11"},
    {"TIMEOUT 1.5", "timeout", "11"},
    {"NETWORK_TIMEOUT 4", "network_timeout", "4"},
    {"VERSION 2", "version", "2"},
    {"VERSION 4", "version", "3"},
    {"KEEPALIVE_IDLE 30", "keepalive_idle", "30"},
    {"KEEPALIVE_PROBES 4", "keepalive_probes", "4"},
    {"KEEPALIVE_INTERVAL 6", "keepalive_interval", "6"},
    {"URI ldap://a.example ldaps://b.example:1636", "uri", "ldap://a.example:389 ldaps://b.example:1636"},
    {"URI foo://bad.example", "uri", "ldap://system.example:389"},
    {"URI ldap://a.example:99999", "uri", "ldap://system.example:389"},
    {"NO_SUCH_KEY whatever", "base", "dc=system"},
    {"HOST other.example", "uri", "ldap://system.example:389"},
};

TEST_F(LdaprcTest, ValuesOfTheKeysAndBadValuesIgnored) {
    write(system_, "BASE dc=system\nSIZELIMIT 5\nDEREF finding\nTIMEOUT 11\nURI ldap://system.example\n");
    for (const ValueCase &c : kValueCases) {
        write(home_ + "/.ldaprc", std::string(c.line) + "\n");
        Values v = probe({});
        EXPECT_EQ(v[c.name], c.expected) << c.line;
    }
}

const ValueCase kTlsValueCases[] = {
    {"TLS_CACERT /ca.pem", "tls_cacert", "/ca.pem"},
    {"TLS_CACERTDIR /cadir", "tls_cacertdir", "/cadir"},
    {"TLS_CERT /cert.pem", "tls_cert", "/cert.pem"},
    {"TLS_KEY /key.pem", "tls_key", "/key.pem"},
    {"TLS_CIPHER_SUITE HIGH:!aNULL", "tls_cipher_suite", "HIGH:!aNULL"},
    {"TLS_ECNAME P-256:X25519", "tls_ecname", "P-256:X25519"},
    {"TLS_CRLFILE /crl.pem", "tls_crlfile", "/crl.pem"},
    {"TLS_PROTOCOL_MIN 3.3", "tls_protocol_min", "771"},
    {"TLS_PROTOCOL_MIN 3", "tls_protocol_min", "768"},
    {"TLS_PROTOCOL_MIN 3.x", "tls_protocol_min", "769"},
    {"TLS_PROTOCOL_MIN 3.256", "tls_protocol_min", "769"},
    {"TLS_PROTOCOL_MAX 3.4", "tls_protocol_max", "772"},
    {"TLS_REQCERT never", "tls_reqcert", "0"},
    {"TLS_REQCERT allow", "tls_reqcert", "3"},
    {"TLS_REQCERT TRY", "tls_reqcert", "4"},
    {"TLS_REQCERT demand", "tls_reqcert", "2"},
    {"TLS_REQCERT hard", "tls_reqcert", "1"},
    {"TLS_REQCERT 1", "tls_reqcert", "3"},
    {"TLS_REQSAN try", "tls_reqsan", "4"},
    {"TLS_REQSAN bogus", "tls_reqsan", "0"},
    {"TLS_CRLCHECK peer", "tls_crlcheck", "1"},
    {"TLS_CRLCHECK all", "tls_crlcheck", "2"},
    {"TLS_CRLCHECK weird", "tls_crlcheck", "0"},
};

TEST_F(LdaprcTest, TlsKeysAndUserOnlyOnes) {
    if (!tls_defaults()) GTEST_SKIP() << "the TLS options take no process defaults in this build";
    write(system_, "TLS_PROTOCOL_MIN 3.1\nTLS_REQCERT allow\nTLS_REQSAN never\nTLS_CRLCHECK none\n");
    for (const ValueCase &c : kTlsValueCases) {
        write(home_ + "/.ldaprc", std::string(c.line) + "\n");
        Values v = probe({});
        EXPECT_EQ(v[c.name], c.expected) << c.line;
    }
    // TLS_CERT and TLS_KEY are the user's own: the system file and $LDAPCONF
    // cannot set them, a user file and a variable can.
    std::filesystem::remove(home_ + "/.ldaprc");
    write(system_, "TLS_CERT /system-cert\nTLS_KEY /system-key\nTLS_CACERT /system-ca\n");
    write(dir_.path() + "/conf", "TLS_CERT /conf-cert\nTLS_KEY /conf-key\n");
    Values v = probe({"LDAPCONF=" + dir_.path() + "/conf"});
    EXPECT_EQ(v["tls_cacert"], "/system-ca");
    EXPECT_EQ(v["tls_cert"], "(none)");
    EXPECT_EQ(v["tls_key"], "(none)");
    write(cwd_ + "/ldaprc", "TLS_CERT /user-cert\n");
    v = probe({"LDAPTLS_KEY=/variable-key", "LDAPTLS_CACERT=/variable-ca"});
    EXPECT_EQ(v["tls_cert"], "/user-cert");
    EXPECT_EQ(v["tls_key"], "/variable-key");
    EXPECT_EQ(v["tls_cacert"], "/variable-ca");
}

TEST_F(LdaprcTest, VariablesAndTheirEmptyValues) {
    write(system_, "BASE dc=system\nURI ldap://system.example\nSIZELIMIT 5\n");
    Values v = probe({"LDAPBASE=dc=variable", "LDAPURI=ldaps://variable.example:1636", "LDAPSIZELIMIT=6",
                      "LDAPDEREF=always", "LDAPTIMEOUT=12"});
    EXPECT_EQ(v["base"], "dc=variable");
    EXPECT_EQ(v["uri"], "ldaps://variable.example:1636");
    EXPECT_EQ(v["sizelimit"], "6");
    EXPECT_EQ(v["deref"], "3");
    EXPECT_EQ(v["timeout"], "12");
    // An empty value clears a text and the URI, and is no number.
    v = probe({"LDAPBASE=", "LDAPURI=", "LDAPSIZELIMIT="});
    EXPECT_EQ(v["base"], "(none)");
    EXPECT_EQ(v["uri"], "ldap://localhost:389");
    EXPECT_EQ(v["sizelimit"], "5");
    v = probe({"LDAPURI=bad://x", "LDAPSIZELIMIT=many"});
    EXPECT_EQ(v["uri"], "ldap://system.example:389");
    EXPECT_EQ(v["sizelimit"], "5");
}

TEST_F(LdaprcTest, BoundsOfAFileAndOfALine) {
    write(system_, "BASE dc=system\n");
    // A file over 64 KiB is not read at all, not even its first line.
    std::string big = "SIZELIMIT 9\n" + std::string(64 * 1024, '#') + "\n";
    write(home_ + "/.ldaprc", big);
    Values v = probe({});
    EXPECT_EQ(v["sizelimit"], "0");
    // One of 64 KiB is.
    write(home_ + "/.ldaprc", "SIZELIMIT 9\n" + std::string(64 * 1024 - 13, '#') + "\n");
    EXPECT_EQ(probe({})["sizelimit"], "9");
    // A line of 2048 bytes is read, a longer one skipped whole; the next
    // lines are read; a line with a NUL byte is skipped.
    std::string base_2048 = "BASE " + std::string(2048 - 5, 'x');
    write(home_ + "/.ldaprc", base_2048 + "\nTIMELIMIT 4\n");
    v = probe({});
    EXPECT_EQ(v["base"], base_2048.substr(5));
    EXPECT_EQ(v["timelimit"], "4");
    write(home_ + "/.ldaprc", base_2048 + "x\nTIMELIMIT 4\n" + std::string("SIZELIMIT 3\0x\n", 14));
    v = probe({});
    EXPECT_EQ(v["base"], "dc=system");
    EXPECT_EQ(v["timelimit"], "4");
    EXPECT_EQ(v["sizelimit"], "0");
    // A FIFO in place of a file is not waited for, nor a folder read.
    ASSERT_EQ(mkfifo((home_ + "/ldaprc").c_str(), 0600), 0);
    std::filesystem::create_directory(cwd_ + "/ldaprc");
    EXPECT_EQ(probe({})["timelimit"], "4");
}

TEST_F(LdaprcTest, RaisedPrivilegesReadTheSystemFileOnly) {
    // A set-group-ID copy of the probe, of a group this process is not in:
    // only root can give a file to any group.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-group-ID program of another group";
    std::string copy = dir_.path() + "/probe-setgid";
    std::filesystem::copy_file(LDAPRC_PROBE, copy);
    gid_t other = getegid() == 65534 ? 65533 : 65534;
    ASSERT_EQ(chown(copy.c_str(), 0, other), 0);
    ASSERT_EQ(chmod(copy.c_str(), 02755), 0);
    // The folder of the copy must be open to the group for exec.
    chmod(dir_.path().c_str(), 0755);
    write(system_, "BASE dc=system\nTIMELIMIT 3\n");
    write(home_ + "/.ldaprc", "BASE dc=home\nSIZELIMIT 4\n");
    write(cwd_ + "/ldaprc", "DEREF always\n");
    write(dir_.path() + "/conf", "BASE dc=conf\n");
    for (const char *noinit : {"LDAPNOINIT_UNSET=1", "LDAPNOINIT=1"}) {
        Values v = probe({noinit, "LDAPCONF=" + dir_.path() + "/conf", "LDAPBASE=dc=variable",
                          "LDAPURI=ldap://variable.example"},
                         copy);
        if (v["privileged"] != "yes") GTEST_SKIP() << "the set-group-ID bit did not take (a nosuid mount?)";
        EXPECT_EQ(v["base"], "dc=system") << noinit;
        EXPECT_EQ(v["timelimit"], "3") << noinit;
        EXPECT_EQ(v["sizelimit"], "0") << noinit;
        EXPECT_EQ(v["deref"], "0") << noinit;
        EXPECT_EQ(v["uri"], "ldap://localhost:389") << noinit;
    }
    // The same program without the bit reads them all.
    Values v = probe({"LDAPCONF=" + dir_.path() + "/conf"});
    EXPECT_EQ(v["privileged"], "no");
    EXPECT_EQ(v["base"], "dc=conf");
    EXPECT_EQ(v["sizelimit"], "4");
}

}  // namespace
