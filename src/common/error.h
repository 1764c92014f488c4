// Errors are values. An Error is one shared pointer: null means success, so
// returning success costs nothing and copying an error never copies its text.
//
// Identity is an address: each layer declares its sentinels as
//   inline constexpr ErrorKind kBlobNotFound{"blob not found"};
// and callers test Is(err, kBlobNotFound), which walks the whole cause chain.
// Wrapping keeps the chain and joins the texts as "phrase: cause".
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct ErrorKind {
  const char* text;
};

// Facts about a failure that callers act on, carried beside the text. A
// wrapper can add fields; reading walks the chain and the outermost value of
// each field wins.
struct ErrorPayload {
  std::optional<int> status;                             // HTTP status of the answer
  std::optional<std::string> code;                       // the peer's machine-readable reason
  std::optional<std::string> blob_id;                    // the storage object concerned
  std::optional<std::chrono::milliseconds> retry_after;  // the peer asked to wait this long

  bool empty() const { return !status && !code && !blob_id && !retry_after; }
};

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A plain error with its own text and no identity.
  static Error New(std::string text);
  // The sentinel itself, with the sentinel's text.
  static Error New(const ErrorKind& kind);
  // An error of `kind` with a text of its own.
  static Error New(const ErrorKind& kind, std::string text);
  // An error of `kind` whose text is "kind text: cause text" and whose chain
  // continues with `cause` (identity from the kind, detail from the cause).
  static Error WithCause(const ErrorKind& kind, const Error& cause);
  // Joins several errors; Is() searches every one, the texts join with "; ".
  static Error Join(const std::vector<Error>& errors);

  bool ok() const { return node_ == nullptr; }
  bool failed() const { return node_ != nullptr; }

  // The whole text ("" for success).
  const std::string& text() const;
  // The identity of this node, or null.
  const ErrorKind* kind() const;
  // The wrapped cause, or success.
  Error cause() const;

  // True when this error or anything it wraps is of `kind`.
  bool Is(const ErrorKind& kind) const;
  bool IsAny(std::initializer_list<const ErrorKind*> kinds) const;

  // Returns an error whose text is "phrase: <this text>" and whose cause is
  // this error. Wrapping success is a programming error and returns success.
  Error Wrap(std::string_view phrase) const;
  // As Wrap, and the new node carries `kind` too.
  Error Wrap(const ErrorKind& kind, std::string_view phrase) const;

  // The same error (text, identity, chain) with `payload`'s fields added;
  // fields already set on this node are replaced. Success stays success.
  Error WithPayload(const ErrorPayload& payload) const;
  // Every field found along the chain, the outermost value of each.
  ErrorPayload Payload() const;

  // Marks an error as deliberately dropped; greppable.
  void Ignore(std::string_view /*reason*/) const {}

 private:
  struct Node {
    const ErrorKind* kind = nullptr;
    std::string text;
    std::vector<std::shared_ptr<const Node>> causes;
    ErrorPayload payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static bool NodeIs(const Node* node, const ErrorKind* kind);
  static void Gather(const Node* node, ErrorPayload* out);

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const ErrorKind& kind) { return err.Is(kind); }

}  // namespace velmora
