/*
 * Copies text byte by byte, turning C0, DEL and UTF-8-encoded C1 controls into '?' unless `keep`
 * lists them.
 */
#include "cli/output/ControlCharacters.h"

namespace Tavro::CLI {

std::string replaceControlCharacters(std::string_view text, std::string_view keep)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 || byte == 0x7F) && keep.find(text[i]) == std::string_view::npos) {
            result.push_back('?');
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // 0xC2 followed by 0x80..0x9F is one C1 character, so it becomes a single '?' and ++i
            // skips its second byte. A 0xC2 at the very end is copied unchanged; `keep` never
            // applies to C1.
            result.push_back('?');
            ++i;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

}  // namespace Tavro::CLI
