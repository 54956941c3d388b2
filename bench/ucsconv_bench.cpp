// The UCS-2/UTF-8 converters, both ways, on 16 B, 1 KiB, 64 KiB and 16 MiB
// of ASCII prose, Latin-1 letters, CJK and mixed text (runs of 2 to 9
// characters of one of those classes), each next to glibc's iconv (one
// descriptor opened once, reset before each call) and ICU (u_strToUTF8,
// u_strFromUTF8) in the same run, as bytes of input per second. ICU's UTF-16
// is in host order and the converters' UCS-2 is big-endian, so the ICU runs
// include the byte swap that gets them from one to the other (of the input
// to UTF-8, of the output from UTF-8). The peers write into a buffer made
// once; the converters allocate their result, as callers use them, and that
// allocation is timed. At the end a table gives the ratios project/peer of
// each case (of the medians with --benchmark_repetitions).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ldap.h"
#include "ucsconv.h"

namespace {

enum Kind { kAscii, kLatin1, kCjk, kMixed };
const Kind kKinds[] = {kAscii, kLatin1, kCjk, kMixed};
const size_t kSizes[] = {16, 1024, 64 * 1024, 16 * 1024 * 1024};

const char *kind_name(Kind k) {
    switch (k) {
        case kAscii: return "ascii";
        case kLatin1: return "latin1";
        case kCjk: return "cjk";
        default: return "mixed";
    }
}

std::string size_name(size_t size) {
    if (size >= 1024 * 1024) return std::to_string(size / (1024 * 1024)) + "MiB";
    if (size >= 1024) return std::to_string(size / 1024) + "KiB";
    return std::to_string(size) + "B";
}

// The code points of a text of the given kind, one after another.
class Text {
  public:
    explicit Text(Kind k) : kind_(k), rng_(1) {}
    uint32_t next() {
        if (kind_ != kMixed) return of(kind_);
        if (run_ == 0) {
            run_kind_ = static_cast<Kind>(rng_() % 3);
            run_ = 2 + rng_() % 8;
        }
        run_--;
        return of(run_kind_);
    }

  private:
    uint32_t of(Kind k) {
        static const char kProse[] = "The quick brown fox jumps over the lazy dog, again and again. ";
        switch (k) {
            case kAscii: return static_cast<unsigned char>(kProse[prose_at_++ % (sizeof kProse - 1)]);
            case kLatin1: {
                uint32_t v = 0xC0 + rng_() % 0x40;  // À to ÿ, without × and ÷
                return v == 0xD7 || v == 0xF7 ? v + 1 : v;
            }
            default: return 0x4E00 + rng_() % 0x5200;
        }
    }
    Kind kind_;
    std::mt19937 rng_;
    size_t prose_at_ = 0;
    Kind run_kind_ = kAscii;
    uint32_t run_ = 0;
};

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

// size bytes of big-endian UCS-2.
std::string ucs2_text(Kind k, size_t size) {
    Text text(k);
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        uint32_t v = text.next();
        s.push_back(static_cast<char>(v >> 8));
        s.push_back(static_cast<char>(v));
    }
    return s;
}

// About size bytes of UTF-8 (whole characters).
std::string utf8_text(Kind k, size_t size) {
    Text text(k);
    std::string s;
    s.reserve(size);
    for (;;) {
        std::string c;
        append_utf8(&c, text.next());
        if (s.size() + c.size() > size) return s;
        s += c;
    }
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

void set_bytes(benchmark::State &state, size_t size) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// ---- Code units to UTF-8 ---------------------------------------------------------------------

void BM_Ucs2ToUtf8(benchmark::State &state, Kind k, size_t size) {
    const std::string in = ucs2_text(k, size);
    for (auto _ : state) {
        unsigned char *out = nullptr;
        unsigned length = 0;
        int rc = convert_UniCodetoUTF8(reinterpret_cast<const unsigned char *>(in.data()),
                                       static_cast<unsigned>(in.size()), 2, &out, &length);
        if (rc != LDAP_SUCCESS) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out);
        convert_free(out);
    }
    set_bytes(state, in.size());
}

void BM_IconvUcs2ToUtf8(benchmark::State &state, Kind k, size_t size) {
    const std::string in = ucs2_text(k, size);
    std::vector<char> out(in.size() * 2 + 16);
    iconv_t cd = iconv_open("UTF-8", "UCS-2BE");
    for (auto _ : state) {
        if (!iconv_once(cd, in, &out)) state.SkipWithError("iconv failed");
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    set_bytes(state, in.size());
}

void BM_IcuUcs2ToUtf8(benchmark::State &state, Kind k, size_t size) {
    const std::string in = ucs2_text(k, size);
    std::vector<UChar> units(in.size() / 2);
    std::vector<char> out(in.size() * 2 + 16);
    for (auto _ : state) {
        // From big-endian bytes to host-order UTF-16 first.
        const auto *s = reinterpret_cast<const unsigned char *>(in.data());
        for (size_t i = 0; i < units.size(); i++) units[i] = static_cast<UChar>((s[2 * i] << 8) | s[2 * i + 1]);
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, units.data(),
                    static_cast<int32_t>(units.size()), &status);
        if (U_FAILURE(status)) state.SkipWithError("ICU failed");
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, in.size());
}

