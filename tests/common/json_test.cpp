/*
 * Checks the JSON layer. Parsing refuses a repeated key at any depth, invalid UTF-8 and trailing
 * content, while it allows trailing white space. Compact output sorts keys and writes NaN and
 * infinity as null. Member lookups throw Error for absent or mistyped fields, and a null value
 * reads as an empty optional.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/json.h"

namespace quillmere {
namespace {

// Gives the message of the Error that parse_json throws, or an empty string when the text reads.
std::string error_of(std::string_view text) {
    try {
        parse_json(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(Json, ReadingRefusesDuplicatesAtEveryDepthAndBadBytes) {
    struct Case {
        const char* text;
        const char* error;  // start of the expected message; empty: reads
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2}})", ""},
        {R"([{"a":1},{"a":2}])", ""},
        {R"({"a":1,"a":1})", "duplicate field `a`"},
        {R"({"x":[{"k":1,"k":2}]})", "duplicate field `k`"},
        {"{\"a\":\"\xC3\"}", "stream did not contain valid UTF-8"},
        {R"({"a":1} {})", "parse error"},
        {R"({"a":1}  )", ""},
        {"", "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto error = error_of(c.text);
        if (*c.error == 0) {
            EXPECT_EQ(error, "");
        } else {
            // Only the start of the message is compared; the whole message is printed on failure.
            EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << error;
        }
    }
}

TEST(Json, CompactSortedAndNonFiniteAsNull) {
    Json value{{"b", 1}, {"a", {{"z", NAN}, {"y", INFINITY}}}, {"c", "\xFF"}};
    // Keys come out sorted rather than in insertion order, and the lone 0xFF byte becomes U+FFFD,
    // written as EF BF BD.
    EXPECT_EQ(to_compact(value), "{\"a\":{\"y\":null,\"z\":null},\"b\":1,\"c\":\"\xEF\xBF\xBD\"}");
}

TEST(Json, Members) {
    Json object = Json::parse(R"({"path":"x","n":null,"num":3})");
    EXPECT_EQ(required_member<std::string>(object, "path"), "x");
    EXPECT_FALSE(optional_member<std::string>(object, "n"));
    EXPECT_THROW(required_member<std::string>(object, "missing"), Error);
    try {
        required_member<std::string>(object, "missing");
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "missing field `missing`");
    }
    EXPECT_THROW(required_member<std::string>(object, "num"), Error);
}

}  // namespace
}  // namespace quillmere
