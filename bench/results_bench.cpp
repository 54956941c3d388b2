// Decoding a large search result, next to OpenLDAP's client library decoding
// the same bytes in the same run.
//
// The result is 10,000 search entries of 20 attributes with 5 values of 40
// bytes each (about 48 MB), then a SearchResultDone. An in-process server on
// 127.0.0.1 answers any request with it under the request's message id. Each
// client sends one request (this library: an ExtendedRequest, since it has no
// search yet; OpenLDAP's: a SearchRequest) and takes the whole chain with
// ldap_result(all = 1) before the timing starts. Each iteration then walks
// the chain: every entry with ldap_first_entry / ldap_next_entry, every
// attribute with ldap_first_attribute / ldap_next_attribute, the values of
// each with ldap_get_values_len, releasing every description, position and
// value array. The readers leave a chain as it was, so the same chain is
// decoded again at each iteration. The counters give the time per entry and
// per value; the totals read (entries, attributes, values and value bytes)
// are checked after every iteration. The OpenLDAP rows use Debian's libldap,
// loaded beside this library (openldap_peer.h); when it cannot be
// loaded they are skipped with the reason.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "openldap_peer.h"

namespace {

using qorldap_bench::OpenLdap;
using qorldap_bench::openldap_peer;
using Bytes = std::vector<unsigned char>;

constexpr int kEntries = 10000;
constexpr int kAttributes = 20;
constexpr int kValues = 5;
constexpr size_t kValueSize = 40;
constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";
constexpr long kResultTimeoutSeconds = 60;

// ---- The prepared result --------------------------------------------------------

void put_header(Bytes *out, unsigned tag, size_t len) {
    out->push_back(static_cast<unsigned char>(tag));
    if (len < 0x80) {
        out->push_back(static_cast<unsigned char>(len));
        return;
    }
    unsigned char digits[sizeof(size_t)];
    int n = 0;
    for (size_t v = len; v != 0; v >>= 8) digits[n++] = static_cast<unsigned char>(v);
    out->push_back(static_cast<unsigned char>(0x80 | n));
    while (n > 0) out->push_back(digits[--n]);
}

Bytes tlv(unsigned tag, const Bytes &contents) {
    Bytes out;
    put_header(&out, tag, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes tlv(unsigned tag, const std::string &contents) { return tlv(tag, Bytes(contents.begin(), contents.end())); }

void append(Bytes *out, const Bytes &more) { out->insert(out->end(), more.begin(), more.end()); }

// The protocol operation of entry number i.
Bytes entry_op(int i) {
    char dn[64];
    std::snprintf(dn, sizeof dn, "uid=user%05d,ou=people,dc=example,dc=com", i);
    Bytes attributes;
    for (int a = 0; a < kAttributes; a++) {
        Bytes values;
        for (int v = 0; v < kValues; v++) {
            std::string value(kValueSize, static_cast<char>('a' + (i + a + v) % 26));
            append(&values, tlv(0x04, value));
        }
        char type[16];
        std::snprintf(type, sizeof type, "attribute%02d", a);
        Bytes attribute = tlv(0x04, std::string(type));
        append(&attribute, tlv(0x31, values));
        append(&attributes, tlv(0x30, attribute));
    }
    Bytes op = tlv(0x04, std::string(dn));
    append(&op, tlv(0x30, attributes));
    return tlv(0x64, op);
}

Bytes message(int msgid, const Bytes &op) {
    Bytes id;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned char b = static_cast<unsigned char>(msgid >> shift);
        if (id.empty() && b == 0 && shift > 0) continue;
        if (id.empty() && (b & 0x80) != 0) id.push_back(0);
        id.push_back(b);
    }
    Bytes body = tlv(0x02, id);
    append(&body, op);
    return tlv(0x30, body);
}

// The whole answer to the request msgid.
Bytes search_result(int msgid, const std::vector<Bytes> &entries) {
    Bytes out;
    for (const Bytes &e : entries) append(&out, message(msgid, e));
    Bytes done = {0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
    append(&out, message(msgid, tlv(0x65, done)));
    return out;
}

// ---- The server ---------------------------------------------------------------------

// Answers every request but an UnbindRequest, on one connection at a time,
// with the prepared result. The destructor stops it.
class ResultServer {
  public:
    ResultServer() {
        for (int i = 0; i < kEntries; i++) entries_.push_back(entry_op(i));
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listen_fd_, 4) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            std::perror("results_bench: listening socket");
            std::abort();
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ResultServer() {
        stopping_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        close(listen_fd_);
    }
    ResultServer(const ResultServer &) = delete;
    ResultServer &operator=(const ResultServer &) = delete;

    int port() const { return port_; }
    size_t result_bytes() const { return result_size_.load(); }

  private:
    void serve() {
        while (!stopping_) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve_connection(fd);
            close(fd);
        }
    }

    // Reads requests until the client closes; answers each but an unbind.
    void serve_connection(int fd) {
        Bytes in;
        unsigned char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            in.insert(in.end(), buf, buf + n);
            for (;;) {
                int msgid = 0;
                unsigned op = 0;
                size_t used = cut_request(in, &msgid, &op);
                if (used == 0) break;
                in.erase(in.begin(), in.begin() + static_cast<long>(used));
                if (op == 0x42) return;
                Bytes answer = search_result(msgid, entries_);
                result_size_ = answer.size();
                if (!write_all(fd, answer)) return;
            }
        }
    }

    // The size of the request at the front of in, with its message id and
    // operation; 0 while it is incomplete (a stream that is no LDAPMessage
    // stalls, which the client's timeout ends).
    static size_t cut_request(const Bytes &in, int *msgid, unsigned *op) {
        if (in.size() < 2 || in[0] != 0x30) return 0;
        size_t len = in[1], pos = 2;
        if ((len & 0x80) != 0) {
            size_t count = len & 0x7f;
            if (count == 0 || count > 4 || in.size() < 2 + count) return 0;
            len = 0;
            for (size_t i = 0; i < count; i++) len = (len << 8) | in[2 + i];
            pos += count;
        }
        if (in.size() < pos + len || len < 3 || in[pos] != 0x02) return 0;
        size_t id_len = in[pos + 1];
        if (id_len == 0 || id_len > 4 || pos + 2 + id_len >= in.size()) return 0;
        int id = 0;
        for (size_t i = 0; i < id_len; i++) id = (id << 8) | in[pos + 2 + i];
        *msgid = id;
        *op = in[pos + 2 + id_len];
        return pos + len;
    }

    static bool write_all(int fd, const Bytes &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    std::vector<Bytes> entries_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> result_size_{0};
    std::thread thread_;
};

// ---- The two clients ----------------------------------------------------------------

// What one decoding of the chain read.
struct Totals {
    long entries = 0, attributes = 0, values = 0, bytes = 0;

    bool as_prepared() const {
        return entries == kEntries && attributes == long{kEntries} * kAttributes &&
               values == long{kEntries} * kAttributes * kValues &&
               bytes == long{kEntries} * kAttributes * kValues * static_cast<long>(kValueSize);
    }
};

// This library.
class Ours {
  public:
    ~Ours() {
        if (res_ != nullptr) ldap_msgfree(res_);
        if (ld_ != nullptr) ldap_unbind(ld_);
    }

    bool fetch(int port, std::string *why) {
        ld_ = ldap_init("127.0.0.1", port);
        if (ld_ == nullptr) {
            *why = "ldap_init failed";
            return false;
        }
        int msgid = 0;
        int rc = ldap_extended_operation(ld_, kWhoAmI, nullptr, nullptr, nullptr, &msgid);
        if (rc != LDAP_SUCCESS) {
            *why = std::string("ldap_extended_operation: ") + ldap_err2string(rc);
            return false;
        }
        timeval timeout{kResultTimeoutSeconds, 0};
        if (ldap_result(ld_, msgid, 1, &timeout, &res_) != LDAP_RES_SEARCH_RESULT) {
            *why = std::string("ldap_result: ") + ldap_err2string(ldap_get_errno(ld_));
            return false;
        }
        return true;
    }

    Totals decode() {
        Totals t;
        for (LDAPMessage *e = ldap_first_entry(ld_, res_); e != nullptr; e = ldap_next_entry(ld_, e)) {
            t.entries++;
            BerElement *ber = nullptr;
            for (char *a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber)) {
                t.attributes++;
                struct berval **vals = ldap_get_values_len(ld_, e, a);
                for (int i = 0; vals != nullptr && vals[i] != nullptr; i++) {
                    t.values++;
                    t.bytes += vals[i]->bv_len;
                }
                ldap_value_free_len(vals);
                ldap_memfree(a);
            }
            ber_free(ber, 0);
        }
        return t;
    }

  private:
    LDAP *ld_ = nullptr;
    LDAPMessage *res_ = nullptr;
};

// OpenLDAP's client library, through the functions looked up in it.
class Peer {
  public:
    Peer() : lib_(openldap_peer()) {}
    ~Peer() {
        if (res_ != nullptr) lib_.msgfree(res_);
        if (ld_ != nullptr) lib_.unbind_ext(ld_, nullptr, nullptr);
    }

