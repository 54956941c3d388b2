// trace_capture.h: helpers that let a test read what the library wrote: its
// traces, through the debug sink, and the standard error stream.
#ifndef QORLDAP_TEST_TRACE_CAPTURE_H
#define QORLDAP_TEST_TRACE_CAPTURE_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qorldap_test {

// One delivered trace: its level (0 for the lines of a dump) and its text
// with the final newline.
struct TraceEntry {
    unsigned level;
    std::string text;
};

// Collects every trace of the library while it lives: the constructor
// installs a sink and sets ldap_debug to mask, the destructor takes the sink
// away (back to the default output) and puts the old ldap_debug back. One
// capture at a time. The sink allocates, so a trace made while the
// allocation-failure fixture is armed counts as an allocation there.
class TraceCapture {
  public:
    explicit TraceCapture(unsigned mask = 0xFFFFFFFFU);
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    std::vector<TraceEntry> entries() const;
    std::vector<std::string> texts() const;
    // True when some trace is exactly text (newline included).
    bool contains(const std::string &text) const;
    // True when some trace at level is exactly text.
    bool contains(unsigned level, const std::string &text) const;
    // Number of traces that are exactly text.
    size_t count(const std::string &text) const;
    // Forgets what was collected so far.
    void clear();
    // Runs hook for every later trace, on the tracing thread, before the trace
    // is stored (so a hook may act at a chosen point of a call under test).
    // The hook must not trace.
    void on_trace(std::function<void(const TraceEntry &)> hook);

  private:
    static void sink(unsigned level, const char *text, void *context);

    mutable std::mutex mutex_;
    std::vector<TraceEntry> entries_;
    std::function<void(const TraceEntry &)> hook_;
    unsigned saved_debug_;
};

// Runs body with the standard error stream (descriptor 2 and stderr)
// redirected to a temporary file and returns what was written to it.
std::string capture_stderr(const std::function<void()> &body);

}  // namespace qorldap_test

#endif  // QORLDAP_TEST_TRACE_CAPTURE_H
