#include "platform/text_case.h"

#include <glib.h>

#include <memory>

namespace velmora::platform {

namespace {

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

GText Normalize(const char* text, gssize len) {
  return GText(g_utf8_normalize(text, len, G_NORMALIZE_NFD));
}

std::string FoldAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string FoldCase(std::string_view text) {
  // GLib's normaliser assumes valid text; a NUL inside would cut it short.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return FoldAscii(text);
  }
  // Folding can compose or reorder marks ("İ" folds to "i" plus a combining
  // dot), so the folded text is decomposed once more.
  GText decomposed = Normalize(text.data(), static_cast<gssize>(text.size()));
  if (!decomposed) return FoldAscii(text);
  GText folded(g_utf8_casefold(decomposed.get(), -1));
  if (!folded) return FoldAscii(text);
  GText canonical = Normalize(folded.get(), -1);
  if (!canonical) return FoldAscii(text);
  return std::string(canonical.get());
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

}  // namespace velmora::platform