    bool fetch(int port, std::string *why) {
        if (!lib_.has_readers()) {
            *why = lib_.loaded() ? lib_.readers_error : lib_.error;
            return false;
        }
        std::string url = "ldap://127.0.0.1:" + std::to_string(port);
        int rc = lib_.initialize(&ld_, url.c_str());
        int version = OpenLdap::kVersion3;
        if (rc == OpenLdap::kSuccess) rc = lib_.set_option(ld_, OpenLdap::kOptProtocolVersion, &version);
        int msgid = 0;
        if (rc == OpenLdap::kSuccess)
            rc = lib_.search_ext(ld_, "dc=example,dc=com", OpenLdap::kScopeSubtree, "(objectClass=*)", nullptr, 0,
                                 nullptr, nullptr, nullptr, 0, &msgid);
        if (rc != OpenLdap::kSuccess) {
            *why = std::string("OpenLDAP: ") + lib_.err2string(rc);
            return false;
        }
        timeval timeout{kResultTimeoutSeconds, 0};
        // Its ldap_result gives the type of the final message of a whole result.
        int type = lib_.result(ld_, msgid, 1, &timeout, &res_);
        if (type != OpenLdap::kResSearchEntry && type != OpenLdap::kResSearchResult) {
            *why = "OpenLDAP's ldap_result: " + std::to_string(type);
            return false;
        }
        return true;
    }

