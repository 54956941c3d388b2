// trace_capture.cpp: the trace sink of the tests and the capture of the
// standard error stream.
#include "trace_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "ldap-int.h"

namespace qorldap_test {

// Records library traces in memory and lets a test act on them as they happen. While a capture
// lives, the library calls sink() with the object as context; sink() runs the optional hook, then
// stores the entry, and the query methods read the stored entries under the same mutex. The
// constructor installs the sink before it sets the new mask, and the destructor undoes both in
// reverse order.
TraceCapture::TraceCapture(unsigned mask) : saved_debug_(ldap_debug) {
    ldap_set_debug_sink(&TraceCapture::sink, this);
    ldap_debug = mask;
}

TraceCapture::~TraceCapture() {
    ldap_debug = saved_debug_;
    ldap_set_debug_sink(nullptr, nullptr);
}

void TraceCapture::sink(unsigned level, const char *text, void *context) {
    auto *self = static_cast<TraceCapture *>(context);
    TraceEntry entry{level, text};
    // The hook is copied under the lock but called without it, so it may call entries() or count()
    // on this capture; the mutex isn't recursive and would otherwise deadlock.
    std::function<void(const TraceEntry &)> hook;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        hook = self->hook_;
    }
    if (hook) hook(entry);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Stored after the hook has returned, so a hook that reads the entries doesn't find its own
    // trace yet.
    self->entries_.push_back(std::move(entry));
}

std::vector<TraceEntry> TraceCapture::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> TraceCapture::texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const TraceEntry &e : entries_) out.push_back(e.text);
    return out;
}

bool TraceCapture::contains(const std::string &text) const { return count(text) != 0; }

bool TraceCapture::contains(unsigned level, const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const TraceEntry &e) { return e.level == level && e.text == text; });
}

size_t TraceCapture::count(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const TraceEntry &e) { return e.text == text; }));
}

void TraceCapture::on_trace(std::function<void(const TraceEntry &)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

void TraceCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

std::string capture_stderr(const std::function<void()> &body) {
    // Text buffered before the call must go to the real stream, not into the captured file.
    std::fflush(stderr);
    FILE *file = std::tmpfile();
    if (file == nullptr) std::abort();
    int saved = dup(STDERR_FILENO);
    if (saved < 0 || dup2(fileno(file), STDERR_FILENO) < 0) std::abort();
    body();
    // Must come before descriptor 2 is put back, or buffered output of body would miss the file.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string out;
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    // Closing also deletes the file, as tmpfile() promises.
    std::fclose(file);
    return out;
}

}  // namespace qorldap_test
