#include "selftest/self_test.h"
// scaffold: the real unit replaces this file
namespace lumaglot {
bool runSelfTest() { return false; }
}
