/*
 * Drops page ranges from memory through one madvise step shared by both entry points. The library
 * one walks the loaded objects with a C callback, which reads the prefixes and page size from a
 * Search on the caller's stack and adds its total there. A range madvise refuses counts as 0
 * bytes, just like one with nothing to drop.
 */
#include "base/library_pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace lumaglot {

namespace {

struct Search {
  // Refers to the caller's array without owning it, so a Search must not outlive that call.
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

// Only whole pages of the range: a page it may share with a neighbour stays.
std::size_t dropWholePages(std::uintptr_t start, std::size_t size, std::uintptr_t page) {
  // Start rounds up and end rounds down, which needs a power-of-two page: with 4096, start 5000
  // and size 10000 give 8192 to 12288, one page.
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  // Without a whole page inside, the unsigned length could wrap.
  if (end <= begin) return 0;
  return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0 ? end - begin : 0;
}

std::uintptr_t pageSize() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

int dropSegments(dl_phdr_info* info, std::size_t, void* data) {
  Search& search = *static_cast<Search*>(data);
  if (info->dlpi_name == nullptr || !named(info->dlpi_name, search)) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    // A writable segment holds the library's data and, until relocation is
    // done, what becomes read-only after it: never dropped.
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    search.dropped += dropWholePages(info->dlpi_addr + segment.p_vaddr, segment.p_memsz, search.page);
  }
  // Any nonzero value would end the walk before the remaining objects.
  return 0;
}

}  // namespace

std::size_t dropLibraryPages(std::initializer_list<std::string_view> fileNamePrefixes) {
  Search search{.prefixes = fileNamePrefixes};
  search.page = pageSize();
  ::dl_iterate_phdr(dropSegments, &search);
  return search.dropped;
}

std::size_t dropReadOnlyPages(std::span<const std::byte> bytes) {
  return dropWholePages(reinterpret_cast<std::uintptr_t>(bytes.data()), bytes.size(), pageSize());
}

}  // namespace lumaglot
