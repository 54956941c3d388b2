// Tests of the controls module: control arrays, their BER form, and extended
// operations sent to a loopback server that records the request bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "ldap-int.h"
#include "loopback_server.h"

namespace {

using qorldap_test::Bytes;
using qorldap_test::cat;
using qorldap_test::tlv;
using qorldap_test::to_hex;
using qorldap_test::hex;

// ---- Helpers -----------------------------------------------------------------------

// Records every trace in fixed storage, so that recording allocates nothing
// and may run while allocations are made to fail. Turns tracing on for its
// lifetime.
class TraceLog {
  public:
    // A trace with its own copy of the text, made by traces() after the recording, so it stays
    // valid when the log is cleared or written to again.
    struct Trace {
        unsigned level;
        std::string text;
    };

    // Saves the debug mask before changing it, so that the destructor can put it back. The sink is
    // set before the mask opens, and from then on all 32 debug bits are on. A test that wants
    // another mask has to set ldap_debug after building its log, since this constructor would
    // overwrite it.
    TraceLog() : saved_debug_(ldap_debug) {
        ldap_set_debug_sink(&TraceLog::record, this);
        ldap_debug = 0xFFFFFFFFU;
    }
    // The sink is set to NULL, not to an earlier one. Two logs must therefore not overlap: the end
    // of the inner one would leave the outer one recording nothing.
    ~TraceLog() {
        ldap_debug = saved_debug_;
        ldap_set_debug_sink(nullptr, nullptr);
    }
    // The sink holds the address of this object. A copy would not be the one recording, yet its
    // destructor would switch tracing off for the original.
    TraceLog(const TraceLog &) = delete;
    TraceLog &operator=(const TraceLog &) = delete;

    // Resets the two counters and leaves the old bytes in place. It allocates nothing, so it may
    // be called inside a step whose allocations are made to fail.
    void clear() { used_ = count_ = 0; }

    // Builds strings and a vector, so it allocates, unlike record(). The tests that inject
    // failures call it, at() and has() from their checking function and not from the failing step.
    std::vector<Trace> traces() const {
        std::vector<Trace> out;
        for (size_t i = 0; i < count_; i++)
            out.push_back({entries_[i].level, std::string(text_ + entries_[i].offset, entries_[i].length)});
        return out;
    }
    // The texts of the traces at level.
    std::vector<std::string> at(unsigned level) const {
        std::vector<std::string> out;
        for (const Trace &t : traces())
            if (t.level == level) out.push_back(t.text);
        return out;
    }
    // Compares the whole text, newline included. A prefix or a part of a trace does not match.
    bool has(unsigned level, const std::string &text) const {
        for (const Trace &t : traces())
            if (t.level == level && t.text == text) return true;
        return false;
    }

  private:
    // Describes a slice of text_. The bytes are stored without a terminating NUL, which is why the
    // length is kept next to the offset.
    struct Entry {
        unsigned level;
        size_t offset;
        size_t length;
    };
    // Static because the sink is a plain function pointer; the object comes back through context.
    // It uses strlen and memcpy on fixed arrays, so a trace emitted right after a failed
    // allocation is still recorded.
    static void record(unsigned level, const char *text, void *context) {
        auto *self = static_cast<TraceLog *>(context);
        size_t n = std::strlen(text);
        // A trace that does not fit is dropped whole, never cut. With used_ at 131000, a text of
        // 100 bytes would end at 131100, past the 131072 bytes of text_, and is left out; one of
        // 50 bytes still fits. A test that traces more than this sees lines missing at the end.
        if (self->count_ == kEntries || self->used_ + n > sizeof self->text_) return;
        std::memcpy(self->text_ + self->used_, text, n);
        self->entries_[self->count_++] = {level, self->used_, n};
        self->used_ += n;
    }

    static constexpr size_t kEntries = 2048;
    unsigned saved_debug_;
    // Left uninitialised: the first used_ bytes of text_ and the first count_ entries have
    // meaning. The array takes 128 KiB of the stack of each test that declares a log.
    char text_[1 << 17];
    Entry entries_[kEntries];
    size_t used_ = 0;
    size_t count_ = 0;
};

// Stands in an output variable where the call must store NULL.
LDAPControl kSentinelControl{};
// Used in two ways. Its address is a non-NULL LDAPControl ** to put in an output variable, so a
// call that leaves the variable alone shows up; its value fills an array slot that the call has to
// overwrite.
LDAPControl *kSentinel = &kSentinelControl;

// A pointer as the traces print it.
std::string ptr(const void *p) {
    // NULL goes through %p as well, so the expected text follows whatever the C library prints for
    // a null pointer instead of a fixed spelling.
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// One control as a test writes it: value NULL means no value.
struct Ctl {
    const char *oid;
    // Borrowed, as is oid: the bytes must outlive every Controls built from them. The value may
    // contain NUL bytes, since len and not a terminator ends it.
    const char *value;
    // Independent of value. A nonzero length with a NULL value can be written on purpose, to
    // describe a control that the library has to refuse.
    ber_len_t len;
    int critical;
};

// A control array owned by the test (not by the C allocator).
class Controls {
  public:
    // Works for an empty list too: Controls none{} gives an array whose first entry is already the
    // terminator, which is different from a NULL array. No string is copied, and the const_cast
    // merely fits the C structure.
    Controls(std::initializer_list<Ctl> list) {
        for (const Ctl &c : list) {
            LDAPControl ctrl{};
            ctrl.ldctl_oid = const_cast<char *>(c.oid);
            ctrl.ldctl_value.bv_len = c.len;
            ctrl.ldctl_value.bv_val = const_cast<char *>(c.value);
            ctrl.ldctl_iscritical = c.critical;
            ctrls_.push_back(ctrl);
        }
        // The pointers are taken in a second pass, after ctrls_ has its final size. Taken during
        // the first loop, they would dangle as soon as push_back moved the elements. For the same
        // reason a copied Controls would still point to the elements of its source.
        for (LDAPControl &c : ctrls_) ptrs_.push_back(&c);
        ptrs_.push_back(nullptr);
    }
    // The array belongs to the vectors and lives as long as this object. It must not be passed to
    // ldap_controls_free; heap_copy() gives an array that can be.
    LDAPControl **get() { return ptrs_.data(); }
    // A copy from the C allocator, for a handle to own.
    LDAPControl **heap_copy() {
        LDAPControl **copy = nullptr;
        // A failed copy is reported as a test failure and the function returns whatever the call
        // left in copy, so the caller still gets a pointer to look at.
        EXPECT_EQ(ldap_copy_controls(&copy, get()), LDAP_SUCCESS);
        return copy;
    }

  private:
    std::vector<LDAPControl> ctrls_;
    std::vector<LDAPControl *> ptrs_;
};

// Checks that array holds the controls want (value NULL: no value).
void expect_controls(LDAPControl **array, const std::vector<Ctl> &want, const std::string &name) {
    SCOPED_TRACE(name);
    // The count comes first because the loop indexes array by the size of want. ASSERT leaves this
    // helper and not the calling test, so the caller goes on after a mismatch.
    ASSERT_EQ(count_controls(array), static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); i++) {
        const LDAPControl *c = array[i];
        SCOPED_TRACE("control " + std::to_string(i));
        ASSERT_NE(c->ldctl_oid, nullptr);
        EXPECT_STREQ(c->ldctl_oid, want[i].oid);
        // Criticality is compared as true or false, because a control may carry any nonzero number
        // for true.
        EXPECT_EQ(c->ldctl_iscritical != 0, want[i].critical != 0);
        EXPECT_EQ(c->ldctl_value.bv_len, want[i].len);
        // An absent value and an empty one are different: absent means bv_val is NULL, empty means
        // a non-NULL bv_val with bv_len 0.
        if (want[i].value == nullptr) {
            EXPECT_EQ(c->ldctl_value.bv_val, nullptr);
        } else {
            ASSERT_NE(c->ldctl_value.bv_val, nullptr);
            // memcmp over the expected length, so that bytes after an embedded NUL are compared
            // too. The lengths were compared above with EXPECT, which does not stop the function
            // when they differ.
            EXPECT_EQ(std::memcmp(c->ldctl_value.bv_val, want[i].value, want[i].len), 0);
        }
    }
}

// A handle that is never connected (nothing listens on port 1), released at
// the end with whatever controls it was given.
class Handle {
  public:
    Handle() : ld_(ldap_init("127.0.0.1", 1)) {}
    ~Handle() {
        if (ld_ != nullptr) ldap_unbind(ld_);
    }
    // The destructor unbinds ld_, so a copied Handle would release the same LDAP twice.
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    LDAP *get() const { return ld_; }
    LDAP *operator->() const { return ld_; }

  private:
    LDAP *ld_;
};

// The structure that "openssl asn1parse" finds in der, one line per element:
// depth, "cons" or "prim", the tag's name and, for a primitive, its value.
// The run's failure shows in the last line.
std::vector<std::string> asn1parse(const Bytes &der) {
    // mkstemp replaces the X characters in this array with the name it chose, so path must be a
    // writable array. The file is removed on each way out after it has been created.
    char path[] = "/tmp/qorldap-asn1-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {"mkstemp failed"};
    // A short write counts as a failure, since openssl would otherwise parse a cut element and
    // give a misleading structure.
    bool written = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    close(fd);
    std::vector<std::string> out;
    if (!written) {
        unlink(path);
        return {"write failed"};
    }
    // Error output is merged into the pipe, so a complaint from openssl becomes an "unparsed: "
    // line and shows up in the failed comparison.
    std::string command = std::string("openssl asn1parse -inform DER -in ") + path + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        unlink(path);
        return {"popen failed"};
    }
    // The lines compared here hold values of up to 300 bytes and fit. A longer line would come out
    // of fgets in pieces, each handled as a line of its own.
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
        size_t d = l.find("d=");
        size_t kind = l.find("cons: ");
        if (kind == std::string::npos) kind = l.find("prim: ");
        if (d == std::string::npos || kind == std::string::npos) {
            out.push_back("unparsed: " + l);
            continue;
        }
        // For example, "4:d=2  hl=2 l=   5 prim: OCTET STRING      :1.2.3" gives depth "2", kind
        // "prim", name "OCTET STRING" and value "1.2.3", and so the entry "2 prim OCTET STRING
        // =1.2.3". Offsets and lengths are left out, because the tests compare the raw bytes
        // separately.
        std::string depth = l.substr(d + 2, l.find(' ', d) - d - 2);
        std::string rest = l.substr(kind + 6);
        // The first colon after the kind separates name and value, so a value may contain colons
        // itself. Without a colon, as for an empty string, the entry ends after the name with no "
        // =" part.
        size_t colon = rest.find(':');
        std::string name = rest.substr(0, colon);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        std::string entry = depth + " " + l.substr(kind, 4) + " " + name;
        if (colon != std::string::npos) entry += " =" + rest.substr(colon + 1);
        out.push_back(entry);
    }
    // pclose waits for openssl to end, and the file is unlinked after that because openssl opens
    // it by name. The number reported is the raw wait status, not the exit code.
    int status = pclose(pipe);
    unlink(path);
    if (status != 0) out.push_back("openssl status " + std::to_string(status));
    return out;
}

