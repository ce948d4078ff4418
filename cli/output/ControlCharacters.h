#pragma once

#include <string>
#include <string_view>

namespace Tavro::CLI {

// Texts from outside the program (server names and sponsors, the ISP, the consent text, messages
// of the configuration and of servers, the share URL) reach terminals and CSV/TSV files. A control
// character among them would act on the terminal: ESC ] 0 ; ... BEL retitles it, ESC [ 2 J clears
// it, OSC 52 writes the clipboard. This replaces each control character with '?': C0 (0x00 to
// 0x1F), DEL (0x7F), and C1 (U+0080 to U+009F) in its UTF-8 form, which terminals act on as well.
// Other bytes stay as they are, UTF-8 text included. `keep` names the control characters that the
// caller's format carries safely (a line break in a quoted CSV field or in a multi-line message).
// The JSON formats need none of this: JSON escapes every control character.
std::string replaceControlCharacters(std::string_view text, std::string_view keep = {});

}  // namespace Tavro::CLI
