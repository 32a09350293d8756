/*
 * Checks which HTTP requests are turned away for coming from a foreign page, and which settings
 * widen that choice. The first test passes request heads to RefuseForeign with one listed origin
 * and one listed hostname; the second runs ParseConfig over the keys that supply such lists. A
 * request that may be served gives no refusal, which the tables write as status 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/http/ForeignRequests.h"
#include "gateway/site/Config.h"

namespace gateway {
namespace {

// The head's values are, in order, the method, Host, Origin, Content-Type and whether there is a
// body.
struct ForeignCase {
    const char* what = "";
    RequestHead head;
    int status = 0;  // 0: served
};

// Each kind of refusal has its own status: 421 for a Host that is neither an address, localhost
// nor a listed name, 403 for an Origin that is neither the Host's own nor listed, and 415 for a
// body of a type other than JSON. The port is part of an origin, so 9999 against 8080 is foreign.
TEST(ForeignRequests, OnlyTheGatewaysOwnPagesAndNamesAreServed) {
    const SiteNames names{{"https://cams.example.com"}, {"cams.example.com"}};
    const ForeignCase cases[] = {
        {"a script: no Host, no Origin", {"POST", "", "", "", true}, 0},
        {"the page's own GET", {"GET", "127.0.0.1:8080", "", "", false}, 0},
        {"localhost", {"GET", "LocalHost:8080", "", "", false}, 0},
        {"an IPv6 address", {"GET", "[::1]:8080", "", "", false}, 0},
        {"a listed name", {"GET", "cams.example.com", "", "", false}, 0},
        {"a foreign name (DNS rebinding)", {"GET", "evil.example:8080", "", "", false}, 421},
        {"a listed name's lookalike", {"GET", "cams.example.com.evil", "", "", false}, 421},
        {"the page's own POST",
         {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", "application/json", true},
         0},
        {"a JSON type with parameters",
         {"PUT", "127.0.0.1:8080", "", "Application/JSON; charset=utf-8", true},
         0},
        {"a foreign page's POST",
         {"POST", "127.0.0.1:8080", "http://evil.example", "text/plain", true},
         403},
        {"a foreign page's GET", {"GET", "127.0.0.1:8080", "http://evil.example", "", false}, 403},
        {"another port on the same address",
         {"POST", "127.0.0.1:8080", "http://127.0.0.1:9999", "application/json", true},
         403},
        {"a sandboxed page", {"POST", "127.0.0.1:8080", "null", "application/json", true}, 403},
        {"a listed origin behind a proxy",
         {"POST", "127.0.0.1:8080", "https://cams.example.com", "application/json", true},
         0},
        {"a form's body",
         {"POST", "127.0.0.1:8080", "", "application/x-www-form-urlencoded", true},
         415},
        {"a text body", {"DELETE", "127.0.0.1:8080", "", "text/plain", true}, 415},
        {"a body with no type", {"POST", "127.0.0.1:8080", "", "", true}, 0},
        {"no body, any type", {"POST", "127.0.0.1:8080", "", "text/plain", false}, 0},
    };
    for (const ForeignCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto refused = RefuseForeign(names, c.head);
        EXPECT_EQ(refused ? refused->status : 0, c.status);
        if (refused) {
            EXPECT_NE(refused->body.find("\"error\""), std::string::npos);
        }
    }
}

// An origin needs its scheme and takes no trailing slash, a hostname takes no port, and both keys
// must be arrays of strings.
TEST(ForeignRequests, TheConfigurationChecksOriginsAndHostnames) {
    const struct {
        const char* keys;
        bool good;
    } cases[] = {
        {"origins = [\"https://cams.example.com\", \"http://10.0.0.5:8080\"]\n"
         "hostnames = [\"cams.example.com\"]",
         true},
        {"origins = [\"cams.example.com\"]", false},
        {"origins = [\"https://cams.example.com/\"]", false},
        {"origins = \"https://cams.example.com\"", false},
        {"hostnames = [\"cams.example.com:443\"]", false},
        {"hostnames = [\"\"]", false},
        {"hostnames = [1]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Config config;
        std::vector<ConfigError> errors;
        // A configuration without a line is an error in itself, so a simulated one is added; the
        // outcome then depends on the keys under test.
        const std::string text =
            std::string("[server]\n") + c.keys + "\n[[line]]\nname = \"roof\"\nsimulated = true\n";
        EXPECT_EQ(ParseConfig(text, "site.toml", config, errors), c.good);
        if (c.good) {
            // The one good case lists two origins and one hostname.
            EXPECT_EQ(config.server.origins.size(), 2u);
            EXPECT_EQ(config.server.hostnames.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace gateway
