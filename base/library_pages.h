// Hands back the read-only pages of loaded libraries that only a released
// feature used (the analysers' lttoolbox and its ICU parts, CLD2's tables).
// Those pages are backed by the library files and never written, so the
// next use simply reads them in again; an idle server then holds only what
// it still needs.
#pragma once

#include <initializer_list>
#include <string_view>

namespace lumaglot {

// Each loaded object whose file name starts with one of the prefixes (for
// example "libcld2.so"): its segments that are not writable are dropped from
// this process. Returns the bytes dropped.
std::size_t dropLibraryPages(std::initializer_list<std::string_view> fileNamePrefixes);

}  // namespace lumaglot