// The bytes built so far in ber.
Bytes flatten(BerElement *ber) {
    struct berval *bv = nullptr;
    if (ber_flatten(ber, &bv) != 0) {
        // ADD_FAILURE instead of ASSERT, because ASSERT cannot be used in a function that returns
        // a value. The empty result then makes the comparison in the caller fail as well, unless
        // no bytes were expected.
        ADD_FAILURE() << "ber_flatten failed";
        return {};
    }
    // ber_flatten hands out a separate berval, released here once its bytes are copied. The
    // element itself stays with the caller, who frees it.
    Bytes out(bv->bv_val, bv->bv_val + bv->bv_len);
    ber_bvfree(bv);
    return out;
}

// ---- Control arrays ------------------------------------------------------------------

TEST(ControlArrays, CountAndCriticality) {
    Controls none{};
    Controls plain{{"1.1", nullptr, 0, 0}, {"1.2", "v", 1, 0}};
    // The critical control stands last, so a scan that stops after the first entries would answer
    // 0 below.
    Controls last_critical{{"1.1", nullptr, 0, 0}, {"1.2", nullptr, 0, 0}, {"1.3", nullptr, 0, 1}};
    EXPECT_EQ(count_controls(nullptr), 0);
    EXPECT_EQ(count_controls(none.get()), 0);
    EXPECT_EQ(count_controls(plain.get()), 2);
    EXPECT_EQ(count_controls(last_critical.get()), 3);
    EXPECT_EQ(any_are_critical(nullptr), 0);
    EXPECT_EQ(any_are_critical(none.get()), 0);
    EXPECT_EQ(any_are_critical(plain.get()), 0);
    EXPECT_EQ(any_are_critical(last_critical.get()), 1);
}

TEST(ControlArrays, CopyIsDeepWithNulAfterEveryValue) {
    // Holds a NUL in the middle: a copy made with string functions would stop after the first
    // byte, while one that follows bv_len keeps all three.
    const char nul_inside[] = {'a', '\0', 'b'};
    Controls from{{"1.2.840.113556.1.4.319", "paged", 5, 1},
                  {"1.3.6.1.4.1.1", nullptr, 7, 0},  // no value, bv_len kept as it is
                  {"2.5.4.3", "", 0, 0},             // empty value
                  {"1.9", nul_inside, 3, 1}};
    TraceLog log;
    LDAPControl **to = nullptr;
    ASSERT_EQ(ldap_copy_controls(&to, from.get()), LDAP_SUCCESS);
    ASSERT_NE(to, nullptr);
    expect_controls(to, {{"1.2.840.113556.1.4.319", "paged", 5, 1},
                         {"1.3.6.1.4.1.1", nullptr, 7, 0},
                         {"2.5.4.3", "", 0, 0},
                         {"1.9", nul_inside, 3, 1}},
                    "copy");
    // Each structure, OID and value must be a new block, so that freeing the source or the copy
    // leaves the other intact.
    for (int i = 0; i < 4; i++) {
        EXPECT_NE(to[i], from.get()[i]);
        EXPECT_NE(to[i]->ldctl_oid, from.get()[i]->ldctl_oid);
        if (to[i]->ldctl_value.bv_val == nullptr) continue;
        EXPECT_NE(to[i]->ldctl_value.bv_val, from.get()[i]->ldctl_value.bv_val);
        // The NUL lies one past the counted bytes and is not part of bv_len: index 5 for "paged",
        // index 3 for the value with a NUL inside, index 0 for the empty one. A control without a
        // value has no such byte and was skipped above.
        EXPECT_EQ(to[i]->ldctl_value.bv_val[to[i]->ldctl_value.bv_len], '\0') << "control " << i;
    }
    // The whole list of traces is compared, so an additional line at this level would fail the
    // test too. The array address in the second line ties the trace to the pointer handed out.
    EXPECT_EQ(log.at(LDAP_DEBUG_TRACE),
              (std::vector<std::string>{"ldap_copy_controls: from=" + ptr(from.get()) + "\n",
                                        "ldap_copy_controls: return(rc=0), 4 controls copied to " +
                                            ptr(to) + "\n"}));
    ldap_controls_free(to);
}

TEST(ControlArrays, CopyOfNullAndOfEmptyArray) {
    TraceLog log;
    LDAPControl **to = &kSentinel;  // must be overwritten
    EXPECT_EQ(ldap_copy_controls(&to, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(to, nullptr);
    EXPECT_TRUE(log.has(LDAP_DEBUG_TRACE, "ldap_copy_controls: return(rc=0), 0 controls copied to " +
                                              ptr(nullptr) + "\n"));

    // An array without entries is copied as such: the caller gets a newly allocated array holding
    // the terminator, which it has to free. A NULL source gives NULL instead. The difference
    // matters for requests, where NULL stands for the defaults of the handle and an empty array
    // does not.
    Controls none{};
    ASSERT_EQ(ldap_copy_controls(&to, none.get()), LDAP_SUCCESS);
    ASSERT_NE(to, nullptr);
    EXPECT_NE(to, none.get());
    EXPECT_EQ(to[0], nullptr);
    EXPECT_TRUE(log.has(LDAP_DEBUG_TRACE,
                        "ldap_copy_controls: return(rc=0), 0 controls copied to " + ptr(to) + "\n"));
    ldap_controls_free(to);

    // No place for the copy: refused, nothing made (a leak shows in the sanitizer build).
    Controls one{{"1.1", "x", 1, 0}};
    // Drops the traces of the two copies above, since the check below compares the complete list.
    log.clear();
    EXPECT_EQ(ldap_copy_controls(nullptr, one.get()), LDAP_PARAM_ERROR);
    EXPECT_EQ(log.at(LDAP_DEBUG_TRACE),
              (std::vector<std::string>{"ldap_copy_controls: from=" + ptr(one.get()) + "\n",
                                        "ldap_copy_controls: return(rc=89), 0 controls copied to " +
                                            ptr(nullptr) + "\n"}));
}

// Controls the library cannot send (no OID; a length without bytes) are
// refused where a program hands them in: the check of a request's controls
// (every operation, abandon included) and ldap_set_option, which keeps the
// handle's controls as they were. The copy holds what the source holds, a
// NULL OID included, and the encoder writes a control without bytes as one
// without value.
TEST(ControlArrays, UnsoundControlsAreRefusedWhereAProgramHandsThemIn) {
    // Each Controls is constructed in place inside the array. The pointers it hands out refer to
    // its own vectors, so the cases are walked by reference and not copied.
    struct Case {
        const char *name;
        Controls ctrls;
    } cases[] = {
        {"NULL OID", {{nullptr, "x", 1, 0}}},
        {"NULL OID after a sound control", {{"1.1", "x", 1, 0}, {nullptr, nullptr, 0, 1}}},
        {"length without bytes", {{"1.2.840.113556.1.4.319", nullptr, 5, 0}}},
        {"length without bytes, second", {{"1.1", nullptr, 0, 0}, {"1.2", nullptr, 1, 1}}},
    };
    // A sound control set before each refused one. Finding it afterwards proves that the refused
    // call neither replaced nor emptied the array of the handle.
    Controls good{{"1.3.6.1.4.1.42.2.27.8.5.1", nullptr, 0, 0}};
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        LDAPControl **to = nullptr;
        // Copying does not judge the controls, so even these succeed. The refusals that follow
        // come from the functions that accept controls from a program.
        ASSERT_EQ(ldap_copy_controls(&to, c.ctrls.get()), LDAP_SUCCESS);
        ASSERT_NE(to, nullptr);
        for (size_t i = 0; c.ctrls.get()[i] != nullptr; i++) {
            const LDAPControl *from = c.ctrls.get()[i];
            ASSERT_NE(to[i], nullptr);
            EXPECT_EQ(to[i]->ldctl_oid == nullptr, from->ldctl_oid == nullptr);
            EXPECT_EQ(to[i]->ldctl_value.bv_len, from->ldctl_value.bv_len);
            EXPECT_EQ(to[i]->ldctl_value.bv_val == nullptr, from->ldctl_value.bv_val == nullptr);
        }
        ldap_controls_free(to);

        // No server at port 1: a control that got past the checks would
        // answer LDAP_SERVER_DOWN.
        LDAP *ld = ldap_init("127.0.0.1", 1);
        ASSERT_NE(ld, nullptr);
        // For each option: store the sound array, try the unsound one, read the stored array back.
        // kept is a copy that the test frees. Setting NULL at the end empties the handle again, so
        // the calls further down are judged by their arguments alone.
        for (int option : {LDAP_OPT_SERVER_CONTROLS, LDAP_OPT_CLIENT_CONTROLS}) {
            ASSERT_EQ(ldap_set_option(ld, option, good.get()), LDAP_SUCCESS);
            EXPECT_EQ(ldap_set_option(ld, option, c.ctrls.get()), LDAP_PARAM_ERROR);
            LDAPControl **kept = nullptr;
            ASSERT_EQ(ldap_get_option(ld, option, &kept), LDAP_SUCCESS);
            ASSERT_NE(kept, nullptr);
            EXPECT_STREQ(kept[0]->ldctl_oid, good.get()[0]->ldctl_oid);
            EXPECT_EQ(kept[1], nullptr);
            ldap_controls_free(kept);
            ASSERT_EQ(ldap_set_option(ld, option, nullptr), LDAP_SUCCESS);
        }
        // Passed by address because the function may replace a NULL with the array of the handle,
        // so it needs variables it can write to. The unsound array is tried once in each role.
        LDAPControl **server = c.ctrls.get();
        LDAPControl **client = nullptr;
        EXPECT_EQ(verify_and_set_request_controls(ld, &server, &client), LDAP_PARAM_ERROR);
        server = nullptr;
        client = c.ctrls.get();
        EXPECT_EQ(verify_and_set_request_controls(ld, &server, &client), LDAP_PARAM_ERROR);
        int msgid = -1;
        // The first round passes the unsound array as server controls, the second as client
        // controls, with NULL in the other place.
        for (bool as_server : {true, false}) {
            LDAPControl **sc = as_server ? c.ctrls.get() : nullptr;
            LDAPControl **cc = as_server ? nullptr : c.ctrls.get();
            EXPECT_EQ(ldap_search_ext(ld, "", LDAP_SCOPE_BASE, nullptr, nullptr, 0, sc, cc, nullptr, 0, &msgid),
                      LDAP_PARAM_ERROR);
            EXPECT_EQ(ldap_delete_ext(ld, "cn=x", sc, cc, &msgid), LDAP_PARAM_ERROR);
            EXPECT_EQ(ldap_abandon_ext(ld, 1, sc, cc), LDAP_PARAM_ERROR);
        }
        ldap_unbind(ld);
    }
}

TEST(ControlArrays, FreeTracesEveryControlInOrderAndIgnoresNull) {
    Controls two{{"1.1", "x", 1, 0}, {"1.2", nullptr, 0, 1}};
    // Copied before the log exists, so that the traces of copying do not appear in the list
    // compared at the end.
    LDAPControl **heap = two.heap_copy();
    // The addresses are saved because the array is gone after the call. They are used afterwards
    // just as numbers in the expected text and never followed.
    LDAPControl *first = heap[0];
    LDAPControl *second = heap[1];
    TraceLog log;
    ldap_controls_free(heap);
    ldap_controls_free(nullptr);
    ldap_control_free(nullptr);
    // Taken from calloc because ldap_control_free releases the structure itself as well as its
    // members; a control on the stack could not be passed.
    LDAPControl *bare = static_cast<LDAPControl *>(std::calloc(1, sizeof(LDAPControl)));
    ldap_control_free(bare);  // neither OID nor value
    // The array reports itself before its controls, which follow in index order. NULL is accepted
    // in both functions and still leaves a trace, but a NULL array gives no line for a control.
    EXPECT_EQ(log.at(LDAP_DEBUG_TRACE),
              (std::vector<std::string>{"ldap_controls_free: ctrls=" + ptr(heap) + "\n",
                                        "ldap_control_free: ctrl=" + ptr(first) + "\n",
                                        "ldap_control_free: ctrl=" + ptr(second) + "\n",
                                        "ldap_controls_free: ctrls=" + ptr(nullptr) + "\n",
                                        "ldap_control_free: ctrl=" + ptr(nullptr) + "\n",
                                        "ldap_control_free: ctrl=" + ptr(bare) + "\n"}));
}

TEST(ControlArrays, AllocControlsStopsAtTheFailedSlotAndTerminates) {
    LDAPControl *slots[4];
    unsigned injected = qorldap_test::for_each_allocation_failure(
        [&] {
            for (LDAPControl *&s : slots) s = nullptr;
            // Preset to a non-NULL pointer, so that finding NULL here later proves that the
            // function wrote the terminator, also in the runs where it failed.
            slots[3] = kSentinel;  // slot i is written in every case
            int rc = alloc_controls(3, slots);
            EXPECT_EQ(rc, qorldap_test::allocation_failed() ? LDAP_NO_MEMORY : LDAP_SUCCESS);
        },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            EXPECT_EQ(slots[3], nullptr);
            for (unsigned i = 0; i < 3; i++) {
                // k counts from 1 and slot i needs allocation i + 1. When allocation 2 fails, slot
                // 0 is made (1 < 2) and slot 1 is not (2 < 2 is false). Slots after the failed one
                // stay NULL too.
                bool made = !failed || i + 1 < k;
                EXPECT_EQ(slots[i] != nullptr, made) << "slot " << i;
                if (made) {
                    EXPECT_EQ(slots[i]->ldctl_oid, nullptr);
                    EXPECT_EQ(slots[i]->ldctl_value.bv_val, nullptr);
                    EXPECT_EQ(slots[i]->ldctl_iscritical, 0);
                }
            }
            // Cleans up after a partial run: slots that were not made are NULL, which
            // ldap_control_free accepts. ldap_controls_free would also release the array, which
            // does not come from the allocator.
            for (LDAPControl *c : slots) ldap_control_free(c);  // the array itself is on the stack
        });
    EXPECT_EQ(injected, 3u);
}

