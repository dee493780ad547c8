#pragma once

#include <string>

namespace quillmark {

// Text from outside (a campaign's name) made fit to show inside our own sentences and lists:
// controls that would reorder the text around it (bidirectional embeddings, overrides, isolates
// and marks) and control characters are removed, line breaks and tabs become spaces and bytes that
// are not UTF-8 become U+FFFD.
std::string plainDisplayText(const std::string &text);

} // namespace quillmark
