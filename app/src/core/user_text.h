#pragma once

#include <exception>
#include <optional>
#include <string>

namespace quillmark {

// What a user reads about an error that has no status line of its own: a sentence that says what
// happened and what to do, for the errors that would otherwise show a type name, a library's
// wording or an errno. Nothing for the rest (their text is already ours).
std::optional<std::string> userTextFor(std::exception_ptr error);

} // namespace quillmark
