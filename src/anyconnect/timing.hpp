#pragma once

#include <chrono>

namespace tirko {

// Time constants of the AnyConnect engine, in seconds. The defaults are the production values;
// only tests shrink them. Engines take a copy at construction.
struct AnyConnectTiming {
    using Seconds = std::chrono::duration<double>;

    // How long the sign-in waits for its TLS connection to become ready.
    Seconds authConnectLimit{20.0};
    // How long the tunnel's DISCONNECT frame may take to send before the connection is cut.
    Seconds disconnectSendLimit{1.0};
    // Interval of the tunnel's dead-peer-detection requests over TLS when the gateway announces
    // neither a dead-peer nor a keepalive interval for it.
    Seconds dpdInterval{20.0};
    // The dead-peer and keepalive intervals a gateway announces are taken within these bounds.
    Seconds shortestAnnouncedInterval{5.0};
    Seconds longestAnnouncedInterval{300.0};
    // While a gateway is unreachable (no route, name not resolved), how often the TLS channel
    // tries again; the platform we stand in for retried when the network path changed.
    Seconds connectRetryInterval{1.0};

    // DTLS handshake: how long the first flight waits for the gateway's answer before the handshake
    // tries again; each later wait is twice as long as the one before (four in all).
    Seconds dtlsReplyWindow{1.0};
    // After a DTLS start failed, the pause before the next try; it doubles after each failure up
    // to the longest.
    Seconds dtlsRetryPause{5.0};
    Seconds dtlsLongestRetryPause{60.0};
    // Shortest interval between the DTLS channel's dead-peer probes.
    Seconds dtlsMinProbeInterval{5.0};
    // While packets go out on a DTLS channel the gateway has not answered for this long, it is asked
    // again, at most this often: a path that stops carrying the flow shows within seconds.
    Seconds dtlsBusyProbeInterval{1.0};
    // A request left unanswered this long sends packets over TLS until an answer comes, instead of
    // into a flow the path may have cut.
    Seconds dtlsUnansweredLimit{2.0};
    // After this many channels in a row died young (a path that cuts flows a while after their
    // handshake), the next ones carry packets only once they have lived as long as a working one.
    int dtlsYoungDeathsBeforeTrial = 2;
};

}  // namespace tirko
