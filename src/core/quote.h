// Quoting texts for messages: a name shown inside an error stays readable
// and unambiguous whatever bytes it holds.
#pragma once

#include <string>
#include <string_view>

namespace tendra {

// s in double quotes. Quotes and backslashes get a backslash; characters
// that do not print are escaped: \a \b \f \n \r \t \v, \xhh for other
// controls below U+0020, DEL and bytes that are not UTF-8, \uhhhh and
// \Uhhhhhhhh for the rest (format characters, spaces other than U+0020,
// separators, private use, unassigned). Letters, marks, numbers,
// punctuation and symbols of every script stay as they are.
std::string QuoteText(std::string_view s);

}  // namespace tendra
