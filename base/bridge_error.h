// The translation engine's error: two kinds, each with its Korean
// user-facing message. A plain value, raised as an exception; what() is
// errorDescription().
#pragma once

#include <exception>
#include <string>

namespace lumaglot {

class BridgeError : public std::exception {
 public:
  enum class Kind { unsupportedPair, notInstalled };

  static BridgeError unsupportedPair(std::string source, std::string target);
  static BridgeError notInstalled(std::string source, std::string target);

  Kind kind() const { return errorKind; }
  const std::string& errorDescription() const { return message; }
  const char* what() const noexcept override { return message.c_str(); }

 private:
  BridgeError(Kind kind, std::string message);
  Kind errorKind;
  std::string message;
};

}  // namespace lumaglot
