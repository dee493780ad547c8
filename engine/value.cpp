/*
 * Implements the dynamic Value and its map. Value stores one alternative of a variant, and its
 * accessors return the stored object or throw TypeError naming both types. ValueMap keeps entries
 * in a vector in insertion order: it searches linearly while small and keeps a hash-to-position
 * multimap once it exceeds kIndexThreshold entries. Equality and hashing agree: int32 and int64
 * compare by numeric value, NaN equals NaN and -0.0 equals 0.0, so such values can serve as map
 * keys. toString renders any value as text, with doubles going through formatDouble.
 */
#include "engine/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>
#include <unordered_map>

#include "engine/errors.h"

namespace quillmark {

namespace {

// Maps up to this size are searched linearly; beyond it they keep a hash index.
constexpr std::size_t kIndexThreshold = 8;

// Folds value into seed. Because the seed is shifted into the result, the order of mixing matters,
// as the order-sensitive equality requires.
std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <typename T>
std::size_t hashRange(std::size_t seed, const std::vector<T> &values) {
    // The length is folded in before the elements.
    seed = mix(seed, values.size());
    for (const T &v : values) seed = mix(seed, std::hash<T>{}(v));
    return seed;
}

std::size_t hashDouble(double value) {
    // All NaNs, whatever their payload, share one hash because doublesEqual treats them as equal.
    if (std::isnan(value)) return 0x7ff8000000000000ULL;
    if (value == 0.0) value = 0.0; // -0.0 equals 0.0
    return std::hash<double>{}(value);
}

// Unlike ==, makes NaN equal to NaN, so a NaN key can be found again in a ValueMap.
bool doublesEqual(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Shortest text that reads back as the same double, laid out like 1.0, 0.001, 1e+21, 1.5e-7.
std::string formatDouble(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that round-trip, here in the form
    // d.ddde±XX.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec; // 64 bytes always suffice for a double
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    // stoi accepts the sign, as in "+21" or "-07".
    const int exponent = std::stoi(std::string(text.substr(e + 1)));

    std::string result;
    if (mantissa.front() == '-') {
        result += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }

    // Exponents of 21 and above, or -7 and below, stay in exponent form. 1e21 has digits "1" and
    // prints 1e+21; 1.5e-7 prints 1.5e-7.
    if (exponent >= 21 || exponent <= -7) {
        result += digits.front();
        if (digits.size() > 1) {
            result += '.';
            result.append(digits, 1);
        }
        result += 'e';
        result += exponent > 0 ? "+" : "-";
        result += std::to_string(std::abs(exponent));
    } else if (exponent < 0) {
        result += "0.";
        result.append(static_cast<std::size_t>(-exponent - 1), '0');
        result += digits;
    } else {
        // The exponent says how many digits precede the point. 100 is 1e+02, so three integer
        // digits pad "1" to "100", then ".0" follows. 1.5 is 1.5e+00, giving "1", ".", "5".
        const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integerDigits) {
            result += digits;
            result.append(integerDigits - digits.size(), '0');
            result += ".0";
        } else {
            result.append(digits, 0, integerDigits);
            result += '.';
            result.append(digits, integerDigits);
        }
    }
    return result;
}

template <typename T>
void appendJoined(std::string &out, const std::vector<T> &values) {
    out += '[';
    bool first = true;
    for (const T &v : values) {
        if (!first) out += ", ";
        first = false;
        out += Value(v).toString();
    }
    out += ']';
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ValueMap

struct ValueMap::Index {
    // A multimap because distinct keys can share a hash. The values are positions in entries_ and
    // go stale whenever entries shift.
    std::unordered_multimap<std::size_t, std::size_t> positions; // key hash -> entry position
};

ValueMap::ValueMap() = default;

// A repeated key keeps its first position but takes the last value.
ValueMap::ValueMap(std::initializer_list<Entry> entries) {
    for (const Entry &entry : entries) set(entry.first, entry.second);
}

ValueMap::ValueMap(const ValueMap &other) : entries_(other.entries_) {
    // The index is copied along with entries_; its positions stay valid because the entries keep
    // their order.
    if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

ValueMap::ValueMap(ValueMap &&other) noexcept = default;

ValueMap &ValueMap::operator=(const ValueMap &other) {
    if (this != &other) {
        // Copying first and then moving leaves *this unchanged if the copy throws.
        ValueMap copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ValueMap &ValueMap::operator=(ValueMap &&other) noexcept = default;
ValueMap::~ValueMap() = default;

std::size_t ValueMap::size() const noexcept { return entries_.size(); }
bool ValueMap::empty() const noexcept { return entries_.empty(); }

// Returns entries_.size() when the key is absent. Without an index the hash is ignored and every
// entry is compared; with one, only entries whose hash matches are compared with ==.
std::size_t ValueMap::indexOf(const Value &key, std::size_t hash) const {
    if (index_) {
        const auto [first, last] = index_->positions.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            if (entries_[it->second].first == key) return it->second;
        }
        return entries_.size();
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) return i;
    }
    return entries_.size();
}

const Value *ValueMap::find(const Value &key) const {
    // The key is hashed only when an index exists; otherwise 0 is passed and unused.
    const std::size_t i = indexOf(key, index_ ? key.hash() : 0);
    return i < entries_.size() ? &entries_[i].second : nullptr;
}

Value *ValueMap::find(const Value &key) {
    // Reuses the const lookup and drops const from the result, since the map itself is non-const
    // here.
    return const_cast<Value *>(static_cast<const ValueMap *>(this)->find(key));
}

bool ValueMap::contains(const Value &key) const { return find(key) != nullptr; }

const Value &ValueMap::get(const Value &key) const {
    // A missing key yields a reference to one function-local null Value that lives for the rest of
    // the program.
    static const Value null;
    const Value *found = find(key);
    return found ? *found : null;
}

void ValueMap::set(Value key, Value value) {
    // The hash is needed only if the index exists or this insertion may create one. With 8
    // entries, a new key makes 9, which exceeds kIndexThreshold, and rebuildIndex below then
    // rehashes every entry.
    const std::size_t hash = index_ || entries_.size() >= kIndexThreshold ? key.hash() : 0;
    const std::size_t i = indexOf(key, hash);
    if (i < entries_.size()) {
        // An existing key keeps its position, so iteration order is the order of first insertion.
        entries_[i].second = std::move(value);
        return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (index_) {
        // Appending never moves other entries, so the index only needs the new position.
        index_->positions.emplace(hash, entries_.size() - 1);
    } else if (entries_.size() > kIndexThreshold) {
        rebuildIndex();
    }
}

bool ValueMap::erase(const Value &key) {
    const std::size_t i = indexOf(key, index_ ? key.hash() : 0);
    if (i == entries_.size()) return false;
    // Later entries shift down by one, so every stored position past i is stale and the index is
    // rebuilt. This also drops the index once the map shrinks to kIndexThreshold entries or fewer.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    rebuildIndex();
    return true;
}

void ValueMap::clear() {
    entries_.clear();
    index_.reset();
}

void ValueMap::rebuildIndex() {
    // At 8 entries or fewer lookups are linear, so no index is kept.
    if (entries_.size() <= kIndexThreshold) {
        index_.reset();
        return;
    }
    auto index = std::make_unique<Index>();
    index->positions.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index->positions.emplace(entries_[i].first.hash(), i);
    index_ = std::move(index);
}

ValueMap::const_iterator ValueMap::begin() const { return entries_.begin(); }
ValueMap::const_iterator ValueMap::end() const { return entries_.end(); }
// at() throws std::out_of_range for a position past the end.
const ValueMap::Entry &ValueMap::entryAt(std::size_t index) const { return entries_.at(index); }

// Compares entries in order, so maps holding the same pairs in different insertion orders are
// unequal.
bool ValueMap::operator==(const ValueMap &other) const { return entries_ == other.entries_; }

// ---------------------------------------------------------------------------------------------
// Value

Value::Value() noexcept = default;
// Leaves data_ default-constructed, as Value() does.
Value::Value(std::nullptr_t) noexcept {}
Value::Value(double value) : data_(value) {}
// String literals become String values holding a copy of the text.
Value::Value(const char *text) : data_(std::string(text)) {}
Value::Value(std::string_view text) : data_(std::string(text)) {}
Value::Value(std::string text) : data_(std::move(text)) {}
Value::Value(ByteList bytes) : data_(std::move(bytes)) {}
Value::Value(Int32List values) : data_(std::move(values)) {}
Value::Value(Int64List values) : data_(std::move(values)) {}
Value::Value(Float64List values) : data_(std::move(values)) {}
Value::Value(List values) : data_(std::move(values)) {}
Value::Value(ValueMap map) : data_(std::move(map)) {}

Value::Value(const Value &other) = default;
Value::Value(Value &&other) noexcept = default;
Value &Value::operator=(const Value &other) = default;
Value &Value::operator=(Value &&other) noexcept = default;
Value::~Value() = default;

// Factories for building nested values from braced lists; map applies the same last-value-wins
// rule to repeated keys.
Value Value::list(std::initializer_list<Value> values) { return Value(List(values)); }
Value Value::map(std::initializer_list<ValueMap::Entry> entries) { return Value(ValueMap(entries)); }

const char *Value::typeName(Kind kind) noexcept {
    // These names appear in TypeError messages. Both integer kinds report int because the integer
    // accessors convert between them.
    switch (kind) {
    case Kind::Null: return "Null";
    case Kind::Bool: return "bool";
    case Kind::Int32:
    case Kind::Int64: return "int";
    case Kind::Double: return "double";
    case Kind::String: return "String";
    case Kind::ByteList: return "Uint8List";
    case Kind::Int32List: return "Int32List";
    case Kind::Int64List: return "Int64List";
    case Kind::Float64List: return "Float64List";
    case Kind::List: return "List<Object?>";
    case Kind::Map: return "Map<Object?, Object?>";
    }
    return "Object";
}

// Always throws; the accessors rely on this when the stored kind does not match.
void Value::throwTypeError(const char *expected) const {
    throw TypeError(std::string("type '") + typeName(kind()) + "' is not a subtype of type '" + expected + "'");
}

bool Value::asBool() const {
    if (const bool *v = std::get_if<bool>(&data_)) return *v;
    throwTypeError("bool");
}

std::int32_t Value::asInt32() const {
    if (const std::int32_t *v = std::get_if<std::int32_t>(&data_)) return *v;
    if (const std::int64_t *v = std::get_if<std::int64_t>(&data_)) {
        // Narrows an int64 only when it fits: 3000000000 throws, while -5 converts.
        if (*v >= INT32_MIN && *v <= INT32_MAX) return static_cast<std::int32_t>(*v);
        throw TypeError("the int " + std::to_string(*v) + " does not fit in 32 bits");
    }
    throwTypeError("int");
}

std::int64_t Value::asInt64() const {
    // Widening from int32 never fails.
    if (const std::int32_t *v = std::get_if<std::int32_t>(&data_)) return *v;
    if (const std::int64_t *v = std::get_if<std::int64_t>(&data_)) return *v;
    throwTypeError("int");
}

double Value::asDouble() const {
    if (const double *v = std::get_if<double>(&data_)) return *v;
    throwTypeError("double");
}

// Generates const accessors that return a reference to the stored object, without any conversion,
// and throw TypeError for any other kind.
#define QUILLMARK_VALUE_ACCESSOR(Type, name, expected)                                                                 \
    const Type &Value::name() const {                                                                                  \
        if (const Type *v = std::get_if<Type>(&data_)) return *v;                                                      \
        throwTypeError(expected);                                                                                      \
    }

QUILLMARK_VALUE_ACCESSOR(std::string, asString, "String")
QUILLMARK_VALUE_ACCESSOR(Value::ByteList, asByteList, "Uint8List")
QUILLMARK_VALUE_ACCESSOR(Value::Int32List, asInt32List, "Int32List")
QUILLMARK_VALUE_ACCESSOR(Value::Int64List, asInt64List, "Int64List")
QUILLMARK_VALUE_ACCESSOR(Value::Float64List, asFloat64List, "Float64List")
QUILLMARK_VALUE_ACCESSOR(Value::List, asList, "List<Object?>")
QUILLMARK_VALUE_ACCESSOR(ValueMap, asMap, "Map<Object?, Object?>")
#undef QUILLMARK_VALUE_ACCESSOR

Value::List &Value::asList() { return const_cast<List &>(static_cast<const Value *>(this)->asList()); }
// The mutable versions reuse the const check and hand back a reference into data_.
ValueMap &Value::asMap() { return const_cast<ValueMap &>(static_cast<const Value *>(this)->asMap()); }

// Strings print without quotes, so String "1" and int 1 render alike; maps print in insertion
// order.
std::string Value::toString() const {
    return std::visit(
        [](const auto &v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return formatDouble(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, ValueMap>) {
                std::string out = "{";
                bool first = true;
                for (const auto &[key, value] : v) {
                    if (!first) out += ", ";
                    first = false;
                    out += key.toString();
                    out += ": ";
                    out += value.toString();
                }
                out += '}';
                return out;
            } else if constexpr (std::is_same_v<T, List>) {
                std::string out = "[";
                bool first = true;
                for (const Value &item : v) {
                    if (!first) out += ", ";
                    first = false;
                    out += item.toString();
                }
                out += ']';
                return out;
            } else {
                std::string out;
                appendJoined(out, v);
                return out;
            }
        },
        data_);
}

bool Value::operator==(const Value &other) const {
    // Integers compare by value across both widths, so Int32 5 equals Int64 5, before the variant
    // index is consulted.
    if (isInt() && other.isInt()) return asInt64() == other.asInt64();
    if (data_.index() != other.data_.index()) return false;
    switch (kind()) {
    // Doubles and float64 lists use doublesEqual, so NaN equals NaN and -0.0 equals 0.0, in line
    // with hash.
    case Kind::Double: return doublesEqual(std::get<double>(data_), std::get<double>(other.data_));
    case Kind::Float64List: {
        const auto &a = std::get<Float64List>(data_);
        const auto &b = std::get<Float64List>(other.data_);
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!doublesEqual(a[i], b[i])) return false;
        }
        return true;
    }
    // Other kinds use the variant's ==, which compares List elements with this operator and
    // compares maps with ValueMap::operator==.
    default: return data_ == other.data_;
    }
}

std::size_t Value::hash() const {
    // Both integer kinds share one seed, so values that are equal under operator== hash alike.
    const std::size_t seed = isInt() ? static_cast<std::size_t>(Kind::Int64) : data_.index();
    return std::visit(
        [seed](const auto &v) -> std::size_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return seed;
            } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
                // An int32 is widened before hashing, so 5 hashes the same in either width.
                return mix(seed, std::hash<std::int64_t>{}(v));
            } else if constexpr (std::is_same_v<T, double>) {
                return mix(seed, hashDouble(v));
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
                return mix(seed, std::hash<T>{}(v));
            } else if constexpr (std::is_same_v<T, Float64List>) {
                std::size_t h = mix(seed, v.size());
                // Elements go through hashDouble, keeping the hash in line with doublesEqual.
                for (double d : v) h = mix(h, hashDouble(d));
                return h;
            } else if constexpr (std::is_same_v<T, ValueMap>) {
                std::size_t h = mix(seed, v.size());
                // Order-sensitive, matching ValueMap::operator==.
                for (const auto &[key, value] : v) h = mix(mix(h, key.hash()), value.hash());
                return h;
            } else if constexpr (std::is_same_v<T, ByteList>) {
                // The bytes are hashed as one string_view rather than element by element.
                return mix(seed, std::hash<std::string_view>{}(std::string_view(
                                     reinterpret_cast<const char *>(v.data()), v.size())));
            } else {
                // The remaining kinds are the int32, int64 and generic lists, hashed by length and
                // then element by element.
                return hashRange(seed, v);
            }
        },
        data_);
}

// Streams the same text that toString returns.
std::ostream &operator<<(std::ostream &out, const Value &value) { return out << value.toString(); }

} // namespace quillmark
