// BLAKE3 in portable C++: the plain hash, the keyed hash and key derivation,
// with output of any length (extended output).
//
// Whole 1 KiB chunks are compressed several at a time with the compiler's
// generic vector types where the compiler has them: four lanes on the
// baseline instruction set (SSE2 on x86-64, NEON on ARM), eight with AVX2
// when the processor has it (chosen at run time); other compilers take the
// scalar path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavro::hashing {

inline constexpr size_t kBlake3KeyLength = 32;
inline constexpr size_t kBlake3OutLength = 32;

// An incremental BLAKE3 hasher. A hasher is a plain value (about 1.8 KB, no
// heap memory); copying it forks the computation. Not safe for concurrent
// use; use one per thread.
class Blake3 {
 public:
  // Plain hash mode.
  Blake3();
  // Keyed hash mode with a 32-byte key.
  static Blake3 Keyed(const uint8_t key[kBlake3KeyLength]);
  // Key-derivation mode: `context` is the fixed, application-chosen
  // context string; the key material is then given through Update().
  static Blake3 DeriveKey(std::string_view context);

  void Update(const void* data, size_t length);
  void Update(std::string_view data) { Update(data.data(), data.size()); }

  // Writes `length` bytes of output starting at byte `seek` of the output
  // stream. Any length is valid; the first 32 bytes are the default digest.
  // Leaves the hasher unchanged, so more input may follow.
  void Finalize(uint8_t* out, size_t length, uint64_t seek = 0) const;

  // Forgets all input, keeping the mode and key.
  void Reset();

  // Limits how many chunks are compressed side by side (1, 4 or 8) to reach
  // every code path in tests; returns the count now in use (at most what the
  // processor has). Not thread-safe: call before hashing starts.
  static size_t SetMaxLanesForTesting(size_t max_lanes);

 private:
  struct ChunkState {
    uint32_t cv[8];
    uint64_t counter;
    uint8_t buffer[64];
    uint8_t buffer_length;
    uint8_t blocks_compressed;
    uint8_t flags;
    size_t Length() const { return 64 * size_t{blocks_compressed} + buffer_length; }
  };

  Blake3(const uint32_t key[8], uint8_t flags);
  void StartChunk(uint64_t counter);
  void UpdateChunk(const uint8_t* data, size_t length);
  // Adds the chaining value of the chunk that ends with chunk number
  // `total_chunks` - 1, merging every subtree that it completes.
  void PushChunkValue(const uint32_t cv[8], uint64_t total_chunks);

  uint32_t key_[8];
  uint8_t flags_;
  ChunkState chunk_;
  uint8_t stack_length_ = 0;
  uint32_t stack_[54][8];  // one value per level of a tree of 2^64 bytes
};

}  // namespace tavro::hashing
