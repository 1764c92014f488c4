// Deterministic inputs for the compression tests and benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace tavro::compression::testing {

// Bytes that no compressor can shrink.
inline std::string RandomBytes(size_t n, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// Word-like text with the skewed repetition of natural language.
inline std::string Text(size_t n, uint64_t seed = 2) {
  static const char* const kWords[] = {
      "the",     "backup", "of",      "file",   "and",       "repository", "content", "snapshot",
      "a",       "to",     "is",      "policy", "retention", "in",         "for",     "index",
      "blob",    "pack",   "with",    "that",   "folder",    "restore",    "version", "data",
      "by",      "on",     "service", "every",  "hour",      "changed",    "is not",  "server",
      "Velmora", "yedek",  "dosya",   "klasör", "geri",      "yükleme",    "şifre",   "ğüşiöç"};
  constexpr size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    // Zipf-like: low indexes far more often.
    uint64_t r = rng();
    size_t idx = static_cast<size_t>((r % kCount) * ((r >> 32) % kCount) / kCount);
    s += kWords[idx];
    s += (r >> 60) == 0 ? ".\n" : " ";
  }
  s.resize(n);
  return s;
}

// Half text, a quarter random, a quarter runs: a mixed sample of what a
// backup stores.
inline std::string Mixed(size_t n) {
  std::string s = Text(n / 2) + RandomBytes(n / 4, 3);
  s.append(n - s.size(), 'x');
  for (size_t i = n / 2 + n / 4; i < n; i += 4096) s[i] = static_cast<char>(i >> 12);
  return s;
}

}  // namespace tavro::compression::testing
