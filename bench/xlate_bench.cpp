// The translation calls next to a bare iconv call on the same conversion, on
// 64 KiB and on 16 bytes, to show what the lock, the environment read and
// the traces (off) cost. The converters themselves are measured, next to
// iconv and ICU, by ucsconv_bench.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <clocale>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "ldap.h"

namespace {

enum Kind { kAscii, kLatin1, kCjk };

// The code points of a text of the given kind.
uint32_t next_code_point(Kind k, std::mt19937 &rng) {
    static const char kProse[] = "The quick brown fox jumps over the lazy dog, again and again. ";
    static size_t prose_at = 0;
    switch (k) {
        case kAscii: return static_cast<unsigned char>(kProse[prose_at++ % (sizeof kProse - 1)]);
        case kLatin1: {
            uint32_t v = 0xC0 + rng() % 0x40;  // À to ÿ, without × and ÷
            return v == 0xD7 || v == 0xF7 ? v + 1 : v;
        }
        default: return 0x4E00 + rng() % 0x5200;
    }
}

void append_utf8(std::string *s, uint32_t v) {
    if (v < 0x80) {
        s->push_back(static_cast<char>(v));
    } else if (v < 0x800) {
        s->push_back(static_cast<char>(0xC0 | (v >> 6)));
        s->push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
        s->push_back(static_cast<char>(0xE0 | (v >> 12)));
        s->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
        s->push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
}

// ---- Translation calls -----------------------------------------------------------------------

// Local text of the C.UTF-8 locale: prose with Latin-1 letters in it, whole
// characters, at most size bytes.
std::string local_text(size_t size) {
    std::mt19937 rng(2);
    std::string s;
    for (;;) {
        std::string c;
        append_utf8(&c, next_code_point(rng() % 4 == 0 ? kLatin1 : kAscii, rng));
        if (s.size() + c.size() > size) return s;
        s += c;
    }
}

void BM_XlateLocalToUtf8(benchmark::State &state) {
    std::setlocale(LC_ALL, "C.UTF-8");
    unsetenv("LDAP_USE_UNICODE");
    ldap_debug = 0;
    std::string in = local_text(static_cast<size_t>(state.range(0)));
    std::vector<char> out(in.size() + 16);
    for (auto _ : state) {
        unsigned long inlen = in.size(), outlen = out.size();
        if (ldap_xlate_local_to_utf8(in.data(), &inlen, out.data(), &outlen) != LDAP_SUCCESS)
            state.SkipWithError("translation failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_BareIconvLocalToUtf8(benchmark::State &state) {
    std::setlocale(LC_ALL, "C.UTF-8");
    std::string in = local_text(static_cast<size_t>(state.range(0)));
    std::vector<char> out(in.size() + 16);
    iconv_t cd = iconv_open("UTF-8", "UTF-8");
    for (auto _ : state) {
        char *src = in.data(), *dst = out.data();
        size_t srcleft = in.size(), dstleft = out.size();
        if (iconv(cd, &src, &srcleft, &dst, &dstleft) == static_cast<size_t>(-1)) state.SkipWithError("iconv failed");
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

}  // namespace

BENCHMARK(BM_XlateLocalToUtf8)->Arg(65536)->Arg(16);
BENCHMARK(BM_BareIconvLocalToUtf8)->Arg(65536)->Arg(16);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
