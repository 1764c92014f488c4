/*
 * Parses and checks the panel emulator's JSON configuration into a Config. ParseConfig checks the
 * top-level keys, then passes each account and service object to ParseAccount or ParseService,
 * which read members through Fields. Fields refuses keys outside a given list, checks the type of
 * single members and turns each problem into an Error whose text starts with a place such as
 * accounts[2].email. Accounts are read before services because service owners are checked against
 * the lower-cased e-mails collected from the accounts. Parsing stops at the first error.
 */
#include "config.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/strings.h"

namespace velmora::emulator {

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which it does not accept.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Reads the members of one object, rejecting unknown keys (usually typos).
class Fields {
 public:
  // Holds a reference, so the Json object must outlive the Fields.
  Fields(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // Reports only the first unknown key found.
  Error Only(std::initializer_list<std::string_view> known) const {
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
        return Error::New(StrCat(where_, ": unknown key ", Quote(it.key())));
      }
    }
    return Error();
  }

  // Absent and null are the same; an optional absent key leaves `out` as it was, so defaults such
  // as ServiceConfig's status "active" survive. A required key must also be non-empty.
  Error Text(std::string_view key, std::string& out, bool required) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      return required ? Missing(key) : Error();
    }
    if (!it->is_string()) return Wrong(key, "a string");
    out = it->get<std::string>();
    if (required && out.empty()) return Wrong(key, "a non-empty string");
    return Error();
  }

  // An empty string is allowed here; ParseAccount refuses an empty otp itself afterwards.
  Error OptionalText(std::string_view key, std::optional<std::string>& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return Error();
    if (!it->is_string()) return Wrong(key, "a string or null");
    out = it->get<std::string>();
    return Error();
  }

  Error Integer(std::string_view key, int64_t& out, bool required) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return required ? Missing(key) : Error();
    // Refuses floats, and unsigned values above INT64_MAX that int64_t cannot hold, e.g.
    // 9223372036854775808; negatives are refused next.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX})) {
      return Wrong(key, "an integer");
    }
    out = it->get<int64_t>();
    if (out < 0) return Wrong(key, "zero or more");
    return Error();
  }

  Error OptionalInteger(std::string_view key, std::optional<int64_t>& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return Error();
    int64_t v = 0;
    // Passing required as true reuses Integer's rules; `out` is set only when the value passes.
    RETURN_IF_ERROR(Integer(key, v, true));
    out = v;
    return Error();
  }

  // One non-string or empty item fails the whole list; items are appended to what `out` already
  // holds.
  Error TextList(std::string_view key, std::vector<std::string>& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return Error();
    if (!it->is_array()) return Wrong(key, "a list of strings");
    for (const Json& item : *it) {
      if (!item.is_string() || item.get<std::string>().empty()) {
        return Wrong(key, "a list of non-empty strings");
      }
      out.push_back(item.get<std::string>());
    }
    return Error();
  }

  // Public so parsers can report rules checked after reading, such as an id of 0.
  Error Wrong(std::string_view key, std::string_view what) const {
    return Error::New(StrCat(where_, ".", key, ": must be ", what));
  }

 private:
  Error Missing(std::string_view key) const {
    return Error::New(StrCat(where_, ".", key, ": missing"));
  }

  const Json& obj_;
  std::string where_;
};

Result<AccountConfig> ParseAccount(const Json& j, const std::string& where) {
  if (!j.is_object()) return Error::New(StrCat(where, ": must be an object"));
  Fields f(j, where);
  RETURN_IF_ERROR(f.Only({"email", "password", "name", "otp", "recovery"}));
  AccountConfig a;
  RETURN_IF_ERROR(f.Text("email", a.email, true));
  RETURN_IF_ERROR(f.Text("password", a.password, true));
  RETURN_IF_ERROR(f.Text("name", a.name, false));
  RETURN_IF_ERROR(f.OptionalText("otp", a.otp));
  // An empty otp is refused even though OptionalText accepted it.
  if (a.otp && a.otp->empty()) return f.Wrong("otp", "a non-empty string or absent");
  RETURN_IF_ERROR(f.TextList("recovery", a.recovery));
  // Recovery codes only make sense with a second factor, so they need an otp.
  if (!a.recovery.empty() && !a.otp) {
    return Error::New(StrCat(where, ".recovery: recovery codes need \"otp\" too"));
  }
  return a;
}

