// Client language codes brought to the forms the engine uses, and compared by
// language. Pure and stateless: any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumaglot {

std::string normalizeAppleLang(std::string_view code);
bool isSameLang(std::string_view a, std::string_view b);

}  // namespace lumaglot
