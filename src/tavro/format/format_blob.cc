/*
 * Converts the repository's format blob between its struct and JSON form, seals and opens the
 * configuration encrypted inside it, and frames the raw blob with lengths and an HMAC for the head
 * of pack blobs. Writing goes EncryptRepositoryConfig, which fills encrypted_block_format, then
 * SerializeFormatBlob; reading goes ParseFormatBlob, then DecryptRepositoryConfig, which turns
 * every failure into kInvalidPassword. ParseFormatBlob caps its input so that any blob it accepts
 * can later be framed by ChecksummedFormatBytes, and RecoverFormatBlob undoes that framing. The
 * build identification comes from preprocessor macros with fallbacks.
 */
#include "tavro/format/format_blob.h"

#include "common/json.h"
#include "common/strings.h"
#include "tavro/format/constants.h"
#include "tavro/format/crypto.h"
#include "tavro/format/errors.h"
#include "tavro/format/json_fields.h"

#ifndef TAVRO_TOOL_NAME
// Each default applies only when the build does not define the macro; an empty version is replaced
// at run time by BuildVersion.
#define TAVRO_TOOL_NAME "Velmora Yedekleme"
#endif
#ifndef TAVRO_BUILD_VERSION
#define TAVRO_BUILD_VERSION ""
#endif
#ifndef TAVRO_BUILD_INFO
#define TAVRO_BUILD_INFO ""
#endif

namespace tavro::format {
namespace {

using velmora::Json;

// Length of an HMAC-SHA256 value; it is counted inside the framed length L, so a valid L is never
// below it.
constexpr size_t kHmacLength = 32;

// Writes n as two bytes, low byte first, and drops any bits above 16, so callers keep n within the
// framing limit; for n = 300 it appends 0x2C, then 0x01.
void PutLength(std::string& out, size_t n) {
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
}

// Reads the little-endian pair at `at` and `at + 1`; the caller must have checked that both are in
// range.
size_t GetLength(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<size_t>(static_cast<uint8_t>(b[at + 1])) << 8);
}

}  // namespace

std::string BuildTool() { return TAVRO_TOOL_NAME; }
std::string BuildVersion() {
  std::string v = TAVRO_BUILD_VERSION;
  return v.empty() ? "v0-unofficial" : v;
}
std::string BuildInfo() { return TAVRO_BUILD_INFO; }

std::string SerializeFormatBlob(const FormatBlob& blob) {
  Json j = Json::object();
  j["tool"] = blob.tool;
  j["buildVersion"] = blob.build_version;
  j["buildInfo"] = blob.build_info;
  j["uniqueID"] = Base64Encode(blob.unique_id);
  j["keyAlgo"] = blob.key_algo;
  j["encryption"] = blob.encryption;
  // An empty value leaves the key out of the JSON entirely rather than writing an empty string.
  if (!blob.encrypted_block_format.empty()) {
    j["encryptedBlockFormat"] = Base64Encode(blob.encrypted_block_format);
  }
  return velmora::DumpJson(j, 2) + "\n";
}

Result<FormatBlob> ParseFormatBlob(std::string_view bytes) {
  // The blob must fit the checksummed framing, so no larger one is parsed.
  velmora::JsonLimits limits;
  // Leaving room for the 32-byte HMAC means ChecksummedFormatBytes cannot fail with
  // kFormatBlobTooBig on these same bytes once they have parsed.
  limits.max_bytes = kMaxChecksummedFormatBytesLength - kHmacLength;
  auto parsed = velmora::ParseJson(bytes, limits);
  if (parsed.failed()) return parsed.error().Wrap("invalid format blob");
  if (!parsed->is_object()) return Error::New("not a JSON object").Wrap("invalid format blob");
  // Reads are not checked one by one; any failure they record is collected by internal::Failure(r)
  // below.
  internal::JsonFields r(*parsed);
  FormatBlob blob;
  r.Read("tool", blob.tool);
  r.Read("buildVersion", blob.build_version);
  r.Read("buildInfo", blob.build_info);
  internal::ReadBytes(r, "uniqueID", blob.unique_id);
  r.Read("keyAlgo", blob.key_algo);
  r.Read("encryption", blob.encryption);
  // Damaged Base64 here is a damaged configuration, which only the password
  // check can tell from a wrong password: read it as absent so that the
  // check fails with the invalid-password error, not as a parse error.
  bool damaged = false;
  internal::ReadBytes(r, "encryptedBlockFormat", blob.encrypted_block_format, &damaged);
  if (damaged) blob.encrypted_block_format.clear();
  RETURN_IF_ERROR_WRAP(internal::Failure(r), "invalid format blob");
  return blob;
}