Result<ServiceConfig> ParseService(const Json& j, const std::string& where) {
  if (!j.is_object()) return Error::New(StrCat(where, ": must be an object"));
  Fields f(j, where);
  RETURN_IF_ERROR(
      f.Only({"id", "owner", "name", "size", "status", "quota", "used", "since", "key_mode",
              "endpoint", "region", "bucket", "prefix", "access_key", "secret_key", "escrow"}));
  ServiceConfig s;
  RETURN_IF_ERROR(f.Integer("id", s.id, true));
  // Integer already refuses negatives, so this leaves positive ids only.
  if (s.id == 0) return f.Wrong("id", "a positive integer");
  RETURN_IF_ERROR(f.Text("owner", s.owner, true));
  RETURN_IF_ERROR(f.Text("name", s.name, false));
  RETURN_IF_ERROR(f.Text("size", s.size, false));
  RETURN_IF_ERROR(f.Text("status", s.status, false));
  RETURN_IF_ERROR(f.Integer("quota", s.quota, false));
  RETURN_IF_ERROR(f.OptionalInteger("used", s.used));
  RETURN_IF_ERROR(f.Text("since", s.since, false));
  RETURN_IF_ERROR(f.Text("key_mode", s.key_mode, false));
  // An absent key_mode keeps the default "own", so only a wrong value given in the file fails
  // here.
  if (s.key_mode != "own" && s.key_mode != "managed") {
    return f.Wrong("key_mode", "\"own\" or \"managed\"");
  }
  RETURN_IF_ERROR(f.Text("endpoint", s.endpoint, false));
  RETURN_IF_ERROR(f.Text("region", s.region, false));
  RETURN_IF_ERROR(f.Text("bucket", s.bucket, false));
  RETURN_IF_ERROR(f.Text("prefix", s.prefix, false));
  RETURN_IF_ERROR(f.Text("access_key", s.access_key, false));
  RETURN_IF_ERROR(f.Text("secret_key", s.secret_key, false));
  RETURN_IF_ERROR(f.OptionalText("escrow", s.escrow));
  return s;
}

}  // namespace

Error CheckLatest(const Json& latest, const std::string& where) {
  if (latest.is_null()) return Error();
  if (!latest.is_object()) return Error::New(StrCat(where, ": must be null or an object"));
  Fields f(latest, where);
  RETURN_IF_ERROR(f.Only({"version", "notes", "url", "sha256", "size", "sig"}));
  std::string text;
  // One scratch string is reused because only the check matters; the caller keeps the Json itself.
  for (std::string_view key : {"version", "notes", "url", "sha256", "sig"}) {
    RETURN_IF_ERROR(f.Text(key, text, false));
  }
  int64_t size = 0;
  return f.Integer("size", size, false);
}

Result<Config> ParseConfig(std::string_view text) {
  Result<Json> doc = ParseJson(text);
  if (doc.failed()) return doc.error().Wrap("not valid JSON");
  if (!doc->is_object()) return Error::New("the configuration must be a JSON object");
  Fields top(*doc, "config");
  RETURN_IF_ERROR(top.Only({"accounts", "services", "latest"}));

  Config cfg;
  // Lower-cased addresses, so "a@x" and "A@X" collide, and service owners are matched without
  // regard to case.
  std::set<std::string> emails;
  if (auto it = doc->find("accounts"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("accounts: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      std::string where = StrCat("accounts[", i, "]");
      ASSIGN_OR_RETURN(AccountConfig a, ParseAccount((*it)[i], where));
      if (!emails.insert(Lower(a.email)).second) {
        return Error::New(StrCat(where, ".email: ", Quote(a.email), " appears twice"));
      }
      cfg.accounts.push_back(std::move(a));
    }
  }
  std::set<int64_t> ids;
  if (auto it = doc->find("services"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("services: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      std::string where = StrCat("services[", i, "]");
      ASSIGN_OR_RETURN(ServiceConfig s, ParseService((*it)[i], where));
      if (!emails.count(Lower(s.owner))) {
        return Error::New(StrCat(where, ".owner: no account has the e-mail ", Quote(s.owner)));
      }
      if (!ids.insert(s.id).second) {
        return Error::New(StrCat(where, ".id: ", s.id, " appears twice"));
      }
      cfg.services.push_back(std::move(s));
    }
  }
  // A present `latest` is kept as given, null included; an absent one leaves the default null
  // Json.
  if (auto it = doc->find("latest"); it != doc->end()) {
    RETURN_IF_ERROR(CheckLatest(*it, "latest"));
    cfg.latest = *it;
  }
  return cfg;
}

}  // namespace velmora::emulator
