// Quote(): a text in double quotes, with quotes, backslashes and unprintable
// characters written as backslash escapes; bytes that are not UTF-8 become
// \xNN. Used wherever an error text embeds a value as %q.
#pragma once

#include <string>
#include <string_view>

namespace reedrpc {

std::string Quote(std::string_view text);

}  // namespace reedrpc
