#include "base/library_pages.h"

#include <gtest/gtest.h>
#include <link.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace lumaglot {
namespace {

// The resident kilobytes of the read-only mappings of files whose name holds `name`.
std::size_t residentReadOnlyKB(const std::string& name) {
  std::ifstream smaps("/proc/self/smaps");
  std::size_t total = 0;
  bool counting = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string permissions, offset, device, inode, path;
      fields >> permissions >> offset >> device >> inode >> path;
      counting = path.find(name) != std::string::npos && permissions[1] != 'w';
    } else if (counting && first == "Rss:") {
      std::size_t kb = 0;
      fields >> kb;
      total += kb;
    }
  }
  return total;
}

// A checksum of every byte of the library's segments that are not writable.
std::uint64_t readOnlyChecksum(const std::string& name) {
  struct Sum {
    std::string name;
    std::uint64_t value = 0;
  } sum{name};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        Sum& sum = *static_cast<Sum*>(data);
        if (info->dlpi_name == nullptr || std::string(info->dlpi_name).find(sum.name) == std::string::npos) return 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
          const auto* bytes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
          for (std::size_t k = 0; k < segment.p_filesz; ++k) sum.value = sum.value * 131 + bytes[k];
        }
        return 0;
      },
      &sum);
  return sum.value;
}

// The C++ library runs this very test while its pages go: what comes back
// must be byte for byte what was there, and the process must go on as before.
TEST(LibraryPages, DropsTheNamedLibrariesReadOnlyPagesAndTheyComeBackIntact) {
  const std::uint64_t before = readOnlyChecksum("libstdc++.so");  // every page read in
  const std::size_t residentBefore = residentReadOnlyKB("libstdc++.so");
  ASSERT_GT(residentBefore, 0u);

  const std::size_t dropped = dropLibraryPages({"libstdc++.so"});
  const std::size_t residentAfter = residentReadOnlyKB("libstdc++.so");

  EXPECT_GT(dropped, 0u);
  EXPECT_LT(residentAfter, residentBefore);
  EXPECT_EQ(readOnlyChecksum("libstdc++.so"), before);
  std::vector<std::string> words{"still", "works"};
  EXPECT_EQ(std::accumulate(words.begin(), words.end(), std::string()), "stillworks");
}

TEST(LibraryPages, LeavesOtherLibrariesAlone) {
  EXPECT_EQ(dropLibraryPages({"libnothing-loaded-by-this-name.so"}), 0u);
  // A prefix names the start of the file name, not any part of its path.
  EXPECT_EQ(dropLibraryPages({"x86_64-linux-gnu"}), 0u);
}

constexpr std::size_t PAGE = 4096;

// Read-only bytes of the test program, in pages of their own.
constexpr std::array<unsigned char, 3 * PAGE + 100> pattern() {
  std::array<unsigned char, 3 * PAGE + 100> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return bytes;
}
alignas(PAGE) constexpr std::array<unsigned char, 3 * PAGE + 100> COMPILED_IN = pattern();

// Read through volatile, so that the bytes come from memory and not from
// what the compiler knows of them.
bool holdsPattern(const std::array<unsigned char, 3 * PAGE + 100>& bytes) {
  const std::array<unsigned char, 3 * PAGE + 100> expected = pattern();
  const volatile unsigned char* memory = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (memory[i] != expected[i]) return false;
  }
  return true;
}

// Only the whole pages inside the range go, and every byte reads back.
TEST(LibraryPages, DropsOnlyTheWholePagesOfCompiledInData) {
  const std::span<const std::byte> all = std::as_bytes(std::span(COMPILED_IN));
  EXPECT_EQ(dropReadOnlyPages(all.subspan(10)), 2 * PAGE);  // the first and the last pages are partial
  EXPECT_EQ(dropReadOnlyPages(all.subspan(PAGE + 1, PAGE)), 0u);
  EXPECT_EQ(dropReadOnlyPages(all.first(3 * PAGE)), 3 * PAGE);
  EXPECT_TRUE(holdsPattern(COMPILED_IN));
}

}  // namespace
}  // namespace lumaglot
