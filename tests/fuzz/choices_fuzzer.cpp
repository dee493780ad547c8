// Arbitrary bytes as the last choices' file: nothing or some choices, and whatever is read
// survives a write and a second read unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/recorder_choices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const quillmark::RecorderChoices read =
        quillmark::choicesFromText(std::string_view(reinterpret_cast<const char *>(data), size));
    if (quillmark::choicesFromText(quillmark::choicesText(read)) != read) std::abort();
    return 0;
}
