#include "app/config.h"
// scaffold: the real unit replaces this file
namespace lumaglot {
std::string tokenFromEnvironment() { return {}; }
Config Config::parse(const std::vector<std::string>&) { return Config(); }
}
