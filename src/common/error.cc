/*
 * Implements Error as an immutable tree of shared Nodes. New makes a leaf, WithCause and Wrap put
 * one node above an existing one, and Join puts one above several. Is and IsAny search the tree
 * for a kind's address. Payload collects fields outermost first. WithPayload replaces only the top
 * node, so the chain beneath stays shared.
 */
#include "common/error.h"

namespace velmora {

namespace {
// text() returns a reference, so success needs a string with static lifetime to refer to.
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::New(const ErrorKind& kind) { return New(kind, kind.text); }

Error Error::New(const ErrorKind& kind, std::string text) {
  auto node = std::make_shared<Node>();
  node->kind = &kind;
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::WithCause(const ErrorKind& kind, const Error& cause) {
  // A successful cause adds no detail, so the result is the bare sentinel.
  if (cause.ok()) return New(kind);
  auto node = std::make_shared<Node>();
  node->kind = &kind;
  node->text = std::string(kind.text) + ": " + cause.text();
  node->causes.push_back(cause.node_);
  return Error(std::move(node));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<std::shared_ptr<const Node>> failed;
  for (const auto& e : errors) {
    if (e.failed()) failed.push_back(e.node_);
  }
  if (failed.empty()) return Error();
  // A single failure is returned unchanged, with no extra node, so its text and kind stay as they
  // were.
  if (failed.size() == 1) return Error(failed.front());
  auto node = std::make_shared<Node>();
  for (size_t i = 0; i < failed.size(); ++i) {
    // Texts "a" and "b" become "a; b".
    if (i) node->text += "; ";
    node->text += failed[i]->text;
  }
  // Moved only after the loop has read every text.
  node->causes = std::move(failed);
  return Error(std::move(node));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

const ErrorKind* Error::kind() const { return node_ ? node_->kind : nullptr; }

Error Error::cause() const {
  if (!node_ || node_->causes.empty()) return Error();
  return Error(node_->causes.front());
}

bool Error::NodeIs(const Node* node, const ErrorKind* kind) {
  // Chains are short; recursion only branches at joins.
  while (node) {
    // Compares addresses, so two kinds with equal text are still different kinds.
    if (node->kind == kind) return true;
    if (node->causes.empty()) return false;
    for (size_t i = 1; i < node->causes.size(); ++i) {
      if (NodeIs(node->causes[i].get(), kind)) return true;
    }
    node = node->causes.front().get();
  }
  return false;
}

bool Error::Is(const ErrorKind& kind) const { return NodeIs(node_.get(), &kind); }

bool Error::IsAny(std::initializer_list<const ErrorKind*> kinds) const {
  for (const ErrorKind* k : kinds) {
    if (NodeIs(node_.get(), k)) return true;
  }
  return false;
}

Error Error::WithPayload(const ErrorPayload& payload) const {
  if (!node_) return Error();
  // Copies this node alone; the copy's causes point at the same shared nodes.
  auto node = std::make_shared<Node>(*node_);
  // Only fields that are set in payload overwrite; the others keep this node's values.
  if (payload.status) node->payload.status = payload.status;
  if (payload.code) node->payload.code = payload.code;
  if (payload.blob_id) node->payload.blob_id = payload.blob_id;
  if (payload.retry_after) node->payload.retry_after = payload.retry_after;
  return Error(std::move(node));
}

void Error::Gather(const Node* node, ErrorPayload* out) {
  // Outer nodes first; at a join the earlier error first. Chains are short.
  if (!node) return;
  const ErrorPayload& p = node->payload;
  // An outer node has already filled the field, so the deeper value is skipped; that is how the
  // outermost value wins.
  if (!out->status) out->status = p.status;
  if (!out->code) out->code = p.code;
  if (!out->blob_id) out->blob_id = p.blob_id;
  if (!out->retry_after) out->retry_after = p.retry_after;
  // Depth first, so the first cause's whole chain is read before the second cause.
  for (const auto& cause : node->causes) Gather(cause.get(), out);
}

ErrorPayload Error::Payload() const {
  ErrorPayload out;
  Gather(node_.get(), &out);
  return out;
}

Error Error::Wrap(std::string_view phrase) const {
  if (!node_) return Error();
  auto node = std::make_shared<Node>();
  // This Wrap sets no kind, yet Is still finds the cause's kind further down the chain.
  node->text = std::string(phrase) + ": " + node_->text;
  node->causes.push_back(node_);
  return Error(std::move(node));
}

Error Error::Wrap(const ErrorKind& kind, std::string_view phrase) const {
  if (!node_) return Error();
  auto node = std::make_shared<Node>();
  node->kind = &kind;
  node->text = std::string(phrase) + ": " + node_->text;
  node->causes.push_back(node_);
  return Error(std::move(node));
}

}  // namespace velmora
