// How long making the key material of a new pair record takes: two RSA-2048 generations,
// three signed certificates and five PEM texts. The baseline is one bare RSA-2048 generation,
// so the ratio shows how much beyond the two generations the rest costs (ideally about 2).
#include <benchmark/benchmark.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lk/pairing/keys.hpp"

namespace {

std::vector<std::uint8_t> device_key_pem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM",
                                                        "type-specific", nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  std::vector<std::uint8_t> out;
  if (OSSL_ENCODER_to_data(ctx, &data, &len) == 1) out.assign(data, data + len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

void BM_RsaKeygen2048(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}
BENCHMARK(BM_RsaKeygen2048)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_BuildPairCertificates(benchmark::State& state) {
  static const std::vector<std::uint8_t> device = device_key_pem();
  const lk::base::SystemTime now = lk::base::SystemTime::now();
  for (auto _ : state) {
    auto record =
        lk::pairing::build_pair_certificates(device, "8C1D8D2E-11E5-4B0B-8D8A-9C3A2E7F6B01", now);
    if (!record) {
      state.SkipWithError(record.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(record->host_id);
  }
}
BENCHMARK(BM_BuildPairCertificates)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace
