// A request body read as it is parsed (the flat path of moves and speeds)
// says exactly what the same body read as a parsed document says, and a
// WebSocket command's envelope comes out of it either way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "gateway/http/ApiBody.h"
#include "gateway/tests/support/BodyReading.h"

namespace {

using gateway::Body;
using gateway::testing::AsDocument;
using gateway::testing::Reading;
using nlohmann::json;

// Each text is read straight from the string, then again as AsDocument's copy of it, where the
// added nested object forces the other way of reading. Both must give the same line of text, so
// the error wording and the order of checks have to agree as well as the values.
TEST(ApiBody, ReadAsParsedItSaysWhatTheParsedDocumentSays) {
    struct Case {
        const char* text;
        const char* reading;
    };
    // When several fields are unknown, the one reported is the first by name, not by place: "iris"
    // before the earlier "zoom", and "a" although it comes last of thirteen. Whole numbers may be
    // written as 78.0, -0 or 2e2; in the row with 2e2 the complaint is about timeout_ms, which
    // shows that 200 passed for pan_speed. A repeated field takes its last value.
    const Case cases[] = {
        {R"({"direction": "left", "timeout_ms": 60000})",
         "direction=left pan=- timeout=60000 on=- name=-"},
        {R"({"pan_speed": 78.0, "on": true, "name": "gate \u00e9"})",
         "direction=- pan=78 timeout=- on=true name=gate \xC3\xA9"},
        {R"({"direction": "up", "direction": "down"})",
         "direction=down pan=- timeout=- on=- name=-"},
        {R"({"zoom": 1, "iris": 2})", "error: unknown field \"iris\""},
        {R"({"pan_speed": 256})", "error: \"pan_speed\" must be a whole number from 0 to 255"},
        {R"({"pan_speed": 1.5})", "error: \"pan_speed\" must be a whole number from 0 to 255"},
        {R"({"pan_speed": -1})", "error: \"pan_speed\" must be a whole number from 0 to 255"},
        {R"({"pan_speed": 18446744073709551615})",
         "error: \"pan_speed\" must be a whole number from 0 to 255"},
        {R"({"pan_speed": 1e400})", "error: the body is not valid JSON"},
        {R"({"pan_speed": "7"})", "error: \"pan_speed\" must be a whole number from 0 to 255"},
        {R"({"direction": "upward-left"})", "error: \"direction\" is longer than 8 bytes"},
        {R"({"direction": 3})", "error: \"direction\" must be a string"},
        {R"({"on": null})", "error: \"on\" must be true or false"},
        {R"({"name": {"first": "a"}})", "error: \"name\" must be a string"},
        {R"({"name": ["a"]})", "error: \"name\" must be a string"},
        {R"({"m": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8, "i": 9, "j": 0,
            "k": 1, "l": 2, "a": 3})",
         "error: unknown field \"a\""},
        {R"({})", "direction=- pan=- timeout=- on=- name=-"},
        {R"([1, 2])", "error: the body must be a JSON object"},
        {R"("left")", "error: the body must be a JSON object"},
        {R"({"direction": "left"} x)", "error: the body is not valid JSON"},
        {R"({"direction": "left")", "error: the body is not valid JSON"},
        {"", "error: the body is not valid JSON"},
        {"{\t\"pan_speed\" :\n-0 ,\r\"on\":false}", "direction=- pan=0 timeout=- on=false name=-"},
        {R"({"pan_speed": 01})", "error: the body is not valid JSON"},
        {R"({"pan_speed": -5})", "error: \"pan_speed\" must be a whole number from 0 to 255"},
        {R"({"pan_speed": 2e2, "timeout_ms": 999999999999999999})",
         "error: \"timeout_ms\" must be a whole number from 1 to 60000"},
        {R"({"pan_speed": 2E1, "timeout_ms": 1000000000000000000000})",
         "error: \"timeout_ms\" must be a whole number from 1 to 60000"},
        {R"({"pan_speed": 2e1, "timeout_ms": 0000})", "error: the body is not valid JSON"},
        {R"({"direction": "le\u0066t", "name": "a\"b"})",
         "direction=left pan=- timeout=- on=- name=a\"b"},
        {"{\"name\": \"a\x7f\"}", "direction=- pan=- timeout=- on=- name=a\x7f"},
        {"{\"name\": \"a\x01\"}", "error: the body is not valid JSON"},
        {"{\"name\": \"\xff\"}", "error: the body is not valid JSON"},
        {R"({"on": tru})", "error: the body is not valid JSON"},
        {R"({"on": true,})", "error: the body is not valid JSON"},
        {R"({"on": true}})", "error: the body is not valid JSON"},
        {R"({"": 1})", "error: unknown field \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Body asParsed(std::string(c.text), true);
        EXPECT_EQ(Reading(asParsed), c.reading);
        const std::string document = AsDocument(c.text);
        // AsDocument gives an empty string for text that is not a JSON object, since there is
        // nothing to add a field to; such cases end after the first reading.
        if (document.empty()) continue;
        Body asDocument(document, true);
        EXPECT_EQ(Reading(asDocument), c.reading);
    }
}

// The repeated "steps" must come out as 6 in the whole document, as a JSON parser keeping the last
// value would have it, and Integer must still find it after value() has been called.
TEST(ApiBody, AFlatBodyGivesItsWholeDocumentWhenAsked) {
    Body body(std::string(R"({"steps": 5, "name": "x", "steps": 6})"), true);
    body.Only({"steps", "name"});
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value(), json({{"steps", 6}, {"name", "x"}}));
    EXPECT_EQ(body.Integer("steps", 0, 10, true), 6);
}

// The second text carries a nested object so that the same steps also run over a parsed document.
// "nested" may stay behind in it, because Reading lists that name among those it accepts.
TEST(ApiBody, AnEnvelopeIsTakenOutAndWhatIsLeftReadsAsABody) {
    for (const std::string text : {R"({"type": "move", "id": 7, "direction": "up", "zz": 1})",
                                   R"({"nested": {}, "type": "move", "id": 7, "direction": "up",
                                       "zz": 1})"}) {
        SCOPED_TRACE(text);
        Body command(text, true);
        EXPECT_EQ(command.Take("id"), json(7));
        EXPECT_EQ(command.Take("type"), json("move"));
        // Take removes what it returns, so a second call for the same name finds nothing.
        EXPECT_EQ(command.Take("type"), std::nullopt);
        EXPECT_EQ(command.FirstField(), "direction");
        gateway::HttpRequest request;
        // The request holds just the address of command, which therefore has to live as long as
        // bodies are made from this request.
        request.fields = &command;
        Body body(request, true);
        EXPECT_EQ(Reading(body), "error: unknown field \"zz\"");
        // Reading the body left "zz" in the command, and taking it out here changes what the next
        // Body made from the same request sees: the unknown field is gone and the move reads
        // without error.
        EXPECT_EQ(command.Take("zz"), json(1));
        Body rest(request, true);
        EXPECT_EQ(Reading(rest), "direction=up pan=- timeout=- on=- name=-");
    }
    Body stop(std::string(R"({"type": "stop"})"), true);
    stop.Take("type");
    EXPECT_EQ(stop.FirstField(), std::nullopt);
}

// The second argument says whether a body is required. With false an empty text counts as {},
// while the same text with true is reported as invalid JSON in the table of the first test.
TEST(ApiBody, AnEmptyOptionalBodyIsAnEmptyObject) {
    Body body(std::string(), false);
    EXPECT_TRUE(body.ok());
    EXPECT_FALSE(body.Has("name"));
    EXPECT_EQ(body.value(), json::object());
}

}  // namespace
