// Control arrays on the request and response paths: encoding an array into a
// request (put_ctrls_into_ber), decoding the controls of a received message
// (get_ctrls_from_ber, which grows its array one slot per control), and the
// deep copy of ldap_copy_controls. Every control has a 32-byte value.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ldap-int.h"

namespace {

// n critical controls with distinct OIDs and 32-byte values, owned here.
class ControlSet {
  public:
    explicit ControlSet(int n) : oids_(n), ctrls_(n) {
        for (int i = 0; i < n; i++) {
            oids_[i] = "1.3.6.1.4.1.99999." + std::to_string(i);
            ctrls_[i].ldctl_oid = oids_[i].data();
            ctrls_[i].ldctl_value.bv_val = value_.data();
            ctrls_[i].ldctl_value.bv_len = static_cast<ber_len_t>(value_.size());
            ctrls_[i].ldctl_iscritical = i % 2;
            ptrs_.push_back(&ctrls_[i]);
        }
        ptrs_.push_back(nullptr);
    }
    LDAPControl **get() { return ptrs_.data(); }

  private:
    std::string value_ = std::string(32, 'v');
    std::vector<std::string> oids_;
    std::vector<LDAPControl> ctrls_;
    std::vector<LDAPControl *> ptrs_;
};

void BM_PutCtrlsIntoBer(benchmark::State &state) {
    ControlSet set(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        BerElement *ber = ber_alloc_t(0);
        benchmark::DoNotOptimize(put_ctrls_into_ber(ber, set.get()));
        ber_free(ber, 1);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PutCtrlsIntoBer)->Arg(1)->Arg(10)->Arg(100);

void BM_GetCtrlsFromBer(benchmark::State &state) {
    ControlSet set(static_cast<int>(state.range(0)));
    BerElement *out = ber_alloc_t(0);
    if (put_ctrls_into_ber(out, set.get()) != LDAP_SUCCESS) {
        state.SkipWithError("encoding failed");
        return;
    }
    struct berval *bytes = nullptr;
    ber_flatten(out, &bytes);
    ber_free(out, 1);
    BerElement *in = ber_init(bytes);
    for (auto _ : state) {
        BerElement at = *in;  // decodes from the start every time
        LDAPControl **ctrls = nullptr;
        benchmark::DoNotOptimize(get_ctrls_from_ber(&at, &ctrls));
        ldap_controls_free(ctrls);
    }
    ber_free(in, 1);
    ber_bvfree(bytes);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetCtrlsFromBer)->Arg(1)->Arg(10)->Arg(100);

void BM_CopyControls(benchmark::State &state) {
    ControlSet set(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        LDAPControl **copy = nullptr;
        benchmark::DoNotOptimize(ldap_copy_controls(&copy, set.get()));
        ldap_controls_free(copy);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyControls)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
