#include "panel/api_error.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "panel/errors.h"

namespace velmora::panel {

namespace {

// An Error node carries only a text and a pointer to its identity, so the
// status and code live in an identity of their own, one per distinct
// (status, code) pair, kept for the life of the process. A panel uses a small
// fixed set of codes; the cap keeps a misbehaving one from growing the table.
struct Detail {
  ErrorKind kind;  // text points at `label`
  int status = 0;
  std::string code;
  std::string label;
};

constexpr size_t kMaxDetails = 4096;
constexpr size_t kMaxCodeLength = 128;

class DetailTable {
 public:
  const Detail* Intern(int status, const std::string& code) {
    std::string key_code = code.size() > kMaxCodeLength ? code.substr(0, kMaxCodeLength) : code;
    std::lock_guard<std::mutex> lock(mu_);
    auto key = std::make_pair(status, key_code);
    auto it = by_key_.find(key);
    if (it != by_key_.end()) return it->second;
    if (details_.size() >= kMaxDetails) {
      // Out of room: keep the status, lose the code.
      key.second.clear();
      it = by_key_.find(key);
      if (it != by_key_.end()) return it->second;
      // Statuses are three-digit numbers, so this adds a bounded few more.
    }
    Detail& d = details_.emplace_back();
    d.status = status;
    d.code = key.second;
    d.label = "panel hatası";
    d.kind.text = d.label.c_str();
    by_key_.emplace(key, &d);
    by_kind_.emplace(&d.kind, &d);
    return &d;
  }

  const Detail* Find(const ErrorKind* kind) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_kind_.find(kind);
    return it == by_kind_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::deque<Detail> details_;  // stable addresses
  std::map<std::pair<int, std::string>, const Detail*> by_key_;
  std::map<const ErrorKind*, const Detail*> by_kind_;
};

DetailTable& Table() {
  static DetailTable* table = new DetailTable();  // never destroyed: errors may outlive main
  return *table;
}

}  // namespace

Error APIError::ToError() const {
  const Detail* d = Table().Intern(Status, Code);
  return Error::New(d->kind, Msg);
}

std::optional<APIError> AsAPIError(const Error& err) {
  for (Error e = err; e.failed(); e = e.cause()) {
    if (e.kind() == nullptr) continue;
    if (const Detail* d = Table().Find(e.kind())) {
      return APIError{d->status, d->code, e.text()};
    }
  }
  return std::nullopt;
}

bool IsAPIError(const Error& err) { return AsAPIError(err).has_value(); }

APIError RateLimitedError() {
  return APIError{429, "rate",
                  "Çok fazla istek gönderildi, lütfen birkaç dakika sonra tekrar deneyin."};
}

Error ErrSessionInvalid() { return Error::New(kSessionInvalid); }

}  // namespace velmora::panel
