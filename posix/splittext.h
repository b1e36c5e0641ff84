#pragma once

#include <string>
#include <vector>

// The pieces of `text` between any of the `separators`, in order. Two
// separators in a row make an empty piece; a separator at the end closes the
// last piece and starts none.
std::vector<std::string> splitText(const std::string &text, const char *separators);
