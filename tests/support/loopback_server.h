// loopback_server.h: an in-process directory server that answers with
// prepared bytes.
//
// LoopbackServer listens on 127.0.0.1 at an ephemeral port and serves one
// connection at a time on its own thread. It cuts what the client sends into
// LDAPMessages, records each one (its exact bytes, message id and protocol
// operation) and answers it with the Reply that the test's handler returns:
// bytes to write (any number of messages, part of one, or garbage), and
// whether to close the connection afterwards. An empty Reply keeps silent.
// The destructor stops the thread and closes every socket.
//
//     LoopbackServer srv;
//     srv.on_request([](const Request &r) -> Reply {
//         return {ldap_message(r.msgid, ldap_result(0x61, 0))};
//     });
//     LDAP *ld = ldap_init("127.0.0.1", srv.port());
//
// The helpers below build BER for prepared replies independently of the
// library's own codec.
#ifndef QORLDAP_TEST_LOOPBACK_SERVER_H
#define QORLDAP_TEST_LOOPBACK_SERVER_H

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorldap_test {

using Bytes = std::vector<unsigned char>;

// One message received from the client.
struct Request {
    Bytes bytes;              // the whole LDAPMessage as it arrived
    int msgid = -1;           // its message id; -1 when it could not be read
    unsigned op = 0;          // tag of its protocol operation; 0 when unreadable
    unsigned connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
};

// The server's answer to one request.
struct Reply {
    Bytes bytes;         // written at once; empty: nothing is written
    bool close = false;  // close the connection after writing
};

class LoopbackServer {
  public:
    using Handler = std::function<Reply(const Request &)>;

    // Starts listening and serving; until a handler is set every request is
    // met with silence. Aborts the test program when no socket can be had.
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    int port() const { return port_; }

    // Sets the handler that answers every later request (on the server's thread).
    void on_request(Handler handler);

    // Answers the n-th request with replies[n-1]; later requests with silence.
    void reply_in_order(std::vector<Reply> replies);

    // The requests received so far, in order.
    std::vector<Request> requests() const;

    // Waits until at least n requests arrived (at most 10 seconds); false
    // when they did not.
    bool wait_for_requests(size_t n) const;

    // Number of connections accepted so far.
    unsigned connections() const;

    // Shuts the connection being served down, and every one accepted from
    // now on, as a server that goes away does: the client's waits on them
    // end at once. For the cleanup of a test whose threads wait on the
    // server, before it joins them.
    void drop_connections();

  private:
    void serve();
    void serve_connection(int fd, unsigned number);
    bool answer(int fd, const Request &request);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Handler handler_;
    std::vector<Request> requests_;
    unsigned connections_ = 0;
    int connection_fd_ = -1;  // the connection being served, -1 between connections
    bool dropping_ = false;   // drop_connections() was called
    std::thread thread_;
};

// ---- BER for prepared replies ------------------------------------------------

// The element tag, definite length (shortest form), contents.
Bytes tlv(unsigned tag, const Bytes &contents);
Bytes tlv(unsigned tag, std::string_view contents);
// An INTEGER (or, with another tag, e.g. 0x0a, an ENUMERATED) of value.
Bytes ber_int(long value, unsigned tag = 0x02);
// The concatenation of parts.
Bytes cat(std::initializer_list<Bytes> parts);
// An LDAPMessage: SEQUENCE { messageID, op, controls (appended when not empty) }.
Bytes ldap_message(int msgid, const Bytes &op, const Bytes &controls = {});
// A protocol operation with an LDAPResult: op_tag { resultCode, matchedDN,
// diagnosticMessage, extra }.
Bytes ldap_result(unsigned op_tag, int code, std::string_view matched = "", std::string_view diagnostic = "",
                  const Bytes &extra = {});
// Bytes from hex text, e.g. "30 05 02 01 01"; blanks are ignored.
Bytes hex(std::string_view text);
// Hex text of bytes, each byte as two digits, separated by blanks.
std::string to_hex(const Bytes &bytes);

}  // namespace qorldap_test

#endif  // QORLDAP_TEST_LOOPBACK_SERVER_H
