// ber_fuzz.cpp: feeds arbitrary bytes to the BER decoder.
//
// The input is read as a received message would be: the formats the library
// uses on copies by value of one element ("{iaa}" for a result, the control
// walk with "a", "b" and "o"), a few others, and a walk of the whole element
// tree with ber_first_element and ber_next_element. The decoder must never
// read outside the input (the sanitizers check), never let a walk pass the
// end of the element it entered, and leave nothing allocated once the
// targets are freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lber.h"

namespace {

constexpr int kMaxWalkDepth = 40;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Walks the elements inside the constructed element at the position of ber,
// entering each of them in turn on a copy.
void walk(BerElement *ber, int depth) {
    if (depth > kMaxWalkDepth) return;
    ber_len_t len = 0;
    char *last = nullptr;
    for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(ber, &len, last)) {
        check(ber->ber_ptr < last && last <= ber->ber_end);
        BerElement inner = *ber;
        walk(&inner, depth + 1);
        char *before = ber->ber_ptr;
        if (ber_scanf(ber, "x") == LBER_ERROR) return;
        check(ber->ber_ptr > before && ber->ber_ptr <= last);
    }
}

// Reads a control the way the controls decoder does.
void read_control(BerElement *ber) {
    ber_len_t len = 0;
    char *end = nullptr;
    char *oid = nullptr;
    int critical = 0;
    struct berval value = {0, nullptr};
    if (ber_first_element(ber, &len, &end) != LBER_DEFAULT && ber_scanf(ber, "a", &oid) != LBER_ERROR) {
        for (ber_tag_t tag = ber_next_element(ber, &len, end); tag != LBER_DEFAULT;
             tag = ber_next_element(ber, &len, end)) {
            ber_tag_t rc = LBER_ERROR;
            if (tag == LBER_BOOLEAN) {
                rc = ber_scanf(ber, "b", &critical);
            } else if (tag == LBER_OCTETSTRING && value.bv_val == nullptr) {
                rc = ber_scanf(ber, "o", &value);
            }
            if (rc == LBER_ERROR) break;
        }
    }
    std::free(oid);
    std::free(value.bv_val);
}

void read_controls(BerElement *ber) {
    ber_len_t len = 0;
    char *last = nullptr;
    if (ber_peek_tag(ber, &len) != 0xa0) return;
    for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(ber, &len, last)) {
        char *before = ber->ber_ptr;
        read_control(ber);
        // A control that could not be entered is skipped as a whole.
        if (ber->ber_ptr == before && ber_scanf(ber, "x") == LBER_ERROR) return;
        check(ber->ber_ptr > before && ber->ber_ptr <= last);
    }
}

void scan_formats(const BerElement *original) {
    {
        BerElement ber = *original;
        ber_int_t code = 0;
        char *matched = nullptr, *text = nullptr;
        ber_scanf(&ber, "{iaa}", &code, &matched, &text);
        std::free(matched);
        std::free(text);
    }
    {
        BerElement ber = *original;
        char *a = nullptr;
        struct berval o = {0, nullptr};
        ber_scanf(&ber, "{a{o}}", &a, &o);
        std::free(a);
        std::free(o.bv_val);
    }
    {
        BerElement ber = *original;
        ber_int_t id = 0;
        ber_tag_t tag = 0;
        struct berval *big_o = nullptr;
        int b = 0;
        ber_scanf(&ber, "{it{xObn}}", &id, &tag, &big_o, &b);
        ber_bvfree(big_o);
    }
    {
        // The letters that read lists, strings in place and bit strings.
        BerElement ber = *original;
        char *a = nullptr, *bits = nullptr;
        ber_len_t count = 0, len = 0;
        ber_tag_t tag = 0;
        struct berval m = {0, nullptr};
        ber_scanf(&ber, "{TlAmB", &tag, &len, &a, &m, &bits, &count);
        check(m.bv_val == nullptr || (m.bv_val >= ber.ber_buf && m.bv_val + m.bv_len <= ber.ber_end));
        std::free(a);
        std::free(bits);
        char buf[16];
        ber_len_t size = sizeof buf;
        ber = *original;
        if (ber_scanf(&ber, "{s", buf, &size) != LBER_ERROR) check(size < sizeof buf && buf[size] == '\0');
        char **v = nullptr;
        ber = *original;
        ber_scanf(&ber, "{v}", &v);
        for (char **p = v; p != nullptr && *p != nullptr; p++) std::free(*p);
        std::free(v);
        struct berval **bvec = nullptr;
        ber = *original;
        ber_scanf(&ber, "{xV", &bvec);
        ber_bvecfree(bvec);
        struct berval *w = nullptr;
        ber = *original;
        ber_scanf(&ber, "W", &w);
        for (struct berval *p = w; p != nullptr && p->bv_val != nullptr; p++) std::free(p->bv_val);
        std::free(w);
        struct berval *records = nullptr;
        ber_len_t record = sizeof(struct berval);
        ber = *original;
        ber_scanf(&ber, "{M}", &records, &record, ber_len_t{0});
        std::free(records);
    }
    {
        BerElement ber = *original;
        while (ber_scanf(&ber, "x") != LBER_ERROR) {
        }
        check(ber.ber_ptr <= ber.ber_end);
    }
    {
        BerElement ber = *original;
        int b = 0;
        ber_scanf(&ber, "b", &b);
        struct berval *big_o = nullptr;
        ber = *original;
        ber_scanf(&ber, "O", &big_o);
        ber_bvfree(big_o);
    }
    {
        // The controls after the protocol operation of a message.
        BerElement ber = *original;
        ber_int_t id = 0;
        if (ber_scanf(&ber, "{ix", &id) != LBER_ERROR) read_controls(&ber);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xffffffffu) return 0;
    struct berval bv = {static_cast<ber_len_t>(size), const_cast<char *>(reinterpret_cast<const char *>(data))};
    BerElement *ber = ber_init(&bv);
    if (ber == nullptr) return 0;
    scan_formats(ber);
    check(ber->ber_ptr == ber->ber_buf);
    BerElement copy = *ber;
    walk(&copy, 0);
    copy = *ber;
    read_controls(&copy);
    ber_free(ber, 1);
    return 0;
}
