# Turns files into byte arrays of a C++ source, so the program carries them.
# cmake -DOUT=<file.cc> -DBASE=<folder> -DFILES=<a;b;...> -DFUNCTION=<name> -P embed_files.cmake
# The source defines `std::span<const velmora::platform::WebAsset> <FUNCTION>()`
# in namespace velmora::ui, each asset under its file name (the page is one
# flat folder, whatever folder a file comes from) with a MIME type.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ "${BASE}/${f}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  get_filename_component(name "${f}" NAME)
  get_filename_component(ext "${f}" LAST_EXT)
  set(mime "application/octet-stream")
  if(ext STREQUAL ".html")
    set(mime "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(mime "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(mime "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  endif()
  string(APPEND body "const unsigned char kFile${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", \"${mime}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(out "// Generated at build time from the files it names; do not edit.
#include <span>

#include \"platform/window.h\"

namespace velmora::ui {
namespace {
${body}}  // namespace

std::span<const platform::WebAsset> ${FUNCTION}() {
  static const platform::WebAsset kAssets[] = {
${table}  };
  return kAssets;
}

}  // namespace velmora::ui
")
# Rewritten only when different, so an unchanged page rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${out}")