TEST(ControlArrays, CopyFailingAtEveryAllocationLeavesNothing) {
    // Picked for the allocation count: the empty value still needs a block for its terminating
    // NUL, while the control with a NULL value needs none.
    Controls from{{"1.1", "abc", 3, 1}, {"1.2", nullptr, 0, 0}, {"1.3", "", 0, 0}};
    TraceLog log;
    LDAPControl **to = nullptr;
    int rc = -1;
    unsigned injected = qorldap_test::for_each_allocation_failure(
        [&] {
            log.clear();
            // Starts from a non-NULL pointer in each run, so that the NULL expected after a
            // failure must have been stored by the call.
            to = &kSentinel;
            rc = ldap_copy_controls(&to, from.get());
        },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            // The run without a failure ends the series. It checks that the same input does copy
            // when memory is there, and it is the one run with something to free.
            if (!failed) {
                ASSERT_EQ(rc, LDAP_SUCCESS);
                expect_controls(to, {{"1.1", "abc", 3, 1}, {"1.2", nullptr, 0, 0}, {"1.3", "", 0, 0}},
                                "copy");
                ldap_controls_free(to);
                return;
            }
            EXPECT_EQ(rc, LDAP_NO_MEMORY);
            EXPECT_EQ(to, nullptr);
            std::vector<std::string> traces = log.at(LDAP_DEBUG_TRACE);
            ASSERT_FALSE(traces.empty());
            EXPECT_EQ(traces.back(),
                      "ldap_copy_controls: return(rc=90), 0 controls copied to " + ptr(nullptr) + "\n");
        });
    // The array, three controls, three OIDs and two values.
    EXPECT_EQ(injected, 9u);
}

