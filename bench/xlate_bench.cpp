// The converters and the translation calls on 64 KiB of ASCII, Latin-1
// letters and CJK text, each next to glibc's iconv (one descriptor opened
// once and reused) and ICU (u_strToUTF8 and u_strFromUTF8, whose UTF-16 is in
// host order, so their input is byte-swapped beforehand) in the same run, as
// bytes of input per second. The translation call runs next to a bare iconv
// call on the same conversion, on 64 KiB and on 16 bytes, to show what the
// lock, the environment read and the traces (off) cost.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ustring.h>

#include <clocale>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ldap-int.h"
#include "ldap.h"
#include "ucsconv.h"

namespace {

constexpr size_t kInputBytes = 64 * 1024;

enum Kind { kAscii, kLatin1, kCjk };

const char *kind_name(Kind k) { return k == kAscii ? "ascii" : k == kLatin1 ? "latin1" : "cjk"; }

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

// 64 KiB of big-endian UCS-2.
std::string ucs2_text(Kind k) {
    std::mt19937 rng(1);
    std::string s;
    while (s.size() < kInputBytes) {
        uint32_t v = next_code_point(k, rng);
        s.push_back(static_cast<char>(v >> 8));
        s.push_back(static_cast<char>(v));
    }
    return s;
}

// About 64 KiB of UTF-8 (whole characters).
std::string utf8_text(Kind k) {
    std::mt19937 rng(1);
    std::string s;
    for (;;) {
        std::string c;
        append_utf8(&c, next_code_point(k, rng));
        if (s.size() + c.size() > kInputBytes) return s;
        s += c;
    }
}

std::vector<UChar> host_order(const std::string &ucs2be) {
    std::vector<UChar> units(ucs2be.size() / 2);
    for (size_t i = 0; i < units.size(); i++)
        units[i] = static_cast<UChar>((static_cast<unsigned char>(ucs2be[2 * i]) << 8) |
                                      static_cast<unsigned char>(ucs2be[2 * i + 1]));
    return units;
}

// One iconv call over the whole input into room enough.
bool iconv_once(iconv_t cd, const std::string &in, std::vector<char> *out) {
    char *src = const_cast<char *>(in.data());
    size_t srcleft = in.size();
    char *dst = out->data();
    size_t dstleft = out->size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return iconv(cd, &src, &srcleft, &dst, &dstleft) != static_cast<size_t>(-1);
}

// ---- Code units to UTF-8 ---------------------------------------------------------------------

void BM_UniCodeToUtf8(benchmark::State &state, Kind k) {
    const std::string in = ucs2_text(k);
    for (auto _ : state) {
        unsigned char *out = nullptr;
        unsigned length = 0;
        int rc = convert_UniCodetoUTF8(reinterpret_cast<const unsigned char *>(in.data()),
                                       static_cast<unsigned>(in.size()), 2, &out, &length);
        if (rc != LDAP_SUCCESS) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out);
        convert_free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_IconvUcs2ToUtf8(benchmark::State &state, Kind k) {
    const std::string in = ucs2_text(k);
    std::vector<char> out(in.size() * 2);
    iconv_t cd = iconv_open("UTF-8", "UCS-2BE");
    for (auto _ : state) {
        if (!iconv_once(cd, in, &out)) state.SkipWithError("iconv failed");
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_IcuUcs2ToUtf8(benchmark::State &state, Kind k) {
    const std::string in = ucs2_text(k);
    const std::vector<UChar> units = host_order(in);
    std::vector<char> out(in.size() * 2);
    for (auto _ : state) {
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, units.data(),
                    static_cast<int32_t>(units.size()), &status);
        if (U_FAILURE(status)) state.SkipWithError("ICU failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

// ---- UTF-8 to code units ---------------------------------------------------------------------

void BM_Utf8ToUniCode(benchmark::State &state, Kind k) {
    const std::string in = utf8_text(k);
    for (auto _ : state) {
        unsigned char *out = nullptr;
        unsigned length = 0, width = 0;
        int rc = convert_UTF8toUniCode(reinterpret_cast<const unsigned char *>(in.data()),
                                       static_cast<unsigned>(in.size()), &out, &length, &width);
        if (rc != LDAP_SUCCESS) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out);
        convert_free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_IconvUtf8ToUcs2(benchmark::State &state, Kind k) {
    const std::string in = utf8_text(k);
    std::vector<char> out(in.size() * 2);
    iconv_t cd = iconv_open("UCS-2BE", "UTF-8");
    for (auto _ : state) {
        if (!iconv_once(cd, in, &out)) state.SkipWithError("iconv failed");
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_IcuUtf8ToUcs2(benchmark::State &state, Kind k) {
    const std::string in = utf8_text(k);
    std::vector<UChar> out(in.size() + 1);
    for (auto _ : state) {
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, in.data(),
                      static_cast<int32_t>(in.size()), &status);
        if (U_FAILURE(status)) state.SkipWithError("ICU failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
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

void register_conversions() {
    for (Kind k : {kAscii, kLatin1, kCjk}) {
        std::string n = kind_name(k);
        benchmark::RegisterBenchmark(("UniCodeToUtf8/" + n).c_str(), BM_UniCodeToUtf8, k);
        benchmark::RegisterBenchmark(("IconvUcs2ToUtf8/" + n).c_str(), BM_IconvUcs2ToUtf8, k);
        benchmark::RegisterBenchmark(("IcuUcs2ToUtf8/" + n).c_str(), BM_IcuUcs2ToUtf8, k);
    }
    for (Kind k : {kAscii, kLatin1, kCjk}) {
        std::string n = kind_name(k);
        benchmark::RegisterBenchmark(("Utf8ToUniCode/" + n).c_str(), BM_Utf8ToUniCode, k);
        benchmark::RegisterBenchmark(("IconvUtf8ToUcs2/" + n).c_str(), BM_IconvUtf8ToUcs2, k);
        benchmark::RegisterBenchmark(("IcuUtf8ToUcs2/" + n).c_str(), BM_IcuUtf8ToUcs2, k);
    }
}

}  // namespace

BENCHMARK(BM_XlateLocalToUtf8)->Arg(65536)->Arg(16);
BENCHMARK(BM_BareIconvLocalToUtf8)->Arg(65536)->Arg(16);

int main(int argc, char **argv) {
    register_conversions();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
