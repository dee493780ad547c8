/*
 * Checks Value's text form, the TypeError messages of its typed accessors, its equality and
 * hashing rules, and ValueMap's ordered storage and lookup; all text is compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "engine/errors.h"
#include "engine/value.h"

using namespace quillmark;

namespace {

// A double always shows a decimal point or an exponent (1.0 prints "1.0"), an int never does, and
// a double prints as the shortest form that reads back the same, e.g. 0.1 + 0.2 gives
// "0.30000000000000004". The exponent appears from 1e21 up and for 1.5e-7, while 0.000001 stays
// plain; strings inside lists and maps are unquoted.
TEST(Value, TextFormReadsLikeTheOtherSide) {
    const struct {
        Value value;
        const char *text;
    } cases[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(-42), "-42"},
        {Value(std::int64_t{1} << 40), "1099511627776"},
        {Value(1.0), "1.0"},
        {Value(0.5), "0.5"},
        {Value(-2.25), "-2.25"},
        {Value(100.0), "100.0"},
        {Value(0.1 + 0.2), "0.30000000000000004"},
        {Value(0.000001), "0.000001"},
        {Value(1.5e-7), "1.5e-7"},
        {Value(1e21), "1e+21"},
        {Value(123456789012345680000.0), "123456789012345680000.0"},
        {Value(std::nan("")), "NaN"},
        {Value(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {Value("plain text"), "plain text"},
        {Value::list({1, "a", Value(), 2.0}), "[1, a, null, 2.0]"},
        {Value::map({{"a", 1}, {2, Value::list({true})}}), "{a: 1, 2: [true]}"},
        {Value(Value::ByteList{1, 255}), "[1, 255]"},
        {Value(Value::Float64List{1.0, 0.5}), "[1.0, 0.5]"},
        {Value(Value::List{}), "[]"},
        {Value(ValueMap{}), "{}"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.value.toString(), c.text);
}

// Each accessor names the actual and the expected kind, a missing key reads as null ('Null'), and
// asInt32 on a value too wide reports the number itself: 1 << 33 = 8589934592.
TEST(Value, WrongKindThrowsTypeErrorNamingBothTypes) {
    const Value args = Value::map({{"url", 3}});
    const struct {
        std::function<void()> access;
        const char *text;
    } cases[] = {
        {[&] { (void)args.asMap().get("url").asString(); }, "type 'int' is not a subtype of type 'String'"},
        {[&] { (void)args.asMap().get("missing").asString(); }, "type 'Null' is not a subtype of type 'String'"},
        {[&] { (void)args.asList(); }, "type 'Map<Object?, Object?>' is not a subtype of type 'List<Object?>'"},
        {[] { (void)Value(1).asDouble(); }, "type 'int' is not a subtype of type 'double'"},
        {[] { (void)Value("1").asInt64(); }, "type 'String' is not a subtype of type 'int'"},
        {[] { (void)Value(std::int64_t{1} << 33).asInt32(); }, "the int 8589934592 does not fit in 32 bits"},
    };
    for (const auto &c : cases) {
        try {
            c.access();
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const TypeError &e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // 32-bit values widen through asInt64, and 64-bit values narrow through asInt32 when they fit.
    EXPECT_EQ(Value(7).asInt64(), 7);
    EXPECT_EQ(Value(std::int64_t{7}).asInt32(), 7);
    EXPECT_EQ(Value(std::int64_t{1} << 40).asInt64(), std::int64_t{1} << 40);
}

// Both integer widths compare and hash alike, NaN equals itself, and 0.0 equals -0.0 with the same
// hash. An int never equals a double, typed lists of different element types differ, and maps
// compare entry by entry in order.
TEST(Value, EqualityTreatsBothIntegerKindsAsOneAndNaNAsItself) {
    EXPECT_EQ(Value(5), Value(std::int64_t{5}));
    EXPECT_EQ(Value(5).hash(), Value(std::int64_t{5}).hash());
    EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
    EXPECT_EQ(Value(0.0), Value(-0.0));
    EXPECT_EQ(Value(0.0).hash(), Value(-0.0).hash());
    EXPECT_NE(Value(5), Value(5.0));
    EXPECT_NE(Value(Value::Int32List{1}), Value(Value::Int64List{1}));
    EXPECT_NE(Value::map({{"a", 1}, {"b", 2}}), Value::map({{"b", 2}, {"a", 1}}));
}

TEST(ValueMap, KeepsInsertionOrderAndFindsAnyKindOfKey) {
    // 20 entries: beyond the size at which the map switches to its hash index.
    for (const int count : {3, 20}) {
        ValueMap map;
        for (int i = 0; i < count; ++i) map.set(Value::list({"key", i}), i);
        // The int64 key matches the existing int32 entry ["key", 1], so its value is replaced at
        // index 1 rather than appended.
        map.set(Value::list({"key", std::int64_t{1}}), "replaced");
        map.set(std::nan(""), "nan");
        // NaN equals itself as a key, so this replaces the previous entry instead of adding one.
        map.set(std::nan(""), "nan again");

        // count list keys plus one NaN key; neither the replacement nor the second NaN added an
        // entry.
        ASSERT_EQ(map.size(), static_cast<std::size_t>(count) + 1);
        EXPECT_EQ(map.entryAt(1).second, Value("replaced")); // replaced where it stood
        EXPECT_EQ(map.entryAt(static_cast<std::size_t>(count)).second, Value("nan again"));
        ASSERT_NE(map.find(Value::list({"key", 2})), nullptr);
        EXPECT_EQ(*map.find(Value::list({"key", 2})), Value(2));
        EXPECT_FALSE(map.contains(Value::list({"key", count})));

        // erase reports true only when a key was removed, so the second call returns false.
        EXPECT_TRUE(map.erase(Value::list({"key", 0})));
        EXPECT_FALSE(map.erase(Value::list({"key", 0})));
        // Later entries shift down after an erase, so former index 1 is now first.
        EXPECT_EQ(map.entryAt(0).second, Value("replaced"));
        EXPECT_EQ(map.get(Value::list({"key", 2})), Value(2));
        EXPECT_EQ(map.get(std::nan("")), Value("nan again"));

        // The copy compares equal and still finds keys by lookup.
        const ValueMap copy = map;
        EXPECT_EQ(copy, map);
        EXPECT_EQ(copy.get(Value::list({"key", count - 1})), Value(count - 1));
    }
}

} // namespace
