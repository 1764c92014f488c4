// Hashing and content encryption throughput on 4 MiB buffers, single
// thread: the registered hash functions and encryptors through our wrappers
// against the same primitive called directly in OpenSSL, and BLAKE3 against
// BLAKE2b-256. Ends with the ratios.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "tavro/encryption/encryptor.h"
#include "tavro/hashing/blake3.h"
#include "tavro/hashing/hash_func.h"

namespace {

// 4,194,304 bytes, the size every benchmark here counts per iteration.
constexpr size_t kSize = 4 << 20;

const std::string& Buffer() {
  // A xorshift generator with shifts 13, 7 and 17 and a fixed seed, keeping the low byte of each
  // state, so every run hashes and encrypts the same bytes.
  static const std::string b = [] {
    std::string s(kSize, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return b;
}

// The same 32-byte secret keys both the wrappers and the raw calls.
const std::string kSecret(32, 's');

void HashWrapper(benchmark::State& state, const char* name) {
  auto h = tavro::hashing::CreateHashFunc(name, kSecret);
  if (h.failed()) return state.SkipWithError(h.error().text().c_str());
  // Hashes the whole buffer in one call per iteration.
  for (auto _ : state) benchmark::DoNotOptimize((*h)->Sum(Buffer()));
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// The MAC called directly: one context, re-initialised each time.
void HashRaw(benchmark::State& state, const char* mac_name, const char* digest, size_t size) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, mac_name, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[2] = {
      digest ? OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0)
             : OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_end()};
  // The first init sets the key and parameters. The init inside the loop passes no key, so OpenSSL
  // restarts with the same key.
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(kSecret.data()), kSecret.size(), params);
  // 64 bytes holds any output these MACs produce; sizeof out is the capacity passed to final.
  unsigned char out[64];
  for (auto _ : state) {
    size_t n = 0;
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(Buffer().data()), kSize);
    EVP_MAC_final(ctx, out, &n, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void Blake3Raw(benchmark::State& state) {
  // The keyed state is built once and copied each iteration, so key setup stays out of the timed
  // loop.
  tavro::hashing::Blake3 keyed =
      tavro::hashing::Blake3::Keyed(reinterpret_cast<const uint8_t*>(kSecret.data()));
  uint8_t out[32];
  for (auto _ : state) {
    tavro::hashing::Blake3 h = keyed;
    h.Update(Buffer());
    h.Finalize(out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void EncryptWrapper(benchmark::State& state, const char* name) {
  auto e = tavro::encryption::CreateEncryptor(name, kSecret);
  if (e.failed()) return state.SkipWithError(e.error().text().c_str());
  const std::string iv(16, 'i');
  // Sized by the wrapper's own EncryptedLength, so any overhead it adds fits.
  std::vector<uint8_t> out((*e)->EncryptedLength(kSize));
  const std::string_view plaintext = Buffer();
  for (auto _ : state) {
    // A span of one string_view hands the whole buffer over as a single chunk.
    benchmark::DoNotOptimize((*e)->EncryptTo(std::span(&plaintext, 1), iv, out));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// The AEAD called directly with a fixed key and nonce into a preallocated
// buffer: what the wrapper adds is key derivation, nonce and pooling.
void EncryptRaw(benchmark::State& state, const char* cipher_name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[32] = {1}, nonce[12] = {2}, iv[16] = {3};
  // The 28 extra bytes hold the ciphertext at offset 12 and the 16-byte tag at 12 + kSize, ending
  // at kSize + 28.
  std::string out(kSize + 28, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr);
    // A null output pointer makes this update feed the 16 bytes as additional authenticated data.
    EVP_EncryptUpdate(ctx, nullptr, &n, iv, sizeof iv);
    EVP_EncryptUpdate(ctx, o + 12, &n, reinterpret_cast<const unsigned char*>(Buffer().data()),
                      static_cast<int>(kSize));
    EVP_EncryptFinal_ex(ctx, o + 12 + n, &n);
    // The tag can be read only after Final, and it lands right after the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, o + 12 + kSize);
    benchmark::DoNotOptimize(o);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

}  // namespace

int main(int argc, char** argv) {
  Buffer();
  // Static, so the c_str pointers handed to the benchmarks stay valid until they run.
  static const std::vector<std::string> hash_names = tavro::hashing::SupportedHashAlgorithms();
  for (const std::string& name : hash_names) {
    benchmark::RegisterBenchmark(("hash/" + name).c_str(), HashWrapper, name.c_str())
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("raw/BLAKE2B-256", HashRaw, "BLAKE2BMAC", nullptr, 32)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("raw/BLAKE2S-256", HashRaw, "BLAKE2SMAC", nullptr, 32)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("raw/HMAC-SHA256", HashRaw, "HMAC", "SHA256", 32)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("raw/HMAC-SHA3-256", HashRaw, "HMAC", "SHA3-256", 32)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("raw/BLAKE3-256", Blake3Raw)->Unit(benchmark::kMillisecond);
  for (const auto& algorithm : tavro::encryption::SupportedEncryptionAlgorithms()) {
    std::string name(algorithm.name);
    benchmark::RegisterBenchmark(("encrypt/" + name).c_str(), EncryptWrapper, algorithm.name.data())
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("raw/AES-256-GCM", EncryptRaw, "AES-256-GCM")
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("raw/ChaCha20-Poly1305", EncryptRaw, "ChaCha20-Poly1305")
      ->Unit(benchmark::kMillisecond);

  // Flags are parsed after every benchmark is registered, so filters apply to all of them.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthroughput ratios (1.0 = equal; wrapper/raw should be >= 0.95)\n");
  // Both sides go through the wrappers, so this compares the algorithms rather than wrapper
  // overhead.
  reporter.Ratio("BLAKE3-256 / BLAKE2B-256 (ours)", "hash/BLAKE3-256", "hash/BLAKE2B-256");
  reporter.Ratio("hash/BLAKE2B-256 wrapper / raw", "hash/BLAKE2B-256", "raw/BLAKE2B-256");
  reporter.Ratio("hash/BLAKE2S-256 wrapper / raw", "hash/BLAKE2S-256", "raw/BLAKE2S-256");
  reporter.Ratio("hash/HMAC-SHA256 wrapper / raw", "hash/HMAC-SHA256", "raw/HMAC-SHA256");
  reporter.Ratio("hash/HMAC-SHA3-256 wrapper / raw", "hash/HMAC-SHA3-256", "raw/HMAC-SHA3-256");
  reporter.Ratio("hash/BLAKE3-256 wrapper / raw", "hash/BLAKE3-256", "raw/BLAKE3-256");
  // Each registered encryptor name is paired with the raw AEAD that uses the same cipher.
  reporter.Ratio("encrypt/AES256-GCM-HMAC-SHA256 wrapper / raw", "encrypt/AES256-GCM-HMAC-SHA256",
                 "raw/AES-256-GCM");
  reporter.Ratio("encrypt/CHACHA20-POLY1305-HMAC-SHA256 wrapper / raw",
                 "encrypt/CHACHA20-POLY1305-HMAC-SHA256", "raw/ChaCha20-Poly1305");
  benchmark::Shutdown();
  return 0;
}