// verify_and_set_request_controls on handles of both versions, with and
// without default arrays.
TEST(ControlArrays, VerifyAndSetRequestControls) {
    // Empty and NULL are kept apart throughout the table: NULL asks for the array of the handle,
    // an empty array stands for itself.
    Controls none{};
    Controls plain{{"1.1", nullptr, 0, 0}};
    Controls critical{{"1.1", nullptr, 0, 0}, {"1.2", nullptr, 0, 1}};
    enum Arg { kNull, kNone, kPlain, kCritical };
    auto array = [&](Arg a) -> LDAPControl ** {
        switch (a) {
            case kNone: return none.get();
            case kPlain: return plain.get();
            case kCritical: return critical.get();
            default: return nullptr;
        }
    };
    struct Case {
        const char *name;
        int version;
        Arg default_server, default_client;  // the handle's arrays (copies)
        Arg server, client;                  // passed with the call
        int rc;
        bool server_default, client_default;  // whether a NULL passed became the handle's
    };
    // The table fixes the order of the checks. A critical client control passed with the call is
    // refused before defaults are filled in, so both arguments come back unchanged. The version
    // check comes after the filling, so on that error a NULL has already become the array of the
    // handle. A critical control among the defaults is not refused here. Version 2 accepts arrays
    // that are empty and refuses those with an entry.
    const Case cases[] = {
        {"v2, nothing at all", 2, kNull, kNull, kNull, kNull, 0, true, true},
        {"v2, empty arrays", 2, kNone, kNone, kNone, kNone, 0, false, false},
        {"v2, empty defaults", 2, kNone, kNone, kNull, kNull, 0, true, true},
        {"v2, one non-critical server control", 2, kNull, kNull, kPlain, kNull, LDAP_PARAM_ERROR, false, true},
        {"v2, one non-critical client control", 2, kNull, kNull, kNull, kPlain, LDAP_PARAM_ERROR, true, false},
        {"v2, default server control", 2, kPlain, kNull, kNull, kNull, LDAP_PARAM_ERROR, true, true},
        {"v2, critical client control comes first", 2, kPlain, kNull, kNull, kCritical,
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, false, false},
        {"v3, critical default client control", 3, kNull, kCritical, kNull, kNull, 0, true, true},
        {"v3, passed arrays replace defaults", 3, kCritical, kCritical, kPlain, kPlain, 0, false, false},
        {"v3, critical server control", 3, kNull, kNull, kCritical, kNull, 0, false, true},
        {"v3, critical client control", 3, kPlain, kNull, kNull, kCritical, LDAP_UNAVAILABLE_CRITICAL_EXTENSION,
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new handle for each case, because its version, error code and arrays are all changed
        // below.
        Handle ld;
        ASSERT_NE(ld.get(), nullptr);
        ld->ld_version = c.version;
        // A number that none of these calls stores, which shows that success leaves ld_errno alone
        // while a refusal overwrites it with the returned code.
        ld->ld_errno = 1234;
        // The handle's own arrays, copies of the test's.
        ldap_copy_controls(&ld->ld_serverctrls, array(c.default_server));
        ldap_copy_controls(&ld->ld_clientctrls, array(c.default_client));
        LDAPControl **server = array(c.server);
        LDAPControl **client = array(c.client);
        // The call may overwrite server and client, so the original pointers are kept for the
        // comparison and for the expected trace, which shows the arguments as they came in.
        LDAPControl **passed_server = server;
        LDAPControl **passed_client = client;
        TraceLog log;
        int rc = verify_and_set_request_controls(ld.get(), &server, &client);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(ld->ld_errno, c.rc == 0 ? 1234 : c.rc);
        // Compares addresses, not contents. A default is lent, not copied: the pointer that comes
        // back is the one the handle owns, so the caller must not free it.
        EXPECT_EQ(server, c.server_default ? ld->ld_serverctrls : passed_server);
        EXPECT_EQ(client, c.client_default ? ld->ld_clientctrls : passed_client);
        std::vector<std::string> want{"verify_and_set_request_controls: serverctrls=" + ptr(passed_server) +
                                      ", clientctrls=" + ptr(passed_client) + "\n"};
        // Success is traced at the trace level, a refusal at the error level, so a failed call
        // leaves its entry line alone in the first list.
        if (c.rc == 0) want.push_back("verify_and_set_request_controls: return(LDAP_SUCCESS)\n");
        EXPECT_EQ(log.at(LDAP_DEBUG_TRACE), want);
        std::vector<std::string> errors;
        if (c.rc == LDAP_PARAM_ERROR)
            errors.push_back("verify_and_set_request_controls: return(LDAP_PARAM_ERROR), use of controls "
                             "requires ld_version >= 3\n");
        if (c.rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION)
            errors.push_back("verify_and_set_request_controls: return(LDAP_UNAVAILABLE_CRITICAL_EXTENSION), "
                             "unsupported critical client controls\n");
        EXPECT_EQ(log.at(LDAP_DEBUG_ERROR), errors);
    }
}

// ---- Control encoding ------------------------------------------------------------------

// BER builders for the expected and the received bytes.
Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes oct(const std::string &s) { return tlv(0x04, str(s)); }
// The byte is written as given, so a test can send a criticality such as 0x01, which is nonzero
// but not the 0xff that the encoder writes.
Bytes boolean(unsigned char b) { return tlv(0x01, {b}); }
Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
// 0xa0 is the context tag 0, constructed, that wraps the list of controls. Each part is expected
// to be a complete SEQUENCE unless a test wants a malformed list.
Bytes ctrls_element(std::initializer_list<Bytes> parts) { return tlv(0xa0, cat(parts)); }

TEST(ControlEncoding, BytesAndStructureAsAnIndependentParserSeesThem) {
    Controls none{};
    Controls plain{{"1.2.3", nullptr, 0, 0}};
    Controls empty_value{{"1.2.3", "", 0, 0}};
    Controls two{{"1.2", "ab", 2, 1}, {"1.3", nullptr, 0, 0}};
    // 300 bytes do not fit the one-byte length form, which ends at 127. The length is written as
    // 82 01 2c, since 0x012c is 300. The string must outlive long_one, which borrows its bytes.
    std::string long_value(300, 'v');
    Controls long_one{{"2.5", long_value.c_str(), 300, 0}};
    struct Case {
        const char *name;
        LDAPControl **ctrls;
        Bytes bytes;
        std::vector<std::string> structure;  // as openssl asn1parse prints it
    };
    // Lengths can be checked by hand. In the first encoded case the OID takes 2 + 5 bytes and the
    // BOOLEAN 3, which makes 10, so the SEQUENCE starts 30 0a; with its two header bytes that is
    // 12, so the list starts a0 0c. Criticality false is written out as 01 01 00. A NULL array and
    // one without entries both add no bytes, not even an empty a0 00.
    const Case cases[] = {
        {"NULL array", nullptr, {}, {}},
        {"array without entries", none.get(), {}, {}},
        {"one non-critical control without value", plain.get(),
         hex("a0 0c 30 0a 04 05 31 2e 32 2e 33 01 01 00"),
         {"0 cons cont [ 0 ]", "1 cons SEQUENCE", "2 prim OCTET STRING =1.2.3", "2 prim BOOLEAN =0"}},
        {"empty value", empty_value.get(), hex("a0 0e 30 0c 04 05 31 2e 32 2e 33 01 01 00 04 00"),
         {"0 cons cont [ 0 ]", "1 cons SEQUENCE", "2 prim OCTET STRING =1.2.3", "2 prim BOOLEAN =0",
          "2 prim OCTET STRING"}},
        {"critical control with value, then a plain one", two.get(),
         hex("a0 18 30 0c 04 03 31 2e 32 01 01 ff 04 02 61 62 30 08 04 03 31 2e 33 01 01 00"),
         {"0 cons cont [ 0 ]", "1 cons SEQUENCE", "2 prim OCTET STRING =1.2", "2 prim BOOLEAN =255",
          "2 prim OCTET STRING =ab", "1 cons SEQUENCE", "2 prim OCTET STRING =1.3", "2 prim BOOLEAN =0"}},
        {"value with a long-form length", long_one.get(),
         ctrls_element({seq({oct("2.5"), boolean(0), oct(long_value)})}),
         {"0 cons cont [ 0 ]", "1 cons SEQUENCE", "2 prim OCTET STRING =2.5", "2 prim BOOLEAN =0",
          "2 prim OCTET STRING =" + long_value}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BerElement *ber = ber_alloc_t(0);
        ASSERT_NE(ber, nullptr);
        TraceLog log;
        EXPECT_EQ(put_ctrls_into_ber(ber, c.ctrls), LDAP_SUCCESS);
        EXPECT_EQ(log.at(LDAP_DEBUG_TRACE),
                  (std::vector<std::string>{"put_ctrls_into_ber: ctrls=" + ptr(c.ctrls) + "\n",
                                            "put_ctrls_into_ber: return(rc=0)\n"}));
        Bytes got = flatten(ber);
        // ber_free with 1 releases the buffer together with the element. got is an independent
        // copy and stays usable.
        ber_free(ber, 1);
        EXPECT_EQ(to_hex(got), to_hex(c.bytes));
        // With no bytes there is no element, so openssl has nothing to parse and is not run.
        if (!c.bytes.empty()) {
            EXPECT_EQ(asn1parse(got), c.structure);
        }
    }
}

TEST(ControlEncoding, EncoderFailureGivesEncodingError) {
    // Large enough that writing it makes the element allocate. Without such a write there might be
    // no allocation to fail, which the last check of this test guards against.
    std::string big(100000, 'x');
    Controls ctrls{{"1.2.3", "small", 5, 1}, {"1.2.4", big.c_str(), 100000, 0}};
    BerElement *ber = ber_alloc_t(0);
    int rc = -2;
    unsigned injected = qorldap_test::for_each_allocation_failure(
        [&] { rc = put_ctrls_into_ber(ber, ctrls.get()); },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            EXPECT_EQ(rc, failed ? LDAP_ENCODING_ERROR : LDAP_SUCCESS);
            // The element may hold a partial encoding, so each run gets a new one. It is made
            // here, outside the step under test, so that its own allocation is not among those
            // that fail.
            ber_free(ber, 1);
            ber = ber_alloc_t(0);
        });
    ber_free(ber, 1);
    // The exact number depends on how the codec grows its buffer, so the test asks just for at
    // least one failure.
    EXPECT_GT(injected, 0u);
}

// ---- Control decoding ------------------------------------------------------------------

// A received message whose protocol operation is followed by tail, read up
// to the end of the operation.
class Received {
  public:
    explicit Received(const Bytes &tail) {
        // Builds message id 7 and a complete operation 0x78, then puts tail inside the outer
        // SEQUENCE. The outer length always covers tail exactly, so a wrong length within tail is
        // met by the control decoder and not while positioning.
        Bytes message = tlv(0x30, cat({tlv(0x02, {0x07}), tlv(0x78, hex("0a 01 00 04 00 04 00")), tail}));
        struct berval bv;
        bv.bv_len = static_cast<ber_len_t>(message.size());
        bv.bv_val = reinterpret_cast<char *>(message.data());
        // message ends with this constructor while ber_ is read later, which relies on ber_init
        // taking a copy of the bytes.
        ber_ = ber_init(&bv);
        ber_len_t len = 0;
        ber_int_t id = 0;
        // Steps over the header of the outer SEQUENCE, reads the message id with "i" and passes
        // over the operation with "x". The next element is then the first one of tail, where
        // get_ctrls_from_ber has to start.
        if (ber_ == nullptr || ber_skip_tag(ber_, &len) != 0x30 || ber_scanf(ber_, "ix", &id) == LBER_ERROR)
            ADD_FAILURE() << "cannot position the message";
    }
    ~Received() { ber_free(ber_, 1); }
    Received(const Received &) = delete;
    Received &operator=(const Received &) = delete;
    BerElement *get() const { return ber_; }

  private:
    BerElement *ber_ = nullptr;
};

// The traces of get_ctrls_from_ber that tell how it went: its own
// progress lines (the release of a failed array has traces of its own).
std::vector<std::string> decoder_traces(const TraceLog &log) {
    std::vector<std::string> out;
    // rfind with position 0 can match at the very start alone, so this tests for a prefix.
    for (const std::string &t : log.at(LDAP_DEBUG_TRACE))
        if (t.rfind("get_ctrls_from_ber:", 0) == 0) out.push_back(t);
    return out;
}

std::vector<std::string> control_traces(const std::vector<Ctl> &ctls) {
    std::vector<std::string> out;
    for (const Ctl &c : ctls) {
        // One line for each decoded control, followed by a second one when its length is 0. The
        // decoder words that second line the same for an absent value and for an empty one, so the
        // traces alone do not tell them apart.
        out.push_back(std::string("get_ctrls_from_ber: Control OID = ") + c.oid +
                      ", critical = " + (c.critical ? "Yes" : "No") + ", value follows\n");
        if (c.len == 0) out.push_back("get_ctrls_from_ber: control value is NULL. \n");
    }
    return out;
}

TEST(ControlDecoding, CasesOfReceivedControls) {
    const char nul_inside[] = {'\0', '\x01', '\x02'};
    std::string long_value(300, 'w');
    // Two sound controls, used in front of a bad one in several cases to show that what was
    // decoded before the failure is given up too.
    Bytes one = seq({oct("1.1"), boolean(0xff), oct("first")});
    Bytes two = seq({oct("1.2"), oct("second")});
    struct Case {
        const char *name;
        Bytes tail;
        int rc;
        // A control is traced once it is complete. In the case of two values the OID was readable,
        // yet no line is expected for that control.
        std::vector<Ctl> ctls;  // returned, or on failure decoded (and traced) before it
        bool oid_error;         // the failure is traced as an undecodable control OID
    };
    // No controls element, an element of another tag and an empty one all succeed with a NULL
    // array. In a control the criticality may come once and must stand before the value, which may
    // also come once. An example of a bad length: a0 07 30 07 04 03 31 2e 32 announces a control
    // of 7 bytes while 5 are left, which has to be an error and not the end of the list.
    const Case cases[] = {
        {"no controls element", {}, 0, {}, false},
        {"an element of another tag", tlv(0xa3, oct("ldap://x/")), 0, {}, false},
        {"empty controls element", hex("a0 00"), 0, {}, false},
        {"type only", ctrls_element({seq({oct("1.2.3")})}), 0, {{"1.2.3", nullptr, 0, 0}}, false},
        {"TRUE and a value of exact length", ctrls_element({seq({oct("1.2"), boolean(0xff), tlv(0x04, {0, 1, 2})})}),
         0, {{"1.2", nul_inside, 3, 1}}, false},
        {"any nonzero criticality byte is TRUE", ctrls_element({seq({oct("1.2"), boolean(0x01)})}), 0,
         {{"1.2", nullptr, 0, 1}}, false},
        {"FALSE without value, value without criticality, empty value",
         ctrls_element({seq({oct("1.1"), boolean(0)}), seq({oct("1.2"), oct("xyz")}), seq({oct("1.3"), oct("")})}),
         0, {{"1.1", nullptr, 0, 0}, {"1.2", "xyz", 3, 0}, {"1.3", "", 0, 0}}, false},
        {"value with a long-form length", ctrls_element({seq({oct("2.5"), oct(long_value)})}), 0,
         {{"2.5", long_value.c_str(), 300, 0}}, false},
        {"value before criticality", ctrls_element({seq({oct("1.2"), oct("v"), boolean(0xff)})}),
         LDAP_DECODING_ERROR, {}, false},
        {"two criticalities", ctrls_element({seq({oct("1.2"), boolean(0), boolean(0xff)})}), LDAP_DECODING_ERROR,
         {}, false},
        {"two values", ctrls_element({seq({oct("1.2"), oct("a"), oct("b")})}), LDAP_DECODING_ERROR, {}, false},
        {"INTEGER inside", ctrls_element({seq({oct("1.2"), tlv(0x02, {0x05})})}), LDAP_DECODING_ERROR, {}, false},
        {"third control fails after two good ones", ctrls_element({one, two, seq({oct("1.3"), oct("a"), oct("b")})}),
         LDAP_DECODING_ERROR, {{"1.1", "first", 5, 1}, {"1.2", "second", 6, 0}}, false},
        {"empty control", ctrls_element({seq({})}), LDAP_DECODING_ERROR, {}, true},
        {"control that is not a SEQUENCE of its own", ctrls_element({one, oct("1.2")}), LDAP_DECODING_ERROR,
         {{"1.1", "first", 5, 1}}, true},
        // Bytes that the element walker cannot read as an element (it answers
        // -1 for them, as it does at the end) are an error, not an early end.
        {"controls element longer than what is left", hex("a0 20 30 05 04 03 31 2e 32"), LDAP_DECODING_ERROR, {},
         false},
        {"first control longer than what is left", hex("a0 07 30 07 04 03 31 2e 32"), LDAP_DECODING_ERROR, {},
         false},
        {"second control longer than what is left", tlv(0xa0, cat({one, hex("30 07 04 03 31 2e 32")})),
         LDAP_DECODING_ERROR, {{"1.1", "first", 5, 1}}, false},
        {"value longer than what is left", hex("a0 0b 30 09 04 03 31 2e 32 04 05 61 62"), LDAP_DECODING_ERROR,
         {}, false},
        {"bytes after the protocol operation that are no element", hex("a0"), LDAP_DECODING_ERROR, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Received msg(c.tail);
        // A non-NULL start value, so that NULL afterwards proves that the decoder stored it, for
        // failures as well as for messages without controls.
        LDAPControl **got = &kSentinel;
        TraceLog log;
        int rc = get_ctrls_from_ber(msg.get(), &got);
        ASSERT_EQ(rc, c.rc);
        // Even when earlier controls were good, a failure returns no array at all; a caller never
        // receives part of a list.
        if (rc == 0 && !c.ctls.empty()) {
            expect_controls(got, c.ctls, "decoded");
        } else {
            EXPECT_EQ(got, nullptr);
        }
        std::vector<std::string> want{"get_ctrls_from_ber: ctrls_p=" + ptr(&got) + "\n"};
        for (const std::string &t : control_traces(c.ctls)) want.push_back(t);
        // got was already checked, so on failure this expects NULL and a count of 0 in the text,
        // although the lines before it may name decoded controls.
        want.push_back("get_ctrls_from_ber: return(" + std::to_string(rc) + "), ctrls=" + ptr(got) + ", " +
                       std::to_string(count_controls(got)) + " controls returned\n");
        EXPECT_EQ(decoder_traces(log), want);
        std::vector<std::string> errors;
        if (c.oid_error) errors.push_back("get_ctrls_from_ber: Error decoding a control OID\n");
        EXPECT_EQ(log.at(LDAP_DEBUG_ERROR), errors);
        ldap_controls_free(got);
    }
}

TEST(ControlDecoding, NullDestinationReadsNothing) {
    Received msg(ctrls_element({seq({oct("1.2")})}));
    TraceLog log;
    EXPECT_EQ(get_ctrls_from_ber(msg.get(), nullptr), LDAP_SUCCESS);
    ber_len_t len = 0;
    // The next tag is still that of the controls element. Without a destination the call succeeds
    // and leaves the read position where it was.
    EXPECT_EQ(ber_peek_tag(msg.get(), &len), 0xa0U);
    EXPECT_EQ(log.at(LDAP_DEBUG_TRACE),
              (std::vector<std::string>{"get_ctrls_from_ber: ctrls_p=" + ptr(nullptr) + "\n",
                                        "get_ctrls_from_ber: return(0), ctrls=" + ptr(nullptr) +
                                            ", 0 controls returned\n"}));
}

TEST(ControlDecoding, ValueIsDumpedWhenTheFirstLevelmapEntryShareABit) {
    // levelmap is global, so the entry is saved here and put back after each call; other tests
    // would otherwise dump values according to the last case.
    unsigned saved = levelmap[0];
    struct Case {
        const char *name;
        unsigned debug, map0;
        bool dumped;
    } const cases[] = {
        {"all bits", 0xFFFFFFFFU, 0xFFFFFFFFU, true},
        {"one common bit", LDAP_DEBUG_TRACE, 0x00010000U, true},
        {"no common bit", LDAP_DEBUG_TRACE, 0x00000001U, false},
        {"entry 0 cleared", 0xFFFFFFFFU, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Received msg(ctrls_element({seq({oct("1.2"), oct("abc")}), seq({oct("1.3"), oct("")})}));
        TraceLog log;
        // Must come after the log is built, because its constructor turns on every bit. The
        // destructor restores the mask from before the log, so this assignment ends with the case.
        ldap_debug = c.debug;
        levelmap[0] = c.map0;
        LDAPControl **got = nullptr;
        EXPECT_EQ(get_ctrls_from_ber(msg.get(), &got), LDAP_SUCCESS);
        levelmap[0] = saved;
        // The dump appears when ldap_debug and levelmap[0] have at least one bit in common. The
        // trace bit matches 0x00010000 but not 0x00000001, and a cleared entry matches nothing
        // even with every debug bit on.
        std::vector<std::string> want;
        if (c.dumped)
            want = {"get_ctrls_from_ber: control value: (3 bytes)\n",
                    "00000000  61 62 63                                         abc\n"};
        EXPECT_EQ(log.at(0), want);  // the empty value is never dumped
        ldap_controls_free(got);
    }
}

TEST(ControlDecoding, FailingAtEveryAllocationReleasesEverything) {
    // Built once, outside the failing step, so that its own allocations do not count. The control
    // in the middle has no value, which is why one allocation fewer is expected for values than
    // for OIDs.
    Received msg(ctrls_element({seq({oct("1.1"), boolean(0xff), oct("first")}), seq({oct("1.2")}),
                                seq({oct("1.3"), oct("third")})}));
    const std::string no_array = "get_ctrls_from_ber: No memory to (re)allocate controls array\n";
    const std::string no_control = "get_ctrls_from_ber: No memory for LDAPControl structure\n";
    const std::string no_oid = "get_ctrls_from_ber: Error decoding a control OID\n";
    TraceLog log;
    LDAPControl **got = nullptr;
    int rc = -2;
    int seen_array = 0, seen_control = 0, seen_oid = 0, seen_value = 0;
    unsigned injected = qorldap_test::for_each_allocation_failure(
        [&] {
            log.clear();
            got = &kSentinel;
            // Copies the structure with its read position, while the buffer stays shared with msg.
            // Decoding moves the position of the copy alone, and the copy must not be freed, as
            // the buffer belongs to msg.
            BerElement copy = *msg.get();  // decodes from the same place every time
            rc = get_ctrls_from_ber(&copy, &got);
        },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            std::vector<std::string> errors = log.at(LDAP_DEBUG_ERROR);
            std::vector<std::string> traces = decoder_traces(log);
            ASSERT_FALSE(traces.empty());
            if (!failed) {
                ASSERT_EQ(rc, LDAP_SUCCESS);
                expect_controls(got, {{"1.1", "first", 5, 1}, {"1.2", nullptr, 0, 0}, {"1.3", "third", 5, 0}},
                                "decoded");
                EXPECT_TRUE(errors.empty());
                ldap_controls_free(got);
                return;
            }
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(traces.back(),
                      "get_ctrls_from_ber: return(" + std::to_string(rc) + "), ctrls=" + ptr(nullptr) +
                          ", 0 controls returned\n");
            // Memory for the array or a control is reported as such; the
            // codec's own allocations fail its reads, which are decoding errors.
            if (rc == LDAP_NO_MEMORY) {
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_TRUE(errors[0] == no_array || errors[0] == no_control) << errors[0];
                (errors[0] == no_array ? seen_array : seen_control)++;
            } else {
                ASSERT_EQ(rc, LDAP_DECODING_ERROR);
                // Separates the two kinds of decoding error by their trace: a failed read of the
                // OID is reported at the error level, a failed read of the value is not.
                if (errors.empty()) {
                    seen_value++;
                } else {
                    EXPECT_EQ(errors, std::vector<std::string>{no_oid});
                    seen_oid++;
                }
            }
        });
    // Per control: the array's growth, the control, its OID, its value.
    EXPECT_EQ(seen_array, 3);
    EXPECT_EQ(seen_control, 3);
    EXPECT_EQ(seen_oid, 3);
    EXPECT_EQ(seen_value, 2);
    // Three controls with an array growth, a structure and an OID each make 9, and the two values
    // bring it to 11. The array grows for every control, so a change to growth in larger steps
    // would change this number.
    EXPECT_EQ(injected, 11u);
}

// ---- Extended operations -------------------------------------------------------------

using qorldap_test::ber_int;
using qorldap_test::LoopbackServer;
using qorldap_test::Reply;
using qorldap_test::Request;

// An ExtendedRequest as the library should send it, built independently.
Bytes exop_request(int msgid, const char *oid, const Bytes *value, const Bytes &controls = {}) {
    // 0x77 is the extended request, 0x80 its name and 0x81 its value. A NULL value leaves out the
    // 0x81 element, while an empty one gives 81 00; the two are different requests.
    Bytes op = tlv(0x77, cat({tlv(0x80, std::string_view(oid)), value != nullptr ? tlv(0x81, *value) : Bytes{}}));
    // The controls follow the operation inside the message. Empty bytes add nothing, so the
    // default argument gives a message without a controls element.
    return tlv(0x30, cat({ber_int(msgid), op, controls}));
}

// An ExtendedResponse with the given name and value (NULL: absent).
Bytes exop_response(int msgid, int code, const char *name, const char *value, const char *diagnostic = "") {
    // Name (0x8a) and value (0x8b) come after the result code, matched name and diagnostic text,
    // in this order. Each is left out when NULL, but an empty string gives an element of length 0.
    Bytes extra;
    if (name != nullptr) extra = cat({extra, tlv(0x8a, std::string_view(name))});
    if (value != nullptr) extra = cat({extra, tlv(0x8b, std::string_view(value))});
    return qorldap_test::ldap_message(msgid, qorldap_test::ldap_result(0x78, code, "", diagnostic, extra));
}

// The extended requests (operation 0x77) that srv received.
std::vector<Request> extended_requests(const LoopbackServer &srv) {
    std::vector<Request> out;
    // The server records other operations too, such as what a handle sends when it is released, so
    // requests are picked by their operation tag and keep the order of arrival.
    for (const Request &r : srv.requests())
        if (r.op == 0x77) out.push_back(r);
    return out;
}

// A port on 127.0.0.1 where nobody listens.
int closed_port() {
    LoopbackServer probe;
    // The port number is read before probe is destroyed. Nothing holds the port after that, so it
    // should be used soon.
    return probe.port();  // closed again when probe is destroyed
}

TEST(ExtendedOperation, RequestBytesAndWhichControlsTravel) {
    Controls none{};
    Controls given{{"1.2.3", nullptr, 0, 0}};
    Controls defaults{{"1.9", "d", 1, 1}};
    Controls plain_client{{"1.5", nullptr, 0, 0}};
    Controls critical_client{{"1.6", nullptr, 0, 1}};
    // This holds one byte, but the loop below recognises the object by its address and sets bv_len
    // to 0. That gives a value with a valid pointer and no bytes.
    const Bytes empty = str("#");  // its bytes give the value a non-NULL bv_val
    const Bytes empty_null = str("");  // stands for a value of no bytes and a NULL bv_val
    const Bytes abc = str("abc");
    const Bytes given_encoded = ctrls_element({seq({oct("1.2.3"), boolean(0)})});
    const Bytes defaults_encoded = ctrls_element({seq({oct("1.9"), boolean(0xff), oct("d")})});
    struct Case {
        const char *name;
        int version;
        const Bytes *value;
        LDAPControl **server, **client;                    // passed with the call
        LDAPControl **default_server, **default_client;    // the handle's (copied)
        Bytes expected;
        std::vector<std::string> structure;  // as openssl asn1parse prints it
    };
    // The structure shared by all cases: the message, its id 1, the operation and its name.
    // openssl shows no value for context tags, so the name itself is checked through the raw
    // bytes.
    const std::vector<std::string> bare{"0 cons SEQUENCE", "1 prim INTEGER =01", "1 cons appl [ 23 ]",
                                        "2 prim cont [ 0 ]"};
    // base is taken by value, so bare stays as it is and each case extends a copy of its own.
    auto with = [](std::vector<std::string> base, std::initializer_list<std::string> more) {
        base.insert(base.end(), more);
        return base;
    };
    const std::vector<std::string> given_structure{"1 cons cont [ 0 ]", "2 cons SEQUENCE",
                                                   "3 prim OCTET STRING =1.2.3", "3 prim BOOLEAN =0"};
    // In the first case the name takes 2 + 5 bytes, so the operation is 77 07; with its header and
    // the 3 bytes of the id that makes 12, so the message is 30 0c. An array given with the call
    // replaces the default one completely and the two are never merged. A version 2 handle sends
    // its controls here, unlike in verify_and_set_request_controls. Client controls affect the
    // outcome, but never the bytes.
    const Case cases[] = {
        {"no value, no controls", 3, nullptr, nullptr, nullptr, nullptr, nullptr,
         hex("30 0c 02 01 01 77 07 80 05 31 2e 32 2e 33"), bare},
        {"empty value", 3, &empty, nullptr, nullptr, nullptr, nullptr,
         hex("30 0e 02 01 01 77 09 80 05 31 2e 32 2e 33 81 00"), with(bare, {"2 prim cont [ 1 ]"})},
        {"empty value without bytes", 3, &empty_null, nullptr, nullptr, nullptr, nullptr,
         hex("30 0e 02 01 01 77 09 80 05 31 2e 32 2e 33 81 00"), with(bare, {"2 prim cont [ 1 ]"})},
        {"value", 3, &abc, nullptr, nullptr, nullptr, nullptr, exop_request(1, "1.2.3", &abc),
         with(bare, {"2 prim cont [ 1 ]"})},
        {"given server controls", 3, nullptr, given.get(), nullptr, nullptr, nullptr,
         exop_request(1, "1.2.3", nullptr, given_encoded),
         with(bare, {given_structure[0], given_structure[1], given_structure[2], given_structure[3]})},
        {"given server controls replace the defaults", 3, &abc, given.get(), nullptr, defaults.get(), nullptr,
         exop_request(1, "1.2.3", &abc, given_encoded),
         with(bare, {"2 prim cont [ 1 ]", given_structure[0], given_structure[1], given_structure[2],
                     given_structure[3]})},
        {"NULL takes the default server controls", 3, nullptr, nullptr, nullptr, defaults.get(), nullptr,
         exop_request(1, "1.2.3", nullptr, defaults_encoded),
         with(bare, {"1 cons cont [ 0 ]", "2 cons SEQUENCE", "3 prim OCTET STRING =1.9", "3 prim BOOLEAN =255",
                     "3 prim OCTET STRING =d"})},
        {"an empty array given sends no controls", 3, nullptr, none.get(), nullptr, defaults.get(), nullptr,
         exop_request(1, "1.2.3", nullptr), bare},
        {"empty default array", 3, nullptr, nullptr, nullptr, none.get(), nullptr, exop_request(1, "1.2.3", nullptr),
         bare},
        {"version 2 handle still sends server controls", 2, nullptr, given.get(), nullptr, nullptr, nullptr,
         exop_request(1, "1.2.3", nullptr, given_encoded),
         with(bare, {given_structure[0], given_structure[1], given_structure[2], given_structure[3]})},
        {"client controls are never sent", 3, nullptr, nullptr, plain_client.get(), nullptr, nullptr,
         exop_request(1, "1.2.3", nullptr), bare},
        {"given client controls replace a critical default", 3, nullptr, nullptr, plain_client.get(), nullptr,
         critical_client.get(), exop_request(1, "1.2.3", nullptr), bare},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and a new handle for each case, so that every request has id 1 and the
        // server has exactly one extended request to show.
        LoopbackServer srv;
        LDAP *ld = ldap_init("127.0.0.1", srv.port());
        ASSERT_NE(ld, nullptr);
        ld->ld_version = c.version;
        // Written straight into the handle as copies that it owns and frees in ldap_unbind. A NULL
        // source leaves the handle without defaults.
        ldap_copy_controls(&ld->ld_serverctrls, c.default_server);
        ldap_copy_controls(&ld->ld_clientctrls, c.default_client);
        struct berval bv {};
        if (c.value != nullptr) {
            // The two empty cases are told apart by address. One has a pointer with length 0, the
            // other a NULL pointer; both must still send an empty value element, because the
            // berval itself was given.
            bv.bv_len = c.value == &empty ? 0 : static_cast<ber_len_t>(c.value->size());
            bv.bv_val = c.value == &empty_null ? nullptr
                                               : const_cast<char *>(reinterpret_cast<const char *>(c.value->data()));
        }
        int msgid = -5;
        TraceLog log;
        EXPECT_EQ(ldap_extended_operation(ld, "1.2.3", c.value != nullptr ? &bv : nullptr, c.server, c.client, &msgid),
                  LDAP_SUCCESS);
        EXPECT_EQ(msgid, 1);
        // ld_msgid holds the id used last, so it equals the id just returned; the next request
        // takes the one after it.
        EXPECT_EQ(ld->ld_msgid, 1);
        EXPECT_EQ(ld->ld_errno, LDAP_SUCCESS);
        EXPECT_TRUE(log.has(LDAP_DEBUG_TRACE, "ldap_extended_operation_direct \n"));
        // The call returns when the request has been sent, which may be before the server has
        // recorded it, so the test waits before it reads the list.
        ASSERT_TRUE(srv.wait_for_requests(1));
        std::vector<Request> got = extended_requests(srv);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(to_hex(got[0].bytes), to_hex(c.expected));
        EXPECT_EQ(got[0].msgid, 1);
        EXPECT_EQ(asn1parse(got[0].bytes), c.structure);
        ldap_unbind(ld);
    }
}

// A handle on a fresh loopback server.
class ExtendedOperationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ld_ = ldap_init("127.0.0.1", srv_.port());
        // A fatal failure in SetUp keeps the test body from running. TearDown still runs, hence
        // its test for NULL.
        ASSERT_NE(ld_, nullptr);
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the server still exists while the handle is
        // unbound.
        if (ld_ != nullptr) ldap_unbind(ld_);
    }
    LoopbackServer srv_;
    LDAP *ld_ = nullptr;
};

