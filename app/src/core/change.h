#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillmark {

// A requested change to an optional field: keep it (the default), set it to a value, or clear
// it. A plain std::optional cannot tell "leave it alone" from "make it absent".
//
//   Change<std::string> keep;                   // keep
//   Change<std::string> set = "text";           // set
//   Change<std::string> clear = std::nullopt;   // clear
//   Change<std::string> either = someOptional;  // set when it has a value, else clear
template <typename T>
class Change {
public:
    Change() = default;

    template <typename U>
        requires std::constructible_from<T, U &&> &&
                 (!std::same_as<std::remove_cvref_t<U>, Change>) &&
                 (!std::same_as<std::remove_cvref_t<U>, std::optional<T>>) &&
                 (!std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)
    Change(U &&value) : kind_(Kind::set), value_(std::in_place, std::forward<U>(value)) {}

    Change(std::nullopt_t) : kind_(Kind::set) {}

    Change(std::optional<T> value) : kind_(Kind::set), value_(std::move(value)) {}

    static Change keep() { return {}; }
    static Change clear() { return Change(std::nullopt); }

    bool isKeep() const { return kind_ == Kind::keep; }
    bool isClear() const { return kind_ == Kind::set && !value_.has_value(); }

    // The field's new value given its current one.
    std::optional<T> applyTo(const std::optional<T> &current) const {
        return kind_ == Kind::keep ? current : value_;
    }

private:
    enum class Kind { keep, set };
    Kind kind_ = Kind::keep;
    std::optional<T> value_;
};

} // namespace quillmark
