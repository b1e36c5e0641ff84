/*
 * Splits text on any of several separator characters, found with find_first_of, and keeps the
 * empty pieces between adjacent separators.
 */
#include "posix/splittext.h"

std::vector<std::string> splitText(const std::string &text, const char *separators)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos)
            end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}
