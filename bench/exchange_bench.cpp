// The exchange client's costs: one RSA-PSS signature (compare with `openssl speed rsa2048`),
// and one signed request round trip against the loopback fake exchange.
//
//   exchange_bench                      runs the benchmarks
//   exchange_bench --serve SECONDS      serves the fake exchange for a curl comparison: prints
//                                       its balance address and a signed header set, one a line
#include "common/build_settings.h"
#include "exchange/live_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi_exchange.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

using namespace kalshi::live;

namespace {

Signer load_test_signer()
{
    TempDir dir;
    write_test_file("k.pem", rsa2048_key().pkcs8);
    std::string error;
    std::optional<Signer> signer = load_private_key("k.pem", error);
    if (!signer) {
        std::fprintf(stderr, "could not load the test key: %s\n", error.c_str());
        std::exit(1);
    }
    return std::move(*signer);
}

void BM_SignerSign(benchmark::State& state)
{
    Signer signer = load_test_signer();
    const std::string text = "1765700000123GET/trade-api/v2/portfolio/balance";
    for (auto _ : state) {
        std::string sig = signer.sign(text);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignerSign)->Unit(benchmark::kMicrosecond);

void BM_SignedRoundTrip(benchmark::State& state)
{
    FakeKalshiExchange kalshi;
    FakeHttpServer server;
    kalshi.balance_cents = 12345;
    set_public_key(kalshi, rsa2048_key().public_pem);
    add_kalshi_account_routes(server.server, kalshi);
    server.start();
    set_kalshi_host(server.url());
    LiveClient client(kalshi.key_id, load_test_signer(), kalshi_host_url);
    sync_clock(true);
    for (auto _ : state) {
        BalanceResult b = client.get_balance();
        if (!b.ok) {
            state.SkipWithError(b.error.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Serves the fake on its own clock-free settings and prints a request that curl can repeat.
int serve(int seconds)
{
    FakeKalshiExchange kalshi;
    FakeHttpServer server;
    kalshi.balance_cents = 12345;
    kalshi.clock_offset = 0;
    kalshi.timestamp_tolerance = seconds + 60.0;  // one signature serves the whole run
    set_public_key(kalshi, rsa2048_key().public_pem);
    add_kalshi_account_routes(server.server, kalshi);
    server.start();
    Signer signer = load_test_signer();
    using namespace std::chrono;
    long long stamp = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::string path = "/trade-api/v2/portfolio/balance";
    std::string sig = signer.sign(std::to_string(stamp) + "GET" + path);
    std::printf("%s%s\n", server.url().c_str(), path.c_str());
    std::printf("KALSHI-ACCESS-KEY: %s\n", kalshi.key_id.c_str());
    std::printf("KALSHI-ACCESS-SIGNATURE: %s\n", sig.c_str());
    std::printf("KALSHI-ACCESS-TIMESTAMP: %lld\n", stamp);
    std::printf("Content-Type: application/json\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0)
        return serve(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
