// The codec's cost on a request-sized message: an ExtendedRequest with ten
// controls of 32-byte values, encoded with the calls the request encoder and
// the controls encoder make, and its controls decoded the way the controls
// decoder walks them (ber_first_element, ber_next_element, "a", "b", "o").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "lber.h"

namespace {

constexpr int kControls = 10;
const char kOid[] = "1.3.6.1.4.1.4203.1.11.1";
const char kControlOid[] = "1.2.840.113556.1.4.1413";
const std::string kValue(32, 'v');

// Builds the message into ber; returns 0 or -1 like the encoders.
int encode_message(BerElement *ber) {
    if (ber_printf(ber, "{it{ts", 42, 0x77u, 0x80u, kOid) == -1 || ber_printf(ber, "}") == -1) return -1;
    if (ber_printf(ber, "t{", 0xa0u) == -1) return -1;
    for (int i = 0; i < kControls; i++) {
        if (ber_printf(ber, "{sb", kControlOid, i % 2) == -1 ||
            ber_printf_w(ber, "o", kValue.data(), static_cast<ber_len_t>(kValue.size())) == -1 ||
            ber_printf(ber, "}") == -1) {
            return -1;
        }
    }
    return ber_printf(ber, "}") == -1 ? -1 : ber_printf(ber, "}");
}

// Reads the controls of the message at ber; returns their number, -1 on error.
int decode_controls(BerElement *ber) {
    ber_int_t id = 0;
    ber_len_t len = 0;
    char *last = nullptr;
    if (ber_scanf(ber, "{ix", &id) == LBER_ERROR || ber_peek_tag(ber, &len) != 0xa0) return -1;
    int count = 0;
    for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(ber, &len, last)) {
        char *end = nullptr;
        char *oid = nullptr;
        int critical = 0;
        struct berval value = {0, nullptr};
        bool ok = ber_first_element(ber, &len, &end) != LBER_DEFAULT && ber_scanf(ber, "a", &oid) != LBER_ERROR;
        for (tag = ok ? ber_next_element(ber, &len, end) : LBER_DEFAULT; tag != LBER_DEFAULT;
             tag = ber_next_element(ber, &len, end)) {
            ber_tag_t rc = tag == LBER_BOOLEAN ? ber_scanf(ber, "b", &critical) : ber_scanf(ber, "o", &value);
            ok = rc != LBER_ERROR;
            if (!ok) break;
        }
        std::free(oid);
        std::free(value.bv_val);
        if (!ok) return -1;
        count++;
    }
    return count;
}

void BM_EncodeMessageWithControls(benchmark::State &state) {
    for (auto _ : state) {
        BerElement *ber = ber_alloc_t(0);
        if (ber == nullptr || encode_message(ber) != 0) {
            state.SkipWithError("encoding failed");
            ber_free(ber, 1);
            break;
        }
        benchmark::DoNotOptimize(ber->ber_ptr);
        ber_free(ber, 1);
    }
}
BENCHMARK(BM_EncodeMessageWithControls);

void BM_DecodeMessageWithControls(benchmark::State &state) {
    BerElement *out = ber_alloc_t(0);
    struct berval *bytes = nullptr;
    if (out == nullptr || encode_message(out) != 0 || ber_flatten(out, &bytes) != 0) {
        state.SkipWithError("encoding failed");
        ber_free(out, 1);
        return;
    }
    ber_free(out, 1);
    BerElement *message = ber_init(bytes);
    for (auto _ : state) {
        // Each round reads a copy by value, as the library reads a message.
        BerElement copy = *message;
        if (decode_controls(&copy) != kControls) {
            state.SkipWithError("decoding failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes->bv_len);
    ber_free(message, 1);
    ber_bvfree(bytes);
}
BENCHMARK(BM_DecodeMessageWithControls);

}  // namespace

BENCHMARK_MAIN();
