#pragma once

// The value carried by channel messages: null, booleans, integers, doubles, text, typed lists,
// lists and insertion-ordered maps, with value semantics.
//
// This header and value.cpp use no Qt, so the codec can be built on its own (the fuzzer does).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine_export.h"

namespace quillmark {

class Value;

// A map whose entries keep the order in which their keys were first inserted. Keys may be any
// value. Assigning to a key that is already present replaces its value in place.
// Small maps are searched linearly; larger ones keep a hash index so that lookups (and
// decoding a large map) stay linear in the number of entries.
class QUILLMARK_ENGINE_EXPORT ValueMap {
public:
    using Entry = std::pair<Value, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;

    ValueMap();
    ValueMap(std::initializer_list<Entry> entries);
    ValueMap(const ValueMap &other);
    ValueMap(ValueMap &&other) noexcept;
    ValueMap &operator=(const ValueMap &other);
    ValueMap &operator=(ValueMap &&other) noexcept;
    ~ValueMap();

    std::size_t size() const noexcept;
    bool empty() const noexcept;

    // The value stored under `key`, or nullptr.
    const Value *find(const Value &key) const;
    Value *find(const Value &key);
    bool contains(const Value &key) const;
    // The value stored under `key`, or a null value when the key is absent (so that
    // `map.get("name").asString()` reports a missing entry as a type error on null).
    const Value &get(const Value &key) const;

    // Inserts at the end, or replaces the value of an existing key where it stands.
    void set(Value key, Value value);
    // Returns whether the key was present.
    bool erase(const Value &key);
    void clear();

    const_iterator begin() const;
    const_iterator end() const;
    const Entry &entryAt(std::size_t index) const;

    // Equal when both hold equal entries in the same order.
    bool operator==(const ValueMap &other) const;

private:
    struct Index;
    std::size_t indexOf(const Value &key, std::size_t hash) const;
    void rebuildIndex();

    std::vector<Entry> entries_;
    std::unique_ptr<Index> index_;
};

class QUILLMARK_ENGINE_EXPORT Value {
public:
    enum class Kind {
        Null,
        Bool,
        Int32,
        Int64,
        Double,
        String,
        ByteList,
        Int32List,
        Int64List,
        Float64List,
        List,
        Map,
    };

    using ByteList = std::vector<std::uint8_t>;
    using Int32List = std::vector<std::int32_t>;
    using Int64List = std::vector<std::int64_t>;
    using Float64List = std::vector<double>;
    using List = std::vector<Value>;
    using Map = ValueMap;

    Value() noexcept;
    Value(std::nullptr_t) noexcept;
    // Only a real bool becomes a boolean; a pointer does not silently turn into one.
    template <typename B>
        requires std::is_same_v<B, bool>
    Value(B value) : data_(value) {}
    // Any integer: 32-bit signed and narrower types become int32, everything else int64.
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    Value(I value) : data_(makeInt(value)) {}
    Value(double value);
    Value(const char *text);
    Value(std::string_view text);
    Value(std::string text);
    Value(ByteList bytes);
    Value(Int32List values);
    Value(Int64List values);
    Value(Float64List values);
    Value(List values);
    Value(ValueMap map);

    Value(const Value &other);
    Value(Value &&other) noexcept;
    Value &operator=(const Value &other);
    Value &operator=(Value &&other) noexcept;
    ~Value();

    static Value list(std::initializer_list<Value> values);
    static Value map(std::initializer_list<ValueMap::Entry> entries);

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool isNull() const noexcept { return kind() == Kind::Null; }
    bool isBool() const noexcept { return kind() == Kind::Bool; }
    bool isInt32() const noexcept { return kind() == Kind::Int32; }
    bool isInt64() const noexcept { return kind() == Kind::Int64; }
    // Either integer kind.
    bool isInt() const noexcept { return isInt32() || isInt64(); }
    bool isDouble() const noexcept { return kind() == Kind::Double; }
    bool isString() const noexcept { return kind() == Kind::String; }
    bool isByteList() const noexcept { return kind() == Kind::ByteList; }
    bool isInt32List() const noexcept { return kind() == Kind::Int32List; }
    bool isInt64List() const noexcept { return kind() == Kind::Int64List; }
    bool isFloat64List() const noexcept { return kind() == Kind::Float64List; }
    bool isList() const noexcept { return kind() == Kind::List; }
    bool isMap() const noexcept { return kind() == Kind::Map; }

    // Typed access; the wrong kind throws TypeError ("type 'int' is not a subtype of type
    // 'String'").
    bool asBool() const;
    // Accepts an int64 that fits in 32 bits.
    std::int32_t asInt32() const;
    // Accepts both integer kinds.
    std::int64_t asInt64() const;
    double asDouble() const;
    const std::string &asString() const;
    const ByteList &asByteList() const;
    const Int32List &asInt32List() const;
    const Int64List &asInt64List() const;
    const Float64List &asFloat64List() const;
    const List &asList() const;
    List &asList();
    const ValueMap &asMap() const;
    ValueMap &asMap();

    // The stored alternative of type T, or nullptr (no throwing, for optional members).
    template <typename T>
    const T *getIf() const noexcept {
        return std::get_if<T>(&data_);
    }

    // The text form used in messages: null, true, 3, 1.0, 0.5, text as it is, [a, b], {k: v}.
    std::string toString() const;

    // Structural equality. An int32 and an int64 holding the same number are equal (the other
    // side sees both as integers); doubles compare by value except that NaN equals NaN, so a
    // NaN key can be found again in a map.
    bool operator==(const Value &other) const;

    // Consistent with operator==.
    std::size_t hash() const;

    // The name of a kind as it appears in type errors ("int", "String", "Map<Object?, Object?>").
    static const char *typeName(Kind kind) noexcept;

private:
    using Data = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, ByteList,
                              Int32List, Int64List, Float64List, List, ValueMap>;

    template <typename I>
    static Data makeInt(I value) {
        if constexpr (std::is_signed_v<I> && sizeof(I) <= sizeof(std::int32_t)) {
            return Data(std::in_place_type<std::int32_t>, static_cast<std::int32_t>(value));
        } else if constexpr (std::is_unsigned_v<I> && sizeof(I) < sizeof(std::int32_t)) {
            return Data(std::in_place_type<std::int32_t>, static_cast<std::int32_t>(value));
        } else {
            return Data(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value));
        }
    }

    [[noreturn]] void throwTypeError(const char *expected) const;

    Data data_;
};

// The text form, so that test failures show values readably.
QUILLMARK_ENGINE_EXPORT std::ostream &operator<<(std::ostream &out, const Value &value);

} // namespace quillmark

template <>
struct std::hash<quillmark::Value> {
    std::size_t operator()(const quillmark::Value &value) const { return value.hash(); }
};