TEST_F(ExtendedOperationTest, ConsecutiveRequestsGetConsecutiveIds) {
    int first = 0, second = 0;
    ASSERT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, nullptr, nullptr, &first), LDAP_SUCCESS);
    ASSERT_EQ(ldap_extended_operation(ld_, "1.2.4", nullptr, nullptr, nullptr, &second), LDAP_SUCCESS);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    ASSERT_TRUE(srv_.wait_for_requests(2));
    std::vector<Request> got = extended_requests(srv_);
    ASSERT_EQ(got.size(), 2u);
    // Whole messages are compared, so the second request must differ from the first just in its id
    // and its name.
    EXPECT_EQ(got[0].bytes, exop_request(1, "1.2.3", nullptr));
    EXPECT_EQ(got[1].bytes, exop_request(2, "1.2.4", nullptr));
}

// Requests refused before anything is encoded: nothing sent, no id used.
TEST_F(ExtendedOperationTest, RefusedRequestsSendNothingAndUseNoId) {
    Controls critical{{"1.1", nullptr, 0, 0}, {"1.6", nullptr, 0, 1}};
    Controls plain{{"1.5", nullptr, 0, 0}};
    char *oid = nullptr;
    struct berval *data = nullptr;
    int msgid = 77;
    struct Case {
        const char *name;
        bool sync;
        const char *exoid;
        int *msgidp;
        char **retoidp;
        struct berval **retdatap;
        LDAPControl **client, **default_client;
        // Tells how far the call got. Missing arguments are refused before *msgidp is touched, so
        // 77 stays; a critical client control is found after *msgidp has been set to 0. The
        // synchronous form is not given msgid, so there it keeps 77.
        int msgid_after;  // what *msgidp holds afterwards
    };
    const Case cases[] = {
        {"NULL exoid", false, nullptr, &msgid, nullptr, nullptr, nullptr, nullptr, 77},
        {"NULL msgidp", false, "1.2.3", nullptr, nullptr, nullptr, nullptr, nullptr, 77},
        {"critical client control given", false, "1.2.3", &msgid, nullptr, nullptr, critical.get(), plain.get(), 0},
        {"critical default client control", false, "1.2.3", &msgid, nullptr, nullptr, nullptr, critical.get(), 0},
        {"sync: NULL exoid", true, nullptr, nullptr, &oid, &data, nullptr, nullptr, 77},
        {"sync: NULL retoidp", true, "1.2.3", nullptr, nullptr, &data, nullptr, nullptr, 77},
        {"sync: NULL retdatap", true, "1.2.3", nullptr, &oid, nullptr, nullptr, nullptr, 77},
        {"sync: critical client control", true, "1.2.3", nullptr, &oid, &data, critical.get(), nullptr, 77},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        msgid = 77;
        // The handle is shared by all cases. The defaults of the case before are freed first,
        // since the copy below overwrites the pointer; with a NULL source it becomes NULL.
        ldap_controls_free(ld_->ld_clientctrls);
        ldap_copy_controls(&ld_->ld_clientctrls, c.default_client);
        TraceLog log;
        int rc = c.sync ? ldap_extended_operation_s(ld_, c.exoid, nullptr, nullptr, c.client, c.retoidp, c.retdatap)
                        : ldap_extended_operation(ld_, c.exoid, nullptr, nullptr, c.client, c.msgidp);
        EXPECT_EQ(rc, LDAP_PARAM_ERROR);
        EXPECT_EQ(ld_->ld_errno, LDAP_PARAM_ERROR);
        EXPECT_EQ(msgid, c.msgid_after);
        EXPECT_EQ(ld_->ld_msgid, 0);
        EXPECT_EQ(oid, nullptr);
        EXPECT_EQ(data, nullptr);
        // The refusal comes before the work routine, which leaves this trace on entry.
        EXPECT_FALSE(log.has(LDAP_DEBUG_TRACE, "ldap_extended_operation_direct \n"));
    }
    // The handle connects with its first request and not in ldap_init, so refused requests leave
    // the server without a single connection.
    EXPECT_EQ(srv_.connections(), 0u);
}

