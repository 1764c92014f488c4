/*
 * Reads S3 XML responses by substring search rather than parsing. XmlElements returns the raw
 * inner text of each element of a name, and XmlText decodes the first of them through XmlDecode.
 * XmlEscape goes the other way for element bodies, and LooksLikeXml only checks the first
 * non-blank character.
 */
#include "tavro/blob/s3/xml.h"

#include <cstdlib>

#include "common/strings.h"
#include "common/utf8.h"

namespace tavro::blob::s3 {

std::vector<std::string_view> XmlElements(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> out;
  std::string open = "<" + std::string(name);
  std::string close = "</" + std::string(name) + ">";
  size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    size_t after = pos + open.size();
    if (after >= xml.size()) break;
    char c = xml[after];
    // The character after "<name" must end the name, so searching "Key" skips "<KeyCount>" and
    // moves on.
    if (c != '>' && c != ' ' && c != '/' && c != '\t' && c != '\n' && c != '\r') {
      pos = after;  // a longer name with the same start
      continue;
    }
    size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos) break;
    // A self-closing "<name/>" or "<name attr/>" yields an empty view; any attributes are skipped
    // over.
    if (xml[gt - 1] == '/') {  // <name/>
      out.emplace_back();
      pos = gt + 1;
      continue;
    }
    // The first closing tag after the opening one ends the element, so a nested element of the
    // same name would end the outer one early.
    size_t end = xml.find(close, gt + 1);
    // An unclosed element stops the scan, and the elements found before it are still returned.
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

std::optional<std::string> XmlText(std::string_view xml, std::string_view name) {
  auto all = XmlElements(xml, name);
  if (all.empty()) return std::nullopt;
  return XmlDecode(all.front());
}

std::string XmlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t semi = s.find(';', i);
    // A ";" more than ten characters after the "&", or none at all, leaves the "&" as plain text
    // and decoding resumes at the next character.
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") {
      out.push_back('&');
    } else if (ent == "lt") {
      out.push_back('<');
    } else if (ent == "gt") {
      out.push_back('>');
    } else if (ent == "quot") {
      out.push_back('"');
    } else if (ent == "apos") {
      out.push_back('\'');
    } else if (!ent.empty() && ent[0] == '#') {
      std::string num(ent.substr(1));
      // "#x41" is read as hex and "#65" as decimal, both code point 65; values of 0x110000 and
      // above are dropped.
      unsigned long cp = (!num.empty() && (num[0] == 'x' || num[0] == 'X'))
                             ? std::strtoul(num.c_str() + 1, nullptr, 16)
                             : std::strtoul(num.c_str(), nullptr, 10);
      if (cp < 0x110000) velmora::AppendUtf8(out, static_cast<char32_t>(cp));
    } else {
      // An unknown named entity is copied through as written, "&" and ";" included.
      out.append(s.substr(i, semi - i + 1));
    }
    // The loop's increment then steps past the ";".
    i = semi;
  }
  return out;
}

// The apostrophe is left as is, which is enough for element text but not for single-quoted
// attributes.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool LooksLikeXml(std::string_view s) {
  s = velmora::TrimSpace(s);
  return !s.empty() && s.front() == '<';
}

}  // namespace tavro::blob::s3
