// Hands back the read-only pages of loaded libraries that only a released
// feature used (the analysers' lttoolbox and its ICU parts, CLD2's tables),
// and of data compiled into the program once it has been decoded.
// Those pages are backed by the library files and never written, so the
// next use simply reads them in again; an idle server then holds only what
// it still needs.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace lumaglot {

// Each loaded object whose file name starts with one of the prefixes (for
// example "libcld2.so"): its segments that are not writable are dropped from
// this process. Returns the bytes dropped.
std::size_t dropLibraryPages(std::initializer_list<std::string_view> fileNamePrefixes);

// The whole pages within bytes that are read-only and backed by a file (such
// as data compiled into the program) are dropped from this process. Returns
// the bytes dropped.
std::size_t dropReadOnlyPages(std::span<const std::byte> bytes);

}  // namespace lumaglot