TEST_F(ExtendedOperationTest, InvalidHandleAndLockFailureGiveLocalError) {
    int msgid = 77;
    char *oid = nullptr;
    struct berval *data = nullptr;
    EXPECT_EQ(ldap_extended_operation(nullptr, "1.2.3", nullptr, nullptr, nullptr, &msgid), LDAP_LOCAL_ERROR);
    EXPECT_EQ(ldap_extended_operation_s(nullptr, "1.2.3", nullptr, nullptr, nullptr, &oid, &data), LDAP_LOCAL_ERROR);
    // Not even the NULL arguments are looked at first.
    EXPECT_EQ(ldap_extended_operation(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), LDAP_LOCAL_ERROR);

    // A structure that is not NULL but carries another mark in ld_eyecatcher, to show that the
    // mark is tested and not just the pointer.
    LDAP foreign{};
    std::memcpy(foreign.ld_eyecatcher, "LDAP HDX", 9);
    foreign.ld_errno = 5;
    EXPECT_EQ(ldap_extended_operation(&foreign, "1.2.3", nullptr, nullptr, nullptr, &msgid), LDAP_LOCAL_ERROR);
    EXPECT_EQ(ldap_extended_operation_s(&foreign, "1.2.3", nullptr, nullptr, nullptr, &oid, &data),
              LDAP_LOCAL_ERROR);
    // A structure that is not recognised as a handle must not be written to, not even to store the
    // error.
    EXPECT_EQ(foreign.ld_errno, 5);

    // The handle's mutex checks errors: the thread that holds it cannot take it again.
    ASSERT_EQ(pthread_mutex_lock(&ld_->ld_threadSafetySupport->mutex), 0);
    // Cleared before each call, so that each one must store the lock error itself. The function
    // returns LDAP_LOCAL_ERROR while the handle gets LDAP_LOCK_NOT_OBTAINED, so the reason can be
    // read from the handle.
    ld_->ld_errno = 0;
    EXPECT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, nullptr, nullptr, &msgid), LDAP_LOCAL_ERROR);
    EXPECT_EQ(ld_->ld_errno, LDAP_LOCK_NOT_OBTAINED);
    ld_->ld_errno = 0;
    EXPECT_EQ(ldap_extended_operation_s(ld_, "1.2.3", nullptr, nullptr, nullptr, &oid, &data), LDAP_LOCAL_ERROR);
    EXPECT_EQ(ld_->ld_errno, LDAP_LOCK_NOT_OBTAINED);
    // Unlocked before the test ends, because TearDown unbinds the handle.
    ASSERT_EQ(pthread_mutex_unlock(&ld_->ld_threadSafetySupport->mutex), 0);
    EXPECT_EQ(msgid, 77);
    EXPECT_EQ(ld_->ld_msgid, 0);
    EXPECT_EQ(srv_.connections(), 0u);
}

