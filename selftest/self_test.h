// The built-in check of the parser limits, the CORS origin rule and the token
// check. Writes one FAIL line to standard error for the first failing check,
// or one success line to standard output.
#pragma once

namespace lumaglot {

bool runSelfTest();

}  // namespace lumaglot
