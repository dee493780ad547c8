#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmark::devserver {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Query-component encoding: unreserved characters kept, everything else %XX (UTF-8 bytes).
std::string encodeQueryComponent(std::string_view text);

// Decodes %XX and '+' (as space); returns false on a malformed escape.
bool decodeQueryComponent(std::string_view text, std::string &out);

// Parses application/x-www-form-urlencoded text, keeping field order; false when malformed.
bool parseForm(std::string_view body, FormFields &out);

// The value of the only field of that name; empty when absent or given more than once.
std::string singleField(const FormFields &fields, std::string_view name,
                        bool *duplicated = nullptr);

// Names whose values are credentials: never logged, never handed out by the request recorder.
bool isSecretParameter(std::string_view name);
bool isSecretHeader(std::string_view name);

inline constexpr std::string_view kRedacted = "[redacted]";

} // namespace quillmark::devserver
