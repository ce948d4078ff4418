#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The legacy download's hand-made HTTP exchange: its request texts and the head of its responses.
namespace Tavro::Http {

// "HTTP/1.x 200", alone or followed by a blank and a reason.
bool isOkStatusLine(std::string_view line);

// The value of a "Name: value" line when its name is `name` in any letter case, without the blanks
// around it; nothing for a line of another name.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name);

// A Content-Length value: one whole decimal number from 1 up; 0 for anything else (a sign, a
// second word, a number past the 64-bit range).
std::int64_t parseContentLength(std::string_view value);

// Whether a text holds a control character (below 0x20, or 0x7f): such a text must not go into
// a hand-written request, where a line break would add request lines.
bool hasControlCharacters(std::string_view text);

// Whether a Connection value asks to close the connection ("close" in any letter case).
bool asksToClose(std::string_view value);

}  // namespace Tavro::Http
