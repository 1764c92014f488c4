// tavro benchmark hashing|encryption [--size BYTES] [--threads N]
//
// Times every registered algorithm on this machine so that a user choosing
// algorithms for a new repository sees what runs fastest here.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>
#include <thread>

#include "common/strings.h"
#include "tavro/cli/benchmark.h"
#include "tavro/cli/command.h"
#include "tavro/cli/storage_flags.h"
#include "tavro/encryption/encryptor.h"
#include "tavro/hashing/hash_func.h"

namespace tavro::cli {

using velmora::Error;
using velmora::Result;
using velmora::StrCat;

// In benchmark_compression.cc.
std::vector<BenchmarkRow> BenchmarkCompression(const BenchmarkOptions& options, Error* err);

namespace {

// Each thread keeps calling the operation until this much time has passed since the shared start,
// so a run lasts about this long plus whatever call is still in flight.
constexpr auto kRunTime = std::chrono::milliseconds(300);

const char kUsage[] =
    "usage: tavro benchmark hashing|encryption|compression [--size BYTES] [--threads N]\n\n"
    "Times every registered algorithm on this machine and prints one line per\n"
    "algorithm, fastest first.\n"
    "  --size BYTES   bytes per operation (default 1048576)\n"
    "  --threads N    concurrent callers (default 1)\n";

// Pseudo-random bytes: the speed of these algorithms does not depend on
// the data, and random data keeps nothing from being skipped.
std::string SampleData(size_t size) {
  // The string starts zero-filled and every byte is then overwritten from the shift-xor state
  // below, so the content depends only on `size`: the same size always gives the same bytes.
  std::string s(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// Times each name from SupportedHashAlgorithms() in list order. On the first creation or timing
// failure it sets *err and returns the rows made so far, and the caller then discards them.
std::vector<BenchmarkRow> BenchmarkHashing(const BenchmarkOptions& options, Error* err) {
  const std::string data = SampleData(options.size);
  // The same fixed secret goes to every hash function, so keyed ones can be created and every run
  // sees equal inputs.
  const std::string secret(32, '\x5c');
  std::vector<BenchmarkRow> rows;
  for (const std::string& name : hashing::SupportedHashAlgorithms()) {
    auto h = hashing::CreateHashFunc(name, secret);
    if (h.failed()) {
      *err = h.error();
      return rows;
    }
    // All threads call Sum on the one hash object and the one sample; only the error is kept and
    // the digest is dropped.
    auto speed = MeasureThroughput(options, [&](int) { return (*h)->Sum(data).error(); });
    if (speed.failed()) {
      *err = speed.error().Wrap(name);
      return rows;
    }
    rows.push_back({name, *speed, "", ""});
  }
  return rows;
}

// Works like BenchmarkHashing, but each thread encrypts into an output buffer of its own. These
// buffers are sized once with EncryptedLength before timing, so no allocation is timed.
std::vector<BenchmarkRow> BenchmarkEncryption(const BenchmarkOptions& options, Error* err) {
  const std::string data = SampleData(options.size);
  const std::string master_key(32, '\x36'), iv(16, '\x11');
  std::vector<BenchmarkRow> rows;
  for (const auto& algorithm : encryption::SupportedEncryptionAlgorithms()) {
    auto e = encryption::CreateEncryptor(algorithm.name, master_key);
    if (e.failed()) {
      *err = e.error();
      return rows;
    }
    // There is one buffer per thread index, so concurrent EncryptTo calls never write the same
    // memory.
    std::vector<std::vector<uint8_t>> out(options.threads,
                                          std::vector<uint8_t>((*e)->EncryptedLength(data.size())));
    std::string_view plaintext = data;
    auto speed = MeasureThroughput(options, [&](int thread) {
      return (*e)->EncryptTo(std::span(&plaintext, 1), iv, out[thread]);
    });
    if (speed.failed()) {
      *err = speed.error().Wrap(algorithm.name);
      return rows;
    }
    rows.push_back({std::string(algorithm.name), *speed, "", ""});
  }
  return rows;
}

// Accepts only decimal digits, with no sign or spaces. Limiting the text to 19 digits keeps
// v*10+digit under 2^64 (the largest value is 10^19-1), so the loop cannot wrap. After the loop, 0
// and anything above `max` are rejected. Example: "300" for --threads (max 256) is refused.
bool ParsePositive(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

// Operations are counted only after they succeed. The elapsed time is read after all joins, so it
// includes thread start-up. Example: 600 operations of 1048576 bytes in 0.3 s give
// 600*1048576/0.3/1e6 ≈ 2097.2 MB/s.
Result<double> MeasureThroughput(const BenchmarkOptions& options,
                                 const std::function<Error(int thread)>& op) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> operations{0};
  // Each slot is written only by its own thread, so no lock is needed. After the joins, the
  // failure with the lowest thread index is the one returned.
  std::vector<Error> errors(options.threads);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < options.threads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread completes at least one operation, however slow.
      do {
        Error e = op(t);
        if (e.failed()) {
          errors[t] = e;
          // Tells the other threads to stop after their current call; they check the flag only
          // between calls.
          stop = true;
          return;
        }
        operations.fetch_add(1, std::memory_order_relaxed);
      } while (!stop.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() - start < kRunTime);
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const Error& e : errors) {
    if (e.failed()) return e;
  }
  return static_cast<double>(operations.load()) * static_cast<double>(options.size) / seconds / 1e6;
}

void PrintBenchmarkRows(std::vector<BenchmarkRow> rows) {
  // Rows without a note sort before rows with one, and within each group faster rows come first.
  // stable_sort keeps the input order on ties, so unsupported rows stay in registry order.
  std::stable_sort(rows.begin(), rows.end(), [](const BenchmarkRow& a, const BenchmarkRow& b) {
    if (a.note.empty() != b.note.empty()) return a.note.empty();
    return a.megabytes_per_second > b.megabytes_per_second;
  });
  for (const BenchmarkRow& r : rows) {
    if (!r.note.empty()) {
      std::printf("%-32s %s\n", r.name.c_str(), r.note.c_str());
    } else {
      // The name is padded to 32 columns and the speed gets one decimal in 10 columns. Two spaces
      // and `extra` follow only when `extra` is non-empty.
      std::printf("%-32s %10.1f MB/s%s%s\n", r.name.c_str(), r.megabytes_per_second,
                  r.extra.empty() ? "" : "  ", r.extra.c_str());
    }
  }
}

int RunBenchmarkCommand(const std::vector<std::string>& args) {
  if (WantsHelp(args)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  // Only --size and --threads are accepted, and exactly one positional argument must name the
  // benchmark kind.
  auto parsed = ParseArgs(args, {"size", "threads"}, {});
  if (parsed.failed()) return UsageError(parsed.error().text(), kUsage);
  if (parsed->positional.size() != 1) return UsageError("name one benchmark", kUsage);
  BenchmarkOptions options;
  uint64_t value = 0;
  if (auto it = parsed->flags.find("size"); it != parsed->flags.end()) {
    // --size may be 1 to 2^31 bytes and --threads 1 to 256. A value outside its range, or one that
    // is not a number, is a usage error.
    if (!ParsePositive(it->second, uint64_t{1} << 31, &value)) {
      return UsageError(StrCat("invalid --size ", velmora::Quote(it->second)), kUsage);
    }
    options.size = value;
  }
  if (auto it = parsed->flags.find("threads"); it != parsed->flags.end()) {
    if (!ParsePositive(it->second, 256, &value)) {
      return UsageError(StrCat("invalid --threads ", velmora::Quote(it->second)), kUsage);
    }
    options.threads = static_cast<int>(value);
  }

  // One line per benchmark kind.
  using Runner = std::vector<BenchmarkRow> (*)(const BenchmarkOptions&, Error*);
  // Kinds are matched by exact string; a name that matches none falls through to the
  // unknown-benchmark usage error.
  const std::pair<const char*, Runner> kinds[] = {
      {"hashing", BenchmarkHashing},
      {"encryption", BenchmarkEncryption},
      {"compression", BenchmarkCompression},
  };
  const std::string& kind = parsed->positional[0];
  for (const auto& [name, run] : kinds) {
    if (kind != name) continue;
    Error err;
    std::vector<BenchmarkRow> rows = run(options, &err);
    // On failure the partial rows are dropped and nothing is printed.
    if (err.failed()) return Fail(err.text());
    PrintBenchmarkRows(std::move(rows));
    return kExitOk;
  }
  return UsageError(StrCat("unknown benchmark ", velmora::Quote(kind)), kUsage);
}

}  // namespace tavro::cli
