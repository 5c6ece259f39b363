/*
 * Checks an AnyConnectError's kind, the text a user reads, and whether the failure counts as
 * retriable or fatal. It also checks the further-step sentence built from the field names a
 * gateway sends, and the wording given to a shared GatewayError. Each test is a table of cases
 * walked by one loop, so a new case is one more row. The first test also throws each error and
 * reads it back through describe, the way callers that show an error get their text.
 */
#include "anyconnect/anyconnect_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tirko {
namespace {

// Each row ties a factory call to the kind, exact text and failure class it must give. An empty
// auth-failed reason still keeps the "Auth failed: " prefix with its trailing space.
// noSessionToken switches from the bare sentence to the further-step sentence once it is given
// field names.
TEST(AnyConnectError, DescriptionsAndCases) {
    struct Case {
        AnyConnectError error;
        AnyConnectError::Kind kind;
        std::string description;
        EngineFailure failure;
    };
    const Case cases[] = {
        {AnyConnectError::protocolError("init status " + std::to_string(404)), AnyConnectError::Kind::protocolError,
         "Protocol error: init status 404", EngineFailure::fatal},
        {AnyConnectError::authFailed(""), AnyConnectError::Kind::authFailed, "Auth failed: ", EngineFailure::fatal},
        {AnyConnectError::tunnelConnectFailed("Connection cancelled"), AnyConnectError::Kind::tunnelConnectFailed,
         "Tunnel connect failed: Connection cancelled", EngineFailure::retriable},
        {AnyConnectError::noSessionToken(), AnyConnectError::Kind::noSessionToken,
         "Server did not return a session token", EngineFailure::fatal},
        {AnyConnectError::noSessionToken({"answer", "pin"}), AnyConnectError::Kind::noSessionToken,
         "The gateway asked for a further sign-in step (answer, pin) that tirko does not answer.",
         EngineFailure::fatal},
    };
    // Every case is checked three ways: by its own accessors, by failureOf's classification, and
    // by describe after the error has been thrown and caught as a plain std::exception. The last
    // check must give the same text as description, or callers that only hold the base type would
    // show something else.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(failureOf(c.error), c.failure);
        try {
            throw c.error;
        } catch (const std::exception& e) {
            EXPECT_EQ(describe(e), c.description);  // what callers that show an error print
        }
    }
}

// The further step's fields are the gateway's words inside tirko's sentence: a few of them are
// named, each on one short line of its own, so that neither a reply of 100,000 inputs nor a name
// holding line breaks and a sentence makes the text the card shows.
TEST(AnyConnectError, AFurtherStepNamesAFewFieldsShortAndPlain) {
    // Only the list of names differs between the rows, so the sentence around it is built once
    // here.
    const auto sentence = [](const std::string& named) {
        return "The gateway asked for a further sign-in step (" + named + ") that tirko does not answer.";
    };
    std::vector<std::string> many;
    // Starting the numbers at 100,000 gives every name the same length. The first three are named,
    // and the remaining 100,000 - 3 = 99,997 are only counted.
    for (int i = 0; i < 100'000; ++i) many.push_back("field" + std::to_string(100'000 + i));
    // Forty characters is the longest name kept whole. The next row's 41 characters are cut back
    // to 40 and an ellipsis is appended.
    const std::string forty(40, 'x');
    // In the two-byte row, 39 x's and two é's make 41 characters, so one é survives and the cut
    // never splits its bytes. In the line-break row the controls are dropped before the
    // 40-character limit is applied. A name that is only controls, or only direction marks, is
    // skipped entirely. When nothing is left to name, the parenthesis disappears from the
    // sentence.
    const struct {
        const char* name;
        std::vector<std::string> fields;
        std::string description;
    } cases[] = {
        {"three, all named", {"answer", "pin", "token"}, sentence("answer, pin, token")},
        {"four: three and the count", {"answer", "pin", "token", "zip"}, sentence("answer, pin, token and 1 more")},
        {"100,000", many, sentence("field100000, field100001, field100002 and 99997 more")},
        {"40 characters whole", {forty}, sentence(forty)},
        {"41 cut to 40", {forty + "y"}, sentence(forty + "\u2026")},
        {"cut after a character of two bytes, not inside it", {std::string(39, 'x') + "\u00e9\u00e9"},
         sentence(std::string(39, 'x') + "\u00e9\u2026")},
        {"line breaks and a sentence in a name",
         {"pin\r\n\r\nYour account is locked. Call 555-0100 now"},
         sentence("pinYour account is locked. Call 555-0100\u2026")},
        {"tabs, escapes, C1 controls and separators dropped", {"a\tb\x1b[31mc\u0085d\u2028e\u2029f\x7fg"},
         sentence("ab[31mcdefg")},
        {"direction overrides dropped", {"\u202enip\u202c\u2066x\u2069\u200f"}, sentence("nipx")},
        {"bytes that are no UTF-8 shown as such", {"p\xffin"}, sentence("p\ufffdin")},
        {"a name of controls only is not one to show", {"\r\n", "pin"}, sentence("pin")},
        {"nothing left to name", {"\n", "\u202e"},
         "The gateway asked for a further sign-in step that tirko does not answer."},
    };
    for (const auto& c : cases) {
        // The case name goes into any failure message, since every row runs through the same
        // lines.
        SCOPED_TRACE(c.name);
        const AnyConnectError error = AnyConnectError::noSessionToken(c.fields);
        EXPECT_EQ(error.description(), c.description);
        EXPECT_EQ(error.kind(), AnyConnectError::Kind::noSessionToken);
    }
}

// The shared gateway pieces fail in neutral words; the sign-in and the tunnel show them as theirs.
TEST(AnyConnectError, GatewayFailuresInThisFamilysWords) {
    struct Case {
        GatewayError error;
        std::string description;
    };
    const Case cases[] = {
        {GatewayError::connectFailed("Connection refused"), "Tunnel connect failed: Connection refused"},
        {GatewayError::connectFailed("Connection cancelled"), "Tunnel connect failed: Connection cancelled"},
        {GatewayError::protocolError("HTTP body too large"), "Protocol error: HTTP body too large"},
    };
    // from keeps the reason text. A connect failure becomes the tunnel-connect wording, and a
    // protocol error keeps its own prefix.
    for (const auto& c : cases) EXPECT_EQ(AnyConnectError::from(c.error).description(), c.description);
}

}  // namespace
}  // namespace tirko
