#include "lang/language_model.h"

#include <malloc.h>
#include <unicode/uchar.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/idle_release.h"
#include "base/library_pages.h"

// The model file, in pages of its own: once decoded they are handed back to
// the system (see languageModelData), and no other data shares them.
asm(".pushsection .rodata.lumaglot_language_model,\"a\"\n"
    ".balign 4096\n"
    ".globl lumaglot_language_model_begin\n"
    ".hidden lumaglot_language_model_begin\n"
    "lumaglot_language_model_begin:\n"
    ".incbin \"" LUMAGLOT_LANGUAGE_MODEL_FILE "\"\n"
    ".globl lumaglot_language_model_end\n"
    ".hidden lumaglot_language_model_end\n"
    "lumaglot_language_model_end:\n"
    ".balign 4096\n"
    ".popsection\n");
extern "C" const std::uint8_t lumaglot_language_model_begin[];
extern "C" const std::uint8_t lumaglot_language_model_end[];

namespace lumaglot {

namespace {

constexpr std::uint32_t FNV_OFFSET = 2166136261U;
constexpr std::uint32_t FNV_PRIME = 16777619U;
constexpr std::size_t MAX_NGRAM = 4;
constexpr double SCALE = 4.0;  // the file's values are -SCALE ln p
constexpr std::size_t HEADER_BYTES = 12;
constexpr std::size_t CODE_BYTES = 4;

std::uint32_t readU32(std::span<const std::uint8_t> data, std::size_t at) {
  if (at + 4 > data.size()) throw std::runtime_error("The language model ends early.");
  return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
         static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

std::uint32_t step(std::uint32_t hash, char32_t c) { return (hash ^ static_cast<std::uint32_t>(c)) * FNV_PRIME; }

}  // namespace

LanguageModel::LanguageModel(std::span<const std::uint8_t> data) {
  if (data.size() < HEADER_BYTES || std::memcmp(data.data(), "LGLM", 4) != 0 || readU32(data, 4) != 1) {
    throw std::runtime_error("The language model is not in the expected format.");
  }
  const std::uint32_t languages = readU32(data, 8);
  if (languages == 0 || languages > 64) throw std::runtime_error("The language model has an impossible language count.");
  std::size_t at = HEADER_BYTES;
  for (std::uint32_t i = 0; i < languages; ++i, at += CODE_BYTES) {
    if (at + CODE_BYTES > data.size()) throw std::runtime_error("The language model ends early.");
    const auto* code = reinterpret_cast<const char*>(data.data() + at);
    codes.emplace_back(code, strnlen(code, CODE_BYTES));
  }
  const std::uint32_t features = readU32(data, at);
  at += 4;
  const std::size_t record = 4 + languages;
  if (data.size() - at < std::size_t{features} * record) throw std::runtime_error("The language model ends early.");
  // About half full at most, so that a miss, the common case, ends at an
  // empty slot soon; a slot holds the hash and the row, within one cache line.
  stride = std::bit_ceil(std::size_t{4} + languages);
  const std::size_t slotCount = std::bit_ceil(std::size_t{features} + std::size_t{features} / 2 + 2);
  mask = slotCount - 1;
  slots.assign(slotCount * stride, 0);
  for (std::uint32_t row = 0; row < features; ++row, at += record) {
    const std::uint32_t hash = readU32(data, at);
    if (hash == 0) continue;  // 0 marks an empty slot; such a feature is left out
    std::size_t slot = hash & mask;
    while (slotHash(slot) != 0 && slotHash(slot) != hash) slot = (slot + 1) & mask;
    if (slotHash(slot) == hash) continue;
    std::memcpy(slots.data() + slot * stride, data.data() + at, record);
  }
}

LanguageModel::~LanguageModel() {
  std::vector<std::uint8_t>().swap(slots);
  malloc_trim(0);
}

std::uint32_t LanguageModel::slotHash(std::size_t slot) const {
  std::uint32_t hash = 0;
  std::memcpy(&hash, slots.data() + slot * stride, sizeof hash);
  return hash;  // little-endian as in the file: the machines we build for
}

const std::uint8_t* LanguageModel::row(std::uint32_t hash) const {
  if (hash == 0) return nullptr;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t found = slotHash(slot);
    if (found == 0) return nullptr;
    if (found == hash) return slots.data() + slot * stride + 4;
  }
}

void LanguageModel::add(std::uint32_t hash, std::uint32_t* sums) const {
  const std::uint8_t* values = row(hash);
  if (!values) return;
  for (std::size_t i = 0; i < codes.size(); ++i) sums[i] += values[i];
}

std::vector<double> LanguageModel::wordLikelihoods(const std::u32string& word) const {
  std::uint32_t hash = step(FNV_OFFSET, U'\x01');
  for (const char32_t c : word) hash = step(hash, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  const std::uint8_t* values = row(hash);
  if (!values) return {};
  std::vector<double> result(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) result[i] = -static_cast<double>(values[i]) / SCALE;
  return result;
}

LanguageModel::Likelihoods LanguageModel::likelihoods(const std::vector<std::u32string>& words) const {
  const std::size_t count = codes.size();
  // -SCALE ln p summed in integers: words' in the first half, letters' in the second.
  std::vector<std::uint32_t> sums(2 * count, 0);
  // The features' hashes first, with their slots fetched ahead: the table
  // is larger than the caches, and the lookups then wait on memory together.
  std::vector<std::uint32_t> wordHashes;
  std::vector<std::uint32_t> letterHashes;
  std::u32string padded;
  for (const std::u32string& word : words) {
    padded.assign(1, U'^');
    for (const char32_t c : word) padded.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    padded.push_back(U'$');
    std::uint32_t hash = step(FNV_OFFSET, U'\x01');
    for (std::size_t i = 1; i + 1 < padded.size(); ++i) hash = step(hash, padded[i]);
    wordHashes.push_back(hash);
    __builtin_prefetch(slots.data() + (hash & mask) * stride);
    for (std::size_t begin = 0; begin < padded.size(); ++begin) {
      hash = FNV_OFFSET;
      for (std::size_t n = 1; n <= MAX_NGRAM && begin + n <= padded.size(); ++n) {
        hash = step(hash, padded[begin + n - 1]);
        // The ends alone say nothing.
        if (n == 1 && (begin == 0 || begin + 1 == padded.size())) continue;
        letterHashes.push_back(hash);
        __builtin_prefetch(slots.data() + (hash & mask) * stride);
      }
    }
  }
  for (const std::uint32_t hash : wordHashes) add(hash, sums.data());
  for (const std::uint32_t hash : letterHashes) add(hash, sums.data() + count);
  Likelihoods result{.words = std::vector<double>(count), .letters = std::vector<double>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    result.words[i] = -static_cast<double>(sums[i]) / SCALE;
    result.letters[i] = -static_cast<double>(sums[count + i]) / SCALE;
  }
  return result;
}

namespace {

// The compiled-in model's bytes. Decoding touches them once; then their
// pages are dropped from the process (they are read-only and backed by the
// binary, so a later decode simply reads them again).
std::span<const std::uint8_t> languageModelData() {
  return {lumaglot_language_model_begin,
          static_cast<std::size_t>(lumaglot_language_model_end - lumaglot_language_model_begin)};
}

}  // namespace

struct LanguageModelCache::Shared : IdleRelease<Shared> {
  using IdleRelease::IdleRelease;

  // With loading held, once the model has not been used for the idle time.
  void releaseIdle() {
    model.store(nullptr);
    // CLD2's tables are read again on the next recognition.
    dropLibraryPages({"libcld2.so"});
  }

  std::atomic<std::shared_ptr<const LanguageModel>> model;
};

LanguageModelCache::LanguageModelCache(std::chrono::milliseconds idleTime)
    : shared(std::make_shared<Shared>(idleTime)) {}

LanguageModelCache::~LanguageModelCache() { shared->cancel(); }

std::shared_ptr<const LanguageModel> LanguageModelCache::current() {
  shared->touch();
  if (std::shared_ptr<const LanguageModel> model = shared->model.load()) return model;
  std::lock_guard lock(shared->loading);
  if (std::shared_ptr<const LanguageModel> model = shared->model.load()) return model;
  std::shared_ptr<const LanguageModel> model;
  try {
    model = std::make_shared<const LanguageModel>(languageModelData());
  } catch (const std::runtime_error&) {
    // Recognition goes on without the model's evidence.
  }
  dropReadOnlyPages(std::as_bytes(languageModelData()));
  malloc_trim(0);
  if (!model) return nullptr;
  shared->model.store(model);
  // The idle time runs from when the model is ready.
  shared->touch();
  Shared::armOnce(shared);
  return model;
}

void LanguageModelCache::release() {
  std::lock_guard lock(shared->loading);
  shared->model.store(nullptr);
}

bool LanguageModelCache::loaded() const { return shared->model.load() != nullptr; }

LanguageModelCache& languageModelCache() {
  // Never destroyed: recognizers on pool threads may still use it at exit.
  static LanguageModelCache* cache = new LanguageModelCache();
  return *cache;
}

}  // namespace lumaglot
