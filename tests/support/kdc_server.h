// kdc_server.h: a throwaway MIT Kerberos KDC for the GSSAPI tests.
//
// KdcServer makes a realm QORLDAP.TEST in a fresh temporary directory (the
// harness's "krb" step: the service principal ldap/127.0.0.1 in
// slapd.keytab, the user alice in alice.keytab), runs krb5kdc on
// 127.0.0.1 at a free port as a child that the kernel kills when the
// starting thread ends, and gets alice's ticket into ccache(). Give
// directory() to SlapdOptions::kerberos_dir for a slapd that accepts GSSAPI,
// and point KRB5_CONFIG at krb5_conf() and KRB5CCNAME at ccache() in the
// client. The destructor stops the KDC and removes the directory.
#ifndef QORLDAP_TEST_KDC_SERVER_H
#define QORLDAP_TEST_KDC_SERVER_H

#include <sys/types.h>

#include <string>

namespace qorldap_test {

class KdcServer {
public:
    KdcServer();
    ~KdcServer();
    KdcServer(const KdcServer &) = delete;
    KdcServer &operator=(const KdcServer &) = delete;

    // False when the realm or the KDC could not be made; error() says why.
    bool running() const { return pid_ > 0 && error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &directory() const { return dir_; }
    std::string krb5_conf() const { return dir_ + "/krb5.conf"; }
    std::string ccache() const { return "FILE:" + dir_ + "/ccache"; }
    static constexpr const char *realm() { return "QORLDAP.TEST"; }

private:
    std::string dir_;
    std::string error_;
    pid_t owner_ = 0;
    pid_t pid_ = -1;
};

}  // namespace qorldap_test

#endif
