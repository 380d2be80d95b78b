// Benchmarks: `make bench`. Each figure is printed beside a peer measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "backend/media_utils.h"
#include "platform/base64.h"
#include "platform/random.h"

namespace {

using namespace pictavo;

// A generated 2K image arrives as a data URI of about 4 MB; parsing it is on every task's path.
const std::string& sampleDataURI() {
  static const std::string uri = "data:image/png;base64," + base64Encode(randomBytes(3 * 1024 * 1024));
  return uri;
}

void BM_ParseDataURI(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseDataURI(sampleDataURI()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleDataURI().size()));
}
BENCHMARK(BM_ParseDataURI)->Unit(benchmark::kMillisecond);

// Peer: OpenSSL's block decoder over the same payload (no validation of padding or position).
void BM_OpenSSLDecodeBlock(benchmark::State& state) {
  const std::string& uri = sampleDataURI();
  std::string payload = uri.substr(uri.find(',') + 1);
  std::string out(payload.size(), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                             reinterpret_cast<const unsigned char*>(payload.data()),
                                             static_cast<int>(payload.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_OpenSSLDecodeBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