// ---- UTF-8 to code units ---------------------------------------------------------------------

void BM_Utf8ToUcs2(benchmark::State &state, Kind k, size_t size) {
    const std::string in = utf8_text(k, size);
    for (auto _ : state) {
        unsigned char *out = nullptr;
        unsigned length = 0, width = 0;
        int rc = convert_UTF8toUniCode(reinterpret_cast<const unsigned char *>(in.data()),
                                       static_cast<unsigned>(in.size()), &out, &length, &width);
        if (rc != LDAP_SUCCESS || width != 2) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out);
        convert_free(out);
    }
    set_bytes(state, in.size());
}

void BM_IconvUtf8ToUcs2(benchmark::State &state, Kind k, size_t size) {
    const std::string in = utf8_text(k, size);
    std::vector<char> out(in.size() * 2 + 16);
    iconv_t cd = iconv_open("UCS-2BE", "UTF-8");
    for (auto _ : state) {
        if (!iconv_once(cd, in, &out)) state.SkipWithError("iconv failed");
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    set_bytes(state, in.size());
}

void BM_IcuUtf8ToUcs2(benchmark::State &state, Kind k, size_t size) {
    const std::string in = utf8_text(k, size);
    std::vector<UChar> out(in.size() + 1);
    for (auto _ : state) {
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, in.data(),
                      static_cast<int32_t>(in.size()), &status);
        if (U_FAILURE(status)) state.SkipWithError("ICU failed");
        // To big-endian units, as the converter gives them.
        for (int32_t i = 0; i < length; i++) out[i] = static_cast<UChar>((out[i] << 8) | (out[i] >> 8));
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, in.size());
}

// ---- The table of ratios ----------------------------------------------------------------------

// The console output, and the rate of every run by name (the median when
// there are repetitions), for the table printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            rates_[run.run_name.function_name] = it->second.value;
        }
    }

    void PrintTable() const {
        std::printf("\n%-30s %12s %12s %12s %10s %10s\n", "case (MB/s of input)", "qorldap", "iconv", "ICU",
                    "x iconv", "x ICU");
        const char *directions[][4] = {{"UCS-2 to UTF-8", "Ucs2ToUtf8", "IconvUcs2ToUtf8", "IcuUcs2ToUtf8"},
                                       {"UTF-8 to UCS-2", "Utf8ToUcs2", "IconvUtf8ToUcs2", "IcuUtf8ToUcs2"}};
        for (const auto &d : directions) {
            for (Kind k : kKinds) {
                for (size_t size : kSizes) {
                    std::string suffix = std::string(kind_name(k)).append("/").append(size_name(size));
                    double ours = rate(d[1], suffix), iconv = rate(d[2], suffix), icu = rate(d[3], suffix);
                    if (ours == 0) continue;
                    std::string name = std::string(d[0]).append(" ").append(suffix);
                    std::printf("%-30s %12.0f %12.0f %12.0f %10.2f %10.2f\n", name.c_str(), ours / 1e6, iconv / 1e6,
                                icu / 1e6, iconv != 0 ? ours / iconv : 0.0, icu != 0 ? ours / icu : 0.0);
                }
            }
        }
    }

  private:
    double rate(const char *bench, const std::string &suffix) const {
        auto it = rates_.find(std::string(bench).append("/").append(suffix));
        return it == rates_.end() ? 0 : it->second;
    }
    std::map<std::string, double> rates_;
};

void register_all() {
    using Bench = void (*)(benchmark::State &, Kind, size_t);
    const std::pair<const char *, Bench> benches[] = {
        {"Ucs2ToUtf8", BM_Ucs2ToUtf8}, {"IconvUcs2ToUtf8", BM_IconvUcs2ToUtf8}, {"IcuUcs2ToUtf8", BM_IcuUcs2ToUtf8},
        {"Utf8ToUcs2", BM_Utf8ToUcs2}, {"IconvUtf8ToUcs2", BM_IconvUtf8ToUcs2}, {"IcuUtf8ToUcs2", BM_IcuUtf8ToUcs2},
    };
    for (const auto &[name, bench] : benches) {
        for (Kind k : kKinds) {
            for (size_t size : kSizes) {
                std::string full = std::string(name) + "/" + kind_name(k) + "/" + size_name(size);
                benchmark::RegisterBenchmark(full.c_str(), bench, k, size);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}
