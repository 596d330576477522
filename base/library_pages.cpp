#include "base/library_pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace lumaglot {

namespace {

struct Search {
  std::initializer_list<std::string_view> prefixes;
  std::uintptr_t page = 4096;
  std::size_t dropped = 0;
};

bool named(std::string_view path, const Search& search) {
  const std::size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view prefix : search.prefixes) {
    if (file.starts_with(prefix)) return true;
  }
  return false;
}

int dropSegments(dl_phdr_info* info, std::size_t, void* data) {
  Search& search = *static_cast<Search*>(data);
  if (info->dlpi_name == nullptr || !named(info->dlpi_name, search)) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    // A writable segment holds the library's data and, until relocation is
    // done, what becomes read-only after it: never dropped.
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    // Only whole pages of the segment: a page it may share with a neighbour stays.
    const std::uintptr_t begin = (start + search.page - 1) & ~(search.page - 1);
    const std::uintptr_t end = (start + segment.p_memsz) & ~(search.page - 1);
    if (end <= begin) continue;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0) search.dropped += end - begin;
  }
  return 0;
}

}  // namespace

std::size_t dropLibraryPages(std::initializer_list<std::string_view> fileNamePrefixes) {
  Search search{.prefixes = fileNamePrefixes};
  search.page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  ::dl_iterate_phdr(dropSegments, &search);
  return search.dropped;
}

}  // namespace lumaglot
