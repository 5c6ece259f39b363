// The messages between the application and the tunnel extension over any bytes: requests
// decoded the way the extension reads them and the application's readers of replies. A record
// that decodes must encode and decode to itself; the reply readers must agree with each other.

#include "fuzz_support.hpp"
#include "model/extension_messages.hpp"
#include "model/strict_json.hpp"
#include "support/text.hpp"

using namespace tirko;
using namespace tirko::UnifiedIPC;
using fuzz::require;

namespace {

template <class T>
void strictRoundTrip(std::string_view text) {
    if (auto record = json::decode<T>(text)) require(json::decode<T>(json::encode(*record)) == record);
}

void readReply(const Reply& reply) {
    auto text = replyText(reply);
    require(text.has_value() == (reply && text::isValidUTF8(std::string_view(
                                              reinterpret_cast<const char*>(reply->data()), reply->size()))));
    if (auto refusal = addUpstreamRefusal(reply)) require(text && *text == "err:" + *refusal);
    require(commandApplied(reply) == (text == "ok"));
    require(!lastErrorMessage(reply).empty());
    require(!mfaChallenge(reply).prompt.empty());
    appliedRoutesReport(reply);
    ssoLoginRequest(reply);
    statusReply(reply);
    if (auto stats = statsReply(reply)) {
        for (const auto& [id, counters] : stats->stats) {
            auto traffic = trafficCounters(reply, id);
            require(traffic.has_value() == (counters.size() == 2));
            if (traffic) require(traffic->bytesSent == counters[0] && traffic->bytesReceived == counters[1]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    strictRoundTrip<AddUpstream>(text);
    strictRoundTrip<ByProfile>(text);
    strictRoundTrip<SubmitMFA>(text);
    strictRoundTrip<SubmitSSO>(text);
    strictRoundTrip<SetRouting>(text);
    strictRoundTrip<SetDomainRoutes>(text);
    strictRoundTrip<StatsRequest>(text);
    strictRoundTrip<StatusRequest>(text);
    strictRoundTrip<StatsReply>(text);
    strictRoundTrip<StatusReply>(text);
    if (auto word = stateWordFromRawValue(text)) require(rawValue(*word) == text);

    readReply(Bytes(data, data + size));
    readReply(std::nullopt);
    return 0;
}
