// pipeline_server.h: a directory server on loopback that answers every
// ExtendedRequest at once, fast enough to keep pace with a pipelining client.
//
// One thread serves any number of connections on 127.0.0.1 at an ephemeral
// port. It cuts the requests out of what it reads, appends an ExtendedResponse
// with result 0 (success) and the request's message id for each ExtendedRequest
// to the connection's output, and writes that output in batches. Sockets are
// non-blocking and the server always reads while its output for a connection
// stays below a bound (64 MiB), so a client that sends many requests before it
// reads any never meets a full socket on both sides. Other requests (the
// UnbindRequest) are read and left unanswered; a stream that cannot be cut
// into messages closes its connection. The destructor stops the thread and
// closes every socket.
#ifndef QORLDAP_BENCH_PIPELINE_SERVER_H
#define QORLDAP_BENCH_PIPELINE_SERVER_H

#include <time.h>

#include <thread>

namespace qorldap_bench {

class PipelineServer {
  public:
    // Starts listening and serving; aborts the program when no socket can be had.
    PipelineServer();
    ~PipelineServer();
    PipelineServer(const PipelineServer &) = delete;
    PipelineServer &operator=(const PipelineServer &) = delete;

    int port() const { return port_; }

    // CPU time the server's thread has used so far, in seconds.
    double cpu_seconds() const;

  private:
    void serve();

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    clockid_t cpu_clock_ = CLOCK_THREAD_CPUTIME_ID;  // of thread_
};

}  // namespace qorldap_bench

#endif  // QORLDAP_BENCH_PIPELINE_SERVER_H
