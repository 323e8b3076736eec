/*
 * Checks the JSON reader through tables of input text and expected outcome. Accepted documents are
 * parsed, rendered back to a compact string and compared whole, while rejected ones must give a
 * null tree and an exact message. Further tests cover the nesting limit, member lookup and the
 * conversion of a node to an integer, whose fatal errors are caught as text. Each tree is freed by
 * the test that parsed it.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "recomp/json.h"
#include "recomp/util.h"
#include "tests/testutil.h"

// Renders a tree compactly so a table can state the expected shape.
static std::string show(const JsonValue *v) {
    char num[64];
    switch (v->kind) {
    case JSON_NULL: return "null";
    case JSON_BOOL: return v->boolean ? "true" : "false";
    // %g drops trailing zeros and keeps six significant digits, so -3e2 shows as -300 and 2.5
    // stays 2.5.
    case JSON_NUMBER: snprintf(num, sizeof num, "%g", v->number); return num;
    case JSON_STRING: return "\"" + std::string(v->str) + "\"";
    // Arrays and objects share this branch. Keys are written without quotes and strings without
    // escapes, so the expected text is not itself JSON.
    default: {
        std::string s = v->kind == JSON_ARRAY ? "[" : "{";
        for (uint64_t i = 0; i < v->count; i++) {
            if (i) s += ",";
            if (v->kind == JSON_OBJECT) s += std::string(v->keys[i]) + ":";
            s += show(v->items[i]);
        }
        return s + (v->kind == JSON_ARRAY ? "]" : "}");
    }
    }
}

TEST(Json, Documents) {
    struct Case { const char *text, *want; } cases[] = {
        {"{}", "{}"},
        {" [ ] ", "[]"},
        {"{\"a\": [1, 2.5, -3e2], \"b\": {\"c\": null}}", "{a:[1,2.5,-300],b:{c:null}}"},
        {"truex", "true"},
        {"[false,true,null]", "[false,true,null]"},
        {"\"a\\\"b\\\\c\\/d\\n\"", "\"a\"b\\c/d\n\""},
        {"\"\\u0041\\u00e9\\u20ac\"", "\"A\xC3\xA9\xE2\x82\xAC\""},
        {"{\"k\":1,\"k\":2}", "{k:1,k:2}"},
        {"0x10", "16"},
        {"[1] trailing junk", "[1]"},
    };
    for (auto &c : cases) {
        char msg[128] = "";
        JsonValue *v = json_parse(c.text, msg, sizeof msg);
        ASSERT_NE(v, nullptr) << c.text << ": " << msg;
        EXPECT_EQ(show(v), c.want) << c.text;
        json_free(v);
    }
}

TEST(Json, Errors) {
    // The quoted part is the input from the point of failure: in "[1 2]" the parser stops at the
    // 2, hence '2]'. An escape cut off by the end of the text counts as an unterminated string,
    // not as a bad escape.
    struct Case { const char *text, *want; } cases[] = {
        {"[1,]", "unexpected character near ']'"},
        {"{\"a\":1,}", "expected a key near '}'"},
        {"{\"a\" 1}", "expected ':' near '}'"},
        {"[1 2]", "expected ',' or a closing bracket near '2]'"},
        {"\"abc", "unterminated string near ''"},
        {"\"ab\\", "unterminated string near ''"},
        {"\"\\u12", "unterminated string near ''"},
        {"\"\\u12zz\"", "bad \\u escape near 'zz\"'"},
        {"", "unexpected character near ''"},
        {"[1, @, 3]", "unexpected character near '@, 3]'"},
        {"{\"k\": [\"averyveryverylongtextbeyondtwenty\" x]}",
         "expected ',' or a closing bracket near 'x]}'"},
    };
    for (auto &c : cases) {
        char msg[128] = "";
        EXPECT_EQ(json_parse(c.text, msg, sizeof msg), nullptr) << c.text;
        EXPECT_STREQ(msg, c.want) << c.text;
    }
    // Eight bytes hold seven characters and the terminator, so a long message is cut, not overrun.
    char small[8];
    EXPECT_EQ(json_parse("[1 2]", small, sizeof small), nullptr);
    EXPECT_STREQ(small, "expecte");
}

TEST(Json, NestingDepthIsLimited) {
    std::string ok = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    char msg[128];
    JsonValue *v = json_parse(ok.c_str(), msg, sizeof msg);
    EXPECT_NE(v, nullptr);
    json_free(v);
    // No bracket is closed here, yet the depth error is expected: the limit must stop the descent
    // before the end of the text is reached.
    std::string deep(100000, '[');
    EXPECT_EQ(json_parse(deep.c_str(), msg, sizeof msg), nullptr);
    EXPECT_STREQ(msg, "nesting too deep near '[[[[[[[[[[[[[[[[[[[['");
}

TEST(Json, GetFindsTheFirstMember) {
    // Errors can be left unreported by passing a null buffer of size 0.
    JsonValue *v = json_parse("{\"a\":1,\"a\":2,\"b\":[3]}", nullptr, 0);
    EXPECT_EQ(json_get(v, "a")->number, 1);
    EXPECT_EQ(json_get(v, "c"), nullptr);
    EXPECT_EQ(json_get(json_get(v, "b"), "x"), nullptr);  // not an object
    EXPECT_EQ(json_get(nullptr, "a"), nullptr);
    json_free(v);
}

// catch_rc_fatal takes a plain function, so the node and the result travel through these globals.
static JsonValue *g_node;
static int64_t g_result;
static void call_json_int(void *) { g_result = json_int(g_node); }

TEST(Json, IntegerReader) {
    // Strings follow C prefixes: "0x1F" is 31 and "-010" is octal, -8. Fractions are cut toward
    // zero, so -3.9 gives -3.
    struct Case { const char *doc; int64_t want; const char *fatal; } cases[] = {
        {"\"0x1F\"", 31, ""},
        {"\"-010\"", -8, ""},
        {"3.9", 3, ""},
        {"-3.9", -3, ""},
        {"\"12ab\"", 0, "config: '12ab' is not a number"},
        {"\"\"", 0, "config: '' is not a number"},
        {"[1]", 0, "config: expected a number"},
        {"1e300", 0, "config: number 1e+300 is out of range"},
        {"\"99999999999999999999\"", 0, "config: '99999999999999999999' is out of range"},
    };
    for (auto &c : cases) {
        g_node = json_parse(c.doc, nullptr, 0);
        ASSERT_NE(g_node, nullptr);
        EXPECT_EQ(catch_rc_fatal(call_json_int, nullptr), c.fatal) << c.doc;
        // After a fatal error g_result still holds an earlier case's value, so it is compared only
        // on success.
        if (!*c.fatal) {
            EXPECT_EQ(g_result, c.want) << c.doc;
        }
        json_free(g_node);
    }
    // A null node, as json_get returns for an absent key, has its own message, distinct from a
    // wrong kind.
    g_node = nullptr;
    EXPECT_EQ(catch_rc_fatal(call_json_int, nullptr), "config: missing number");
}
