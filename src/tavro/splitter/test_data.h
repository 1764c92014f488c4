// Deterministic streams for the splitter tests and benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace tavro::splitter::testing {

inline void AppendRandom(std::string& s, size_t n, std::mt19937_64& rng) {
  const size_t end = s.size() + n;
  while (s.size() < end) {
    uint64_t v = rng();
    for (int k = 0; k < 8 && s.size() < end; ++k) s.push_back(static_cast<char>(v >> (8 * k)));
  }
}

// Bytes in runs of a few KiB to a few hundred KiB: random bytes, word-like
// text, zeros and short repeated patterns, as a backup meets them.
inline std::string MixedData(size_t n, uint64_t seed = 1) {
  static const char kWords[] = "yedek dosya klasor anahtar paket dizin surum veri kopya ";
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    size_t run = std::min<size_t>(n - s.size(), 4096 + rng() % (256 * 1024));
    switch (rng() % 8) {
      case 0:  // zeros
        s.append(run, '\0');
        break;
      case 1: {  // a short pattern, repeated
        std::string pattern(1 + rng() % 64, '\0');
        for (char& c : pattern) c = static_cast<char>(rng());
        for (size_t i = 0; i < run; ++i) s.push_back(pattern[i % pattern.size()]);
        break;
      }
      case 2:
      case 3: {  // text
        for (size_t i = 0; i < run; ++i) {
          uint64_t r = rng();
          s.push_back((r & 15) == 0 ? static_cast<char>('0' + r % 10)
                                    : kWords[(r >> 8) % (sizeof(kWords) - 1)]);
        }
        break;
      }
      default: {  // random bytes
        size_t end = s.size() + run;
        while (s.size() < end) {
          uint64_t v = rng();
          for (int k = 0; k < 8 && s.size() < end; ++k)
            s.push_back(static_cast<char>(v >> (8 * k)));
        }
        break;
      }
    }
  }
  return s;
}

// Random bytes only.
inline std::string RandomData(size_t n, uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(n);
  AppendRandom(s, n, rng);
  return s;
}

}  // namespace tavro::splitter::testing