TEST_F(ExtendedOperationTest, EncodingFailureUsesUpAnId) {
    Controls no_oid{{nullptr, nullptr, 0, 0}};
    int msgid = 77;
    // The NULL OID is not refused as a parameter error here; the encoder meets it after the id has
    // been taken. *msgidp is 0 afterwards, while ld_msgid has moved on to 1.
    EXPECT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, no_oid.get(), nullptr, &msgid), LDAP_ENCODING_ERROR);
    EXPECT_EQ(ld_->ld_errno, LDAP_ENCODING_ERROR);
    EXPECT_EQ(msgid, 0);
    EXPECT_EQ(ld_->ld_msgid, 1);

    char *oid = nullptr;
    struct berval *data = nullptr;
    EXPECT_EQ(ldap_extended_operation_s(ld_, "1.2.3", nullptr, no_oid.get(), nullptr, &oid, &data),
              LDAP_ENCODING_ERROR);
    EXPECT_EQ(ld_->ld_errno, LDAP_ENCODING_ERROR);
    EXPECT_EQ(ld_->ld_msgid, 2);

    // The work routine does not test exoid; the encoder refuses it.
    ASSERT_EQ(pthread_mutex_lock(&ld_->ld_threadSafetySupport->mutex), 0);
    EXPECT_EQ(ldap_extended_operation_direct(ld_, nullptr, nullptr, nullptr, nullptr, &msgid), LDAP_ENCODING_ERROR);
    ASSERT_EQ(pthread_mutex_unlock(&ld_->ld_threadSafetySupport->mutex), 0);
    EXPECT_EQ(ld_->ld_msgid, 3);

    ASSERT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, nullptr, nullptr, &msgid), LDAP_SUCCESS);
    // Three failed requests used up ids 1 to 3, so the first one that is sent carries 4. An id is
    // not given back after a failure.
    EXPECT_EQ(msgid, 4);
    ASSERT_TRUE(srv_.wait_for_requests(1));
    std::vector<Request> got = extended_requests(srv_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msgid, 4);
}

TEST(ExtendedOperation, SendFailureUsesUpAnId) {
    LDAP *ld = ldap_init("127.0.0.1", closed_port());
    ASSERT_NE(ld, nullptr);
    int msgid = 77;
    // Opening the connection fails after the request has been encoded, so the id is used although
    // nothing was sent. The result is -1, which is also stored in the handle.
    EXPECT_EQ(ldap_extended_operation(ld, "1.2.3", nullptr, nullptr, nullptr, &msgid), -1);
    EXPECT_EQ(ld->ld_errno, -1);
    EXPECT_EQ(msgid, 0);
    EXPECT_EQ(ld->ld_msgid, 1);
    char *oid = nullptr;
    struct berval *data = nullptr;
    EXPECT_EQ(ldap_extended_operation_s(ld, "1.2.3", nullptr, nullptr, nullptr, &oid, &data), -1);
    EXPECT_EQ(ld->ld_errno, -1);
    EXPECT_EQ(ld->ld_msgid, 2);
    // -1 is not an LDAP result code, so the message table has no text for it and the general one
    // is returned.
    EXPECT_STREQ(ldap_err2string(ld->ld_errno), "Unknown error");
    ldap_unbind(ld);
}

