/*
 * Parses JSON text into a Json value under size and nesting limits, and prints values back.
 * ParseJson rejects oversized text before reading it. It then drives nlohmann's SAX parser with
 * DepthLimitedBuilder, which forwards each event to the library's DOM builder filling `root`. The
 * builder refuses to open a level past max_depth, and that refusal stops the parse.
 */
#include "common/json.h"

#include "common/strings.h"

namespace velmora {

namespace {

// nlohmann's DOM builder behind a depth counter. The SAX parser keeps its
// own explicit stack, so neither the parse nor an aborted partial value
// recurses; refusing the level beyond the limit stops the parse there.
class DepthLimitedBuilder {
 public:
  // The DOM builder is made with exceptions off; errors come back through this class's parse_error
  // instead.
  DepthLimitedBuilder(Json& root, int max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  // Example with max_depth 256: the 257th unclosed '[' or '{' makes Enter fail, and the parse
  // stops there.
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Keeps the library's message and returns false to stop the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = Error::New(e.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const Error& error() const { return error_; }

 private:
  bool Enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  Error error_;
};

}  // namespace

Result<Json> ParseJson(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return Error::New(kJsonTooLarge, StrCat("JSON text too large: ", text.size(),
                                            " bytes, the limit is ", limits.max_bytes));
  }
  Json root;
  DepthLimitedBuilder builder(root, limits.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
  // Checked before ok, since a refused level also makes sax_parse return false.
  if (builder.too_deep()) {
    return Error::New(kJsonTooDeep, StrCat("JSON value too deeply nested: more than ",
                                           limits.max_depth, " levels"));
  }
  if (!ok) return builder.error().failed() ? builder.error() : Error::New("invalid JSON");
  return root;
}

std::string DumpJson(const Json& value, int indent) {
  // With ensure_ascii false, non-ASCII text stays UTF-8; the replace handler substitutes invalid
  // UTF-8 instead of throwing.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velmora
