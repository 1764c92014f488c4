/*
 * Decides whether a panel base address may be used. Trailing slashes are stripped first, then
 * libcurl's URL parser splits out the scheme and host. https passes for any host; http passes only
 * when the parsed host is loopback. Loopback means a bare or bracketed ::1, localhost in any
 * letter case, or a four-part dotted IPv4 text whose first part is 127.
 */
#include "panel/address.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "common/strings.h"
#include "panel/errors.h"

namespace velmora::panel {

namespace {

// Four decimal parts of 0..255 whose first is 127.
bool IsLoopbackIPv4(std::string_view host) {
  // The loop runs while `i <= host.size()`, so an empty part after a final dot is still seen:
  // "127.0.0." reaches the end with no digits and fails on the empty-part check.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= host.size()) {
    size_t start = i;
    int value = 0;
    while (i < host.size() && std::isdigit(static_cast<unsigned char>(host[i]))) {
      value = value * 10 + (host[i] - '0');
      // Each digit is checked at once. A value over 255 fails, and so does a fourth digit in one
      // part: "0127" fails on its fourth digit, while "001" reads as 1.
      if (value > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i == start) return false;
    if (parts == 0) first = value;
    ++parts;
    if (i == host.size()) break;
    // Any character other than a dot means not loopback. A fifth part is refused too:
    // "127.0.0.1.5" fails at the dot after the fourth part.
    if (host[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4 && first == 127;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Returns an empty string when libcurl reports the part absent or unreadable. The text libcurl
// allocated is freed once it has been copied.
std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

Error BadAddress() {
  return Error::New(kBadAddress,
                    "Panel adresi geçersiz; https:// ile başlayan tam bir adres girin.");
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Only the literal "::1" spelling counts as IPv6 loopback; other spellings of the same address
  // fall through to the IPv4 check and fail.
  return EqualsIgnoreCaseAscii(host, "localhost") || host == "::1" || IsLoopbackIPv4(host);
}

std::string TrimBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

Error CheckPanelAddress(std::string_view base) {
  std::string text = TrimBase(base);
  if (text.empty()) return BadAddress();
  // The same parser that later connects decides the host, so "user@host"
  // tricks and numeric spellings are judged as the connection would be.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return BadAddress();
  }
  std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  std::string host = UrlPart(url.get(), CURLUPART_HOST);
  if (host.empty()) return BadAddress();
  if (EqualsIgnoreCaseAscii(scheme, "https")) return Error();
  if (EqualsIgnoreCaseAscii(scheme, "http")) {
    if (IsLoopbackHost(host)) return Error();
    return Error::New(kInsecureAddress,
                      "Panel adresi güvenli değil: şifrelenmemiş http:// bağlantısı yalnızca bu "
                      "bilgisayarın kendisi (127.0.0.1, ::1, localhost) için kullanılabilir. "
                      "Lütfen https:// ile başlayan bir adres kullanın.");
  }
  // Any other scheme, such as ftp or file, is a bad address rather than an insecure one.
  return BadAddress();
}

}  // namespace velmora::panel
