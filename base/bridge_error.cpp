#include "base/bridge_error.h"

#include <utility>

namespace lumaglot {
namespace {

// The source code always stands before the arrow and the target after it.
constexpr const char* ARROW = " \u2192 ";

}  // namespace

BridgeError::BridgeError(Kind kind, std::string message)
    : errorKind(kind), message(std::move(message)) {}

BridgeError BridgeError::unsupportedPair(std::string source, std::string target) {
  return BridgeError(Kind::unsupportedPair,
                     "Apple 번역이 " + source + ARROW + target + " 언어 조합을 지원하지 않습니다.");
}

BridgeError BridgeError::notInstalled(std::string source, std::string target) {
  return BridgeError(Kind::notInstalled,
                     "Apple 번역 언어 팩(" + source + ARROW + target +
                         ")이 설치되지 않았습니다. macOS 시스템 설정 → 일반 → 언어 및 지역 → "
                         "번역 언어에서 다운로드해 주세요.");
}

}  // namespace lumaglot
