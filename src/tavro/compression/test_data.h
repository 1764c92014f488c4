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

// Word-like text with the skewed repetition of natural language: words of
// one to three syllables, common ones far more often, and numbers.
inline std::string Text(size_t n, uint64_t seed = 2) {
  static const char* const kSyllables[] = {
      "ba", "ke", "ri",  "mo",  "tu", "yed", "dos", "ya",  "kla", "sör", "ge",  "ri", "şif",
      "re", "ar", "şiv", "pol", "it", "ka",  "in",  "dex", "pa",  "ket", "ver", "si", "on",
      "da", "ta", "lar", "ler", "ı",  "ü",   "ğı",  "ço",  "lu",  "ne",  "ma",  "st", "rep"};
  constexpr size_t kCount = sizeof(kSyllables) / sizeof(kSyllables[0]);
  std::mt19937_64 rng(seed);
  auto skewed = [&](size_t range) {
    uint64_t r = rng();
    return static_cast<size_t>((r % range) * ((r >> 32) % range) / range);
  };
  std::string s;
  s.reserve(n + 32);
  while (s.size() < n) {
    uint64_t r = rng();
    if ((r & 31) == 0) {
      s += std::to_string(r >> 40);
    } else {
      size_t syllables = 1 + skewed(3);
      for (size_t i = 0; i < syllables; ++i) s += kSyllables[skewed(kCount)];
    }
    s += (r >> 59) == 0 ? ".\n" : (r >> 58) == 1 ? ", " : " ";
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