Error EncryptRepositoryConfigBytes(FormatBlob& blob, std::string_view plaintext,
                                   std::string_view format_encryption_key) {
  // Only AES-256-GCM is accepted; on any failure blob.encrypted_block_format keeps its old value,
  // because it is assigned only after encryption succeeds.
  if (blob.encryption != kEncryptionAes256Gcm) {
    return Error::New(velmora::StrCat("unknown encryption algorithm: '", blob.encryption, "'"))
        .Wrap("unable to encrypt format bytes");
  }
  // The unique ID also goes into the key derivation, so the same ciphertext under a blob with
  // another ID does not decrypt.
  auto encrypted = EncryptRepositoryBlob(plaintext, format_encryption_key, blob.unique_id);
  if (encrypted.failed()) return encrypted.error().Wrap("unable to encrypt format bytes");
  blob.encrypted_block_format = std::move(*encrypted);
  return Error();
}

Error EncryptRepositoryConfig(FormatBlob& blob, const RepositoryConfig& config,
                              std::string_view format_encryption_key) {
  return EncryptRepositoryConfigBytes(blob, SerializeRepositoryConfig(config),
                                      format_encryption_key);
}

Result<DecryptedConfig> DecryptRepositoryConfig(const FormatBlob& blob,
                                                std::string_view format_encryption_key) {
  // The details stay inside: a wrong password, a damaged blob and a foreign
  // encryption name look the same to the user.
  if (blob.encryption != kEncryptionAes256Gcm) return Error::New(kInvalidPassword);
  auto plaintext =
      DecryptRepositoryBlob(blob.encrypted_block_format, format_encryption_key, blob.unique_id);
  if (plaintext.failed()) return Error::New(kInvalidPassword);
  auto config = ParseRepositoryConfig(*plaintext);
  if (config.failed()) return Error::New(kInvalidPassword);
  return DecryptedConfig{std::move(*config), std::move(*plaintext)};
}

Result<std::string> ChecksummedFormatBytes(std::string_view raw_format_blob) {
  // Example: a 400-byte raw blob gives L = 432 and 436 output bytes, namely two length bytes, the
  // 400 raw bytes, the 32-byte HMAC and the length again.
  const size_t length = raw_format_blob.size() + kHmacLength;
  if (length > kMaxChecksummedFormatBytesLength) {
    return Error::New(kFormatBlobTooBig, velmora::StrCat("format blob too big: ", length));
  }
  std::string out;
  out.reserve(length + 4);
  PutLength(out, length);
  out.append(raw_format_blob);
  // The HMAC covers the raw blob only; the two copies of the length are checked against each other
  // instead.
  out += HmacSha256(kFormatBytesHmacKey, raw_format_blob);
  PutLength(out, length);
  return out;
}

Result<std::string> RecoverFormatBlob(std::string_view bytes) {
  const Error invalid = Error::New("invalid checksummed format bytes");
  // Four bytes are the two length fields of an empty frame, so anything shorter cannot hold the
  // framing.
  if (bytes.size() < 4) return invalid;
  const size_t length = GetLength(bytes, 0);
  // Requiring bytes.size() >= L + 4 keeps the trailing length read at 2 + L and 3 + L in range;
  // bytes past the frame, such as the rest of a pack, are ignored, and every failure gives the
  // same error.
  if (length < kHmacLength || length > kMaxChecksummedFormatBytesLength ||
      bytes.size() < length + 4 || GetLength(bytes, 2 + length) != length) {
    return invalid;
  }
  // For L = 432, raw is bytes [2, 402) and the HMAC is bytes [402, 434).
  std::string_view raw = bytes.substr(2, length - kHmacLength);
  std::string_view mac = bytes.substr(2 + raw.size(), kHmacLength);
  if (HmacSha256(kFormatBytesHmacKey, raw) != mac) return invalid;
  return std::string(raw);
}

}  // namespace tavro::format
