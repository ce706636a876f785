// Number arrays posted beside a call's JSON text go back to their places as the same numbers
// the JSON text of them would have given; an entry that does not fit is refused.
#include "shell/bridge_binary.h"

#include "support/encoding.h"
#include "support/json_read.h"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace {

// Parses the JSON text into a payload and fails the test if the text does not parse.
shell::Payload args(std::string_view text) {
    boost::system::error_code ec;
    shell::Payload p;
    p.data = tovrana::json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
    return p;
}

// The vector's raw memory in host byte order, base64-encoded, the form the layout's type names.
template <typename T>
std::string encoded(const std::vector<T>& v) {
    return tovrana::base64_encode(
        std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
}

}  // namespace

// Includes the largest finite float, the smallest subnormal and a float with no exact decimal
// form, so widening to double must match the text path exactly, e.g. 0.1f turns into
// 0.100000001490116..., not 0.1.
TEST(BridgeBinary, FloatsReadAsTheirJsonTextWould) {
    const std::vector<float> samples = {0.1f, -1.0f, 3.4028235e38f, 1e-45f, 0.0f, -0.333333343f};
    auto payload = args(R"({"audioPcmF32":null,"expectedText":"cat"})");
    const std::string parts[] = {encoded(samples)};
    // false means success here. The i-th layout entry puts the i-th part at its path "p" as
    // numbers of type "t", replacing the null there.
    EXPECT_FALSE(
        shell::place_number_arrays(payload, R"([{"p":["audioPcmF32"],"t":"f32"}])", parts));
    // What the page sent before: the JSON text of each float as the double it widens to.
    std::string text = R"({"audioPcmF32":[)";
    for (std::size_t i = 0; i < samples.size(); ++i)
        text += (i ? "," : "") + boost::json::serialize(boost::json::value(double(samples[i])));
    text += R"(],"expectedText":"cat"})";
    // Compares parsed values, so differences in number spelling do not matter.
    EXPECT_EQ(*payload.json(), *args(text).json());
}

// Three parts go to an array slot, a second slot and a slot nested in an object, at the edges of
// i32 and u16.
TEST(BridgeBinary, IntegersGoToNestedPlaces) {
    const std::vector<std::int32_t> first = {0, 50, -7, 2147483647};
    const std::vector<std::int32_t> second = {178};
    const std::vector<std::uint16_t> small = {65535, 0};
    auto payload = args(R"({"tokensBatch":[null,null],"extra":{"u":[1,null]},"voice":"af"})");
    const std::string parts[] = {encoded(first), encoded(second), encoded(small)};
    EXPECT_FALSE(shell::place_number_arrays(payload,
                                            R"([{"p":["tokensBatch",0],"t":"i32"},)"
                                            R"({"p":["tokensBatch",1],"t":"i32"},)"
                                            R"({"p":["extra","u",1],"t":"u16"}])",
                                            parts));
    EXPECT_EQ(
        *payload.json(),
        *args(
             R"({"tokensBatch":[[0,50,-7,2147483647],[178]],"extra":{"u":[1,[65535,0]]},"voice":"af"})")
             .json());
    // Integer types become integer JSON values, not doubles.
    EXPECT_TRUE(payload.json()->at("tokensBatch").at(0).at(1).is_int64());
}

// Each case must be refused: a layout that is not JSON or is empty while a part is given, a
// missing key, a target that is not null, an index out of range, negative or not a number, a path
// that is not an array, an unknown or missing type, and parts that do not form f32 arrays; "abc"
// is 3 bytes, not a whole 4-byte float.
TEST(BridgeBinary, RefusesEntriesThatDoNotFit) {
    const std::string one = encoded(std::vector<float>{1.0f});
    const struct {
        const char* arguments;
        const char* layout;
        std::string part;
    } cases[] = {
        {R"({"a":null})", "not json", one},
        {R"({"a":null})", "[]", one},
        {R"({"a":null})", R"([{"p":["b"],"t":"f32"}])", one},
        {R"({"a":1})", R"([{"p":["a"],"t":"f32"}])", one},
        {R"({"a":[null]})", R"([{"p":["a",1],"t":"f32"}])", one},
        {R"({"a":[null]})", R"([{"p":["a",-1],"t":"f32"}])", one},
        {R"({"a":[null]})", R"([{"p":["a",true],"t":"f32"}])", one},
        {R"({"a":null})", R"([{"p":"a","t":"f32"}])", one},
        {R"({"a":null})", R"([{"p":["a"],"t":"f16"}])", one},
        {R"({"a":null})", R"([{"p":["a"]}])", one},
        {R"({"a":null})", R"([{"p":["a"],"t":"f32"}])", "AAB"},
        {R"({"a":null})", R"([{"p":["a"],"t":"f32"}])", tovrana::base64_encode("abc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.arguments) + " " + c.layout + " " + c.part);
        auto payload = args(c.arguments);
        // A one-element span over the case's part.
        EXPECT_TRUE(shell::place_number_arrays(payload, c.layout, {&c.part, 1}));
    }
    // Arguments the reader refused stay refused by their command.
    shell::Payload unreadable;
    unreadable.data = shell::UnreadablePayload{"bad"};
    EXPECT_FALSE(shell::place_number_arrays(unreadable, R"([{"p":["a"],"t":"f32"}])", {&one, 1}));
    EXPECT_TRUE(unreadable.unreadable());
}
