// Just enough XML for S3 answers: find elements by name and read their text.
// Not a general parser: attributes are ignored, CDATA is not understood.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::blob::s3 {

// The raw inner text of every <name>...</name> element at any depth, in
// order (elements of that name are not expected to nest).
std::vector<std::string_view> XmlElements(std::string_view xml, std::string_view name);

// The decoded text of the first <name> element, or nothing.
std::optional<std::string> XmlText(std::string_view xml, std::string_view name);

// Decodes the five named entities and numeric character references.
std::string XmlDecode(std::string_view s);
// Escapes text for an element body.
std::string XmlEscape(std::string_view s);

// True when the text looks like an XML document (first non-space is "<").
bool LooksLikeXml(std::string_view s);

}  // namespace tavro::blob::s3