// Every allocation of a request failing in turn, on a connected handle: the
// element (no id used), its encoding or its sending (id used up).
TEST_F(ExtendedOperationTest, AllocationFailuresFollowTheIdRules) {
    int msgid = 0;
    // Opens the connection first, so that the allocations made for connecting are not among those
    // that fail below. This request is also why sent starts at 1.
    ASSERT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, nullptr, nullptr, &msgid), LDAP_SUCCESS);
    // Large enough to make the buffer of the element grow while the request is encoded, which is
    // where LDAP_ENCODING_ERROR comes from.
    std::string big(70000, 'x');
    struct berval value {static_cast<ber_len_t>(big.size()), big.data()};
    Controls ctrls{{"1.2.3.4", "v", 1, 1}};
    int rc = 0, before = 0;
    int sent = 1;
    std::vector<int> codes;
    qorldap_test::for_each_allocation_failure(
        [&] {
            // Read anew in each run, because earlier runs that failed after taking an id have
            // moved the counter on.
            before = ld_->ld_msgid;
            msgid = 77;
            rc = ldap_extended_operation(ld_, "1.2.3", &value, ctrls.get(), nullptr, &msgid);
        },
        [&](unsigned k, bool failed) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            EXPECT_EQ(ld_->ld_errno, rc);
            codes.push_back(rc);
            if (rc == LDAP_SUCCESS) {
                EXPECT_FALSE(failed);
                EXPECT_EQ(msgid, before + 1);
                sent++;
                return;
            }
            EXPECT_TRUE(failed);
            EXPECT_EQ(msgid, 0);
            // LDAP_NO_MEMORY means that the element itself could not be made, which happens before
            // an id is taken. The other failures come later and leave the counter one higher.
            if (rc == LDAP_NO_MEMORY) {
                EXPECT_EQ(ld_->ld_msgid, before);
            } else {
                EXPECT_TRUE(rc == LDAP_ENCODING_ERROR || rc == -1) << rc;
                EXPECT_EQ(ld_->ld_msgid, before + 1);
            }
        });
    // The very first allocation of a request is its element. The search after this line makes sure
    // that at least one failure struck during the encoding.
    EXPECT_EQ(codes.front(), LDAP_NO_MEMORY);
    EXPECT_NE(std::find(codes.begin(), codes.end(), LDAP_ENCODING_ERROR), codes.end());
    ASSERT_TRUE(srv_.wait_for_requests(static_cast<size_t>(sent)));
    std::vector<Request> got = extended_requests(srv_);
    // Exact, not a minimum: a request reported as failed must not have reached the server.
    ASSERT_EQ(got.size(), static_cast<size_t>(sent));
    EXPECT_EQ(got.back().msgid, ld_->ld_msgid);
}

// Counts the blocks released on this thread that still hold a secret.
struct SecretWatch {
    const char *secret;
    size_t len;
    int found = 0;

    static void check(const void *block, unsigned long size, void *context) {
        auto *self = static_cast<SecretWatch *>(context);
        // memmem searches size bytes of the block and does not stop at NUL bytes, which BER data
        // contains. It looks for the complete text, so a block that keeps a part of it is not
        // counted.
        if (memmem(block, size, self->secret, self->len) != nullptr) self->found++;
    }
};

// A request value may hold passwords (a password change): whatever becomes of
// the request, no block that held it goes back to the allocator unwiped.
TEST(ExtendedOperation, RequestValueIsWipedBeforeItsMemoryIsReleased) {
    // In static storage and passed by pointer, so the text does not lie in an allocated block of
    // the test itself that could be counted.
    static char secret[] = "pw-4e1f9a77c2-new-password";
    struct berval value {static_cast<ber_len_t>(sizeof secret - 1), secret};
    Controls no_oid{{nullptr, nullptr, 0, 0}};
    LoopbackServer srv;
    struct Case {
        const char *name;
        int port;
        LDAPControl **server;
        int rc;
    } const cases[] = {
        {"encoding fails after the value", srv.port(), no_oid.get(), LDAP_ENCODING_ERROR},
        {"sending fails", closed_port(), nullptr, -1},
        {"sent", srv.port(), nullptr, LDAP_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LDAP *ld = ldap_init("127.0.0.1", c.port);
        ASSERT_NE(ld, nullptr);
        int msgid = 0;
        SecretWatch watch{secret, sizeof secret - 1};
        // The watch covers this one call. It is removed before ldap_unbind, and since it counts
        // blocks released on this thread, what the server does with the received bytes does not
        // matter.
        qorldap_test::watch_frees(&SecretWatch::check, &watch);
        int rc = ldap_extended_operation(ld, "1.3.6.1.4.1.4203.1.11.1", &value, c.server, nullptr, &msgid);
        qorldap_test::watch_frees(nullptr, nullptr);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(watch.found, 0);
        ldap_unbind(ld);
    }
}

TEST_F(ExtendedOperationTest, SyncFormHandsBackNameAndValue) {
    struct Case {
        const char *name;
        int code;
        const char *retoid, *retdata, *diagnostic;
    } const cases[] = {
        {"name and value", 0, "1.3.6.1.4.1.4203.1.11.3", "dn:uid=x,dc=example", ""},
        {"neither", 0, nullptr, nullptr, ""},
        {"empty value", 0, nullptr, "", ""},
        {"server error with its text", LDAP_UNWILLING_TO_PERFORM, nullptr, nullptr, "not today"},
    };
    // A response must carry the id of its request, and it is prepared before the request is made.
    // The test therefore foretells the id: the handle is new, so the requests are numbered from 1,
    // and each case uses one.
    int next_id = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        srv_.reply_in_order({{exop_response(next_id, c.code, c.retoid, c.retdata, c.diagnostic)}});
        // Both outputs start with a non-NULL address that must not be freed. A call that failed to
        // store NULL for an absent name or value would be caught below.
        char *oid = reinterpret_cast<char *>(&next_id);
        struct berval *data = reinterpret_cast<struct berval *>(&next_id);
        Bytes value = str("req");
        struct berval request_value {3, reinterpret_cast<char *>(value.data())};
        int rc = ldap_extended_operation_s(ld_, "1.2.3", &request_value, nullptr, nullptr, &oid, &data);
        // The result code of the server becomes the return value and the error of the handle, so a
        // refusal by the server looks the same to the caller as an error of the library.
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(ld_->ld_errno, c.code);
        EXPECT_EQ(ld_->ld_msgid, next_id);
        if (c.retoid != nullptr) {
            EXPECT_STREQ(oid, c.retoid);
        } else {
            EXPECT_EQ(oid, nullptr);
        }
        if (c.retdata != nullptr) {
            ASSERT_NE(data, nullptr);
            // An empty value comes back as a berval with length 0 and not as NULL, which is kept
            // for a response without a value.
            EXPECT_EQ(std::string(data->bv_val, data->bv_len), c.retdata);
        } else {
            EXPECT_EQ(data, nullptr);
        }
        if (*c.diagnostic != '\0') {
            EXPECT_STREQ(ld_->ld_error, c.diagnostic);
        }
        // The caller owns both results: the name is a plain block for free, the value a berval for
        // ber_bvfree. Either may be NULL here.
        std::free(oid);
        ber_bvfree(data);
        // The server and its list are shared by all cases, so the count to wait for grows with
        // next_id and the last entry is the request of this case.
        ASSERT_TRUE(srv_.wait_for_requests(static_cast<size_t>(next_id)));
        EXPECT_EQ(extended_requests(srv_).back().bytes, exop_request(next_id, "1.2.3", &value));
        next_id++;
    }
}

TEST_F(ExtendedOperationTest, AsyncRequestCollectedWithResultAndParsed) {
    // Takes the id from the request itself, so the answer fits without foretelling it. Any other
    // operation gets an empty reply.
    srv_.on_request([](const Request &r) -> Reply {
        if (r.op != 0x77) return {};
        return {exop_response(r.msgid, 0, "1.2.3.9", "answer")};
    });
    int msgid = 0;
    ASSERT_EQ(ldap_extended_operation(ld_, "1.2.3", nullptr, nullptr, nullptr, &msgid), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    // The NULL timeout waits without limit, and 1 asks for the complete result. The return value
    // is the type of the message, not a result code.
    ASSERT_EQ(ldap_result(ld_, msgid, 1, nullptr, &res), LDAP_RES_EXTENDED);
    char *oid = nullptr;
    struct berval *data = nullptr;
    // The final 1 makes the parser free res, so the test must not release it again. Name and value
    // are copies that remain valid after that.
    EXPECT_EQ(ldap_parse_extended_result(ld_, res, &oid, &data, 1), LDAP_SUCCESS);
    EXPECT_STREQ(oid, "1.2.3.9");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data->bv_val, data->bv_len), "answer");
    std::free(oid);
    ber_bvfree(data);
}

TEST(ExtendedOperation, HostileResponses) {
    struct Case {
        const char *name;
        Bytes reply;
        // Ends the connection after the reply. Where it is false, the library has to reject the
        // bytes it received without waiting for more.
        bool close;
        int rc;
    };
    // Broken framing gives -1: a cut message, a wrong outer tag, an unreadable id, or an operation
    // that claims 0x20 bytes where 7 are left. An operation that arrives whole but holds bad
    // fields gives LDAP_DECODING_ERROR. The code of five octets is 0x0100000000; cut to 32 bits it
    // would be 0 and pass for success, so it has to be refused.
    const Case cases[] = {
        {"truncated message, then the connection closes", hex("30 10 02 01 01 78 0b 0a 01 00"), true, -1},
        {"not a SEQUENCE", hex("04 03 61 62 63"), false, -1},
        {"message id that is no INTEGER", hex("30 09 04 01 01 78 04 0a 01 00 04"), false, -1},
        {"result code of the wrong type", hex("30 0c 02 01 01 78 07 04 01 00 04 00 04 00"), false,
         LDAP_DECODING_ERROR},
        {"diagnostic message missing", hex("30 0a 02 01 01 78 05 0a 01 00 04 00"), false, LDAP_DECODING_ERROR},
        {"name longer than the operation", hex("30 0f 02 01 01 78 0a 0a 01 00 04 00 04 00 8a 09 31"), false,
         LDAP_DECODING_ERROR},
        {"operation longer than the message", hex("30 0c 02 01 01 78 20 0a 01 00 04 00 04 00"), false, -1},
        {"result code of five octets", hex("30 10 02 01 01 78 0b 0a 05 01 00 00 00 00 04 00 04 00"), false,
         LDAP_DECODING_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer srv;
        srv.reply_in_order({{c.reply, c.close}});
        LDAP *ld = ldap_init("127.0.0.1", srv.port());
        ASSERT_NE(ld, nullptr);
        char *oid = nullptr;
        struct berval *data = nullptr;
        EXPECT_EQ(ldap_extended_operation_s(ld, "1.2.3", nullptr, nullptr, nullptr, &oid, &data), c.rc);
        EXPECT_EQ(ld->ld_errno, c.rc);
        // The outputs stay NULL for every case, also when the failure comes while the name is
        // being read, so the caller has nothing to release.
        EXPECT_EQ(oid, nullptr);
        EXPECT_EQ(data, nullptr);
        ldap_unbind(ld);
    }
}

}  // namespace