    Totals decode() {
        Totals t;
        for (OpenLdap::Message *e = lib_.first_entry(ld_, res_); e != nullptr; e = lib_.next_entry(ld_, e)) {
            t.entries++;
            OpenLdap::Element *ber = nullptr;
            for (char *a = lib_.first_attribute(ld_, e, &ber); a != nullptr; a = lib_.next_attribute(ld_, e, ber)) {
                t.attributes++;
                OpenLdap::Berval **vals = lib_.get_values_len(ld_, e, a);
                for (int i = 0; vals != nullptr && vals[i] != nullptr; i++) {
                    t.values++;
                    t.bytes += static_cast<long>(vals[i]->bv_len);
                }
                lib_.value_free_len(vals);
                lib_.memfree(a);
            }
            if (ber != nullptr) lib_.position_free(ber, 0);
        }
        return t;
    }

  private:
    const OpenLdap &lib_;
    OpenLdap::Handle *ld_ = nullptr;
    OpenLdap::Message *res_ = nullptr;
};

// ---- The benchmark --------------------------------------------------------------------

template <typename Client>
void BM_DecodeSearchResult(benchmark::State &state, const ResultServer *server) {
    // The reason for a skip outlives this call, whichever copy the framework keeps.
    static std::string failure;
    Client client;
    std::string why;
    if (!client.fetch(server->port(), &why)) {
        failure = why;
        state.SkipWithError(failure.c_str());
        return;
    }
    for (auto _ : state) {
        Totals t = client.decode();
        if (!t.as_prepared()) {
            failure = "the chain read is not the result sent: " + std::to_string(t.entries) + " entries, " +
                      std::to_string(t.values) + " values";
            state.SkipWithError(failure.c_str());
            return;
        }
        benchmark::DoNotOptimize(t);
    }
    // Shown as times: seconds per entry and per value.
    double iterations = static_cast<double>(state.iterations());
    const auto per = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
    state.counters["per_entry"] = benchmark::Counter(iterations * kEntries, per);
    state.counters["per_value"] = benchmark::Counter(iterations * kEntries * kAttributes * kValues, per);
    state.counters["result_MB"] = static_cast<double>(server->result_bytes()) / 1e6;
    state.SetItemsProcessed(state.iterations() * kEntries);
}

}  // namespace

int main(int argc, char **argv) {
    ResultServer server;
    const OpenLdap &peer = openldap_peer();
    benchmark::AddCustomContext("openldap_peer", peer.loaded() ? peer.path : "not loaded: " + peer.error);
    benchmark::RegisterBenchmark("DecodeSearchResult/qorldap", BM_DecodeSearchResult<Ours>, &server)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("DecodeSearchResult/openldap", BM_DecodeSearchResult<Peer>, &server)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
