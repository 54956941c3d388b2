// The call frame is on every public call on a handle: ldap_get_exterror on a
// valid handle does nothing but the frame, so it is measured next to a bare
// uncontended pthread mutex lock and unlock (a plain one and an
// error-checking one, the kind a handle holds).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "ldap.h"

namespace {

void BM_PthreadLockUnlock(benchmark::State &state) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PthreadLockUnlock);

void BM_PthreadErrorCheckLockUnlock(benchmark::State &state) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t m;
    pthread_mutex_init(&m, &attr);
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
    pthread_mutexattr_destroy(&attr);
}
BENCHMARK(BM_PthreadErrorCheckLockUnlock);

void BM_GetExterror(benchmark::State &state) {
    LDAP *ld = ldap_init("localhost", 0);
    for (auto _ : state) benchmark::DoNotOptimize(ldap_get_exterror(ld));
    ldap_unbind(ld);
}
BENCHMARK(BM_GetExterror);

}  // namespace

BENCHMARK_MAIN();
