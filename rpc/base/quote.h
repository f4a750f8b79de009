// Quote(): a text in double quotes, with quotes, backslashes and unprintable
// characters written as backslash escapes. Printable are the graphic
// characters (Unicode letters, marks, numbers, punctuation, symbols) and the
// ASCII space. Others become \a \b \f \n \r \t \v where those apply, else
// \xNN below 0x80, \uNNNN up to U+FFFF and \UNNNNNNNN above; every byte that is
// not part of valid UTF-8 becomes \xNN. Used wherever an error text embeds a
// value as %q.
#pragma once

#include <string>
#include <string_view>

namespace reedrpc {

std::string Quote(std::string_view text);

}  // namespace reedrpc
