#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace ko
{
/** The outcome of one update check. */
struct UpdateInfo
{
    bool available = false;     // the feed names a version newer than the running one
    juce::String latestVersion; // the feed's version, trimmed; empty unless available
    juce::String downloadUrl;   // a checked address on the maker's site; empty unless available
};

/** Asks the maker's update feed, away from the message thread, whether a newer version
    exists. Nothing is downloaded or installed; a failed check is silent.

    Everything read from the network is treated as hostile: the body is capped before it
    is parsed, the whole fetch has a deadline, redirects are followed by hand and only to
    https, the version is read by a bounded parser, and the download address is accepted
    only as an https address on the maker's own host, rebuilt from its checked parts. */
class UpdateChecker
{
public:
    /** The maker's web site: fixed at build time, never read from settings. */
    static constexpr const char* makerSite = "https://www.corradine.com";
    static constexpr const char* feedPath = "/descargas/latest.json";
    static constexpr const char* productPagePath = "/ko-audio-processes/";

    static constexpr int connectTimeoutMs = 4000;
    static constexpr int readDeadlineMs = 10000;
    static constexpr int maxBodyBytes = 64 * 1024;
    static constexpr int maxRedirects = 5;
    static constexpr int maxUrlLength = 512;
    static constexpr int maxVersionLength = 64;

    /** Starts one check on a detached thread of its own and returns at once. onResult is
        called exactly once on the message thread (unless the message manager is gone by
        then), also when the feed cannot be reached or read. */
    static void checkAsync (juce::String currentVersion, std::function<void (UpdateInfo)> onResult);

    /** Cancels the connections of every check still running and waits up to timeoutMs for
        their threads to end; a check that reaches its connection meanwhile fails at once.
        The owner of a check calls it before the application quits: exit unloads the
        network library under any thread still inside it. True when no check is left
        running. */
    static bool stopPendingChecks (int timeoutMs);

    /** The fetch itself, on the calling thread: what checkAsync delivers. */
    static UpdateInfo fetch (const juce::String& currentVersion);

    /** Compares up to four dot-separated integers (missing parts 0); true only when the
        candidate is greater. A text longer than maxVersionLength reads as 0.0.0.0. */
    static bool isNewer (const juce::String& candidate, const juce::String& current);

    /** The address rebuilt from its parts when it is https on the maker's host (letters
        compared without regard to case), without user info, on the default port, within
        maxUrlLength and free of characters a URL has no business holding (blanks, quotes,
        shell metacharacters); otherwise empty. */
    static juce::String checkedMakerUrl (const juce::String& address);

    static juce::String makerSiteUrl();
    static juce::String productPageUrl();

    /** Test seam: fetch the feed from this address instead of the maker's (empty restores
        the maker's). Only the feed moves: download addresses are still checked against
        the maker's host. */
    static void setFeedUrlForTesting (const juce::String& address);
};
} // namespace ko
