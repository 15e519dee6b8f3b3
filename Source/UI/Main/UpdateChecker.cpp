#include "UI/Main/UpdateChecker.h"

#include "Foundation/BoundedInput.h"
#include "Foundation/TextNumbers.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ko
{
namespace
{
std::mutex feedOverrideLock;
juce::String feedOverride;

// The checks still running and their open connections, so that quitting can cut them
// short and wait for them. A stream is listed only while it exists: it leaves the list
// (under the lock) before it is destroyed, so cancelling never touches a dead one.
struct PendingChecks
{
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
    bool stopping = false;
    std::vector<juce::WebInputStream*> streams;
};

PendingChecks& pendingChecks()
{
    static PendingChecks checks;
    return checks;
}

class ListedStream
{
public:
    explicit ListedStream (juce::WebInputStream& s) : stream (s)
    {
        auto& checks = pendingChecks();
        const std::lock_guard<std::mutex> guard (checks.lock);
        listed = ! checks.stopping;
        if (listed)
            checks.streams.push_back (&stream);
    }

    ~ListedStream()
    {
        auto& checks = pendingChecks();
        const std::lock_guard<std::mutex> guard (checks.lock);
        checks.streams.erase (std::remove (checks.streams.begin(), checks.streams.end(), &stream),
                              checks.streams.end());
    }

    ListedStream (const ListedStream&) = delete;
    ListedStream& operator= (const ListedStream&) = delete;

    /** False once quitting has begun: the connection must not be opened. */
    bool mayConnect() const { return listed; }

private:
    juce::WebInputStream& stream;
    bool listed = false;
};

juce::String feedAddress()
{
    const std::lock_guard<std::mutex> lock (feedOverrideLock);
    return feedOverride.isNotEmpty() ? feedOverride : UpdateChecker::makerSiteUrl() + UpdateChecker::feedPath;
}

juce::String makerHost() { return juce::String (UpdateChecker::makerSite).fromFirstOccurrenceOf ("://", false, false); }

std::array<int, 4> readVersion (const juce::String& text)
{
    std::array<int, 4> parts {};
    const auto trimmed = text.trim();
    if (trimmed.isEmpty() || trimmed.length() > UpdateChecker::maxVersionLength)
        return parts;

    int start = 0;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const int dot = trimmed.indexOfChar (start, '.');
        parts[i] = leadingInteger (trimmed.substring (start, dot < 0 ? trimmed.length() : dot));
        if (dot < 0)
            break;
        start = dot + 1;
    }
    return parts;
}

// Characters allowed after the host. Everything else (blanks, quotes, back quotes, "$",
// ";", "|", "<", ">", "(", ")", "\", "{", "}", "!", "*", control and non-ASCII
// characters) refuses the address: a download link needs none of them.
bool isAllowedTailCharacter (juce::juce_wchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || juce::String ("-._~/%?#=&+,:").containsChar (c);
}

bool isTailAcceptable (const juce::String& tail)
{
    for (int i = 0; i < tail.length(); ++i)
    {
        const auto c = tail[i];
        if (! isAllowedTailCharacter (c))
            return false;
        if (c == '%'
            && ! (i + 2 < tail.length() && juce::CharacterFunctions::getHexDigitValue (tail[i + 1]) >= 0
                  && juce::CharacterFunctions::getHexDigitValue (tail[i + 2]) >= 0))
            return false;
    }
    return true;
}

bool isRedirect (int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The body, or nothing when it is larger than the cap or the deadline passes first.
std::optional<juce::String> readCappedBody (juce::InputStream& stream, juce::uint32 deadline)
{
    juce::MemoryBlock body;
    char chunk[4096];
    for (;;)
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return std::nullopt;
        const int got = stream.read (chunk, (int) sizeof (chunk));
        if (got <= 0)
            break;
        if (body.getSize() + (size_t) got > (size_t) UpdateChecker::maxBodyBytes)
            return std::nullopt;
        body.append (chunk, (size_t) got);
    }

    const auto* bytes = static_cast<const char*> (body.getData());
    if (! juce::CharPointer_UTF8::isValidString (bytes, (int) body.getSize()))
        return std::nullopt;
    return juce::String::fromUTF8 (bytes, (int) body.getSize());
}

std::optional<juce::String> download (juce::String address)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) UpdateChecker::readDeadlineMs;

    // Redirects are followed here, not by libcurl, so that each hop can be refused
    // unless it stays on https.
    for (int hop = 0; hop <= UpdateChecker::maxRedirects; ++hop)
    {
        // Opened by hand rather than through URL::createInputStream so that quitting can
        // reach the connection and cancel it.
        juce::WebInputStream stream (juce::URL (address), false);
        stream.withConnectionTimeout (UpdateChecker::connectTimeoutMs).withNumRedirectsToFollow (0);

        const ListedStream listed (stream);
        if (! listed.mayConnect() || ! stream.connect (nullptr) || stream.isError())
            return std::nullopt;

        const int status = stream.getStatusCode();
        if (! isRedirect (status))
            return readCappedBody (stream, deadline);

        const auto location = stream.getResponseHeaders()["Location"].trim();
        if (! location.startsWithIgnoreCase ("https://") || location.length() > UpdateChecker::maxUrlLength)
            return std::nullopt;
        address = location;
    }
    return std::nullopt;
}
} // namespace

juce::String UpdateChecker::makerSiteUrl() { return makerSite; }
juce::String UpdateChecker::productPageUrl() { return makerSiteUrl() + productPagePath; }

void UpdateChecker::setFeedUrlForTesting (const juce::String& address)
{
    const std::lock_guard<std::mutex> lock (feedOverrideLock);
    feedOverride = address;
}

bool UpdateChecker::isNewer (const juce::String& candidate, const juce::String& current)
{
    const auto a = readVersion (candidate);
    const auto b = readVersion (current);
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return a[i] > b[i];
    return false;
}

juce::String UpdateChecker::checkedMakerUrl (const juce::String& address)
{
    const auto text = address.trim();
    if (text.length() > maxUrlLength || ! text.startsWithIgnoreCase ("https://"))
        return {};

    const auto rest = text.substring (8);
    const int authorityEnd = rest.indexOfAnyOf ("/?#");
    const auto authority = authorityEnd < 0 ? rest : rest.substring (0, authorityEnd);
    auto tail = authorityEnd < 0 ? juce::String() : rest.substring (authorityEnd);

    if (authority.containsChar ('@'))
        return {};

    auto host = authority;
    if (authority.containsChar (':'))
    {
        if (authority.fromLastOccurrenceOf (":", false, false) != "443")
            return {};
        host = authority.upToLastOccurrenceOf (":", false, false);
    }

    if (! host.equalsIgnoreCase (makerHost()) || ! isTailAcceptable (tail))
        return {};

    if (! tail.startsWithChar ('/'))
        tail = "/" + tail;
    return "https://" + makerHost().toLowerCase() + tail;
}

UpdateInfo UpdateChecker::fetch (const juce::String& currentVersion)
{
    const auto body = download (feedAddress());
    if (! body)
        return {};

    juce::String error;
    const auto feed = BoundedInput::parseJson (*body, error);
    if (! feed.isObject())
        return {};

    const auto version = feed.getProperty ("version", {}).toString().trim();
    if (version.isEmpty() || ! isNewer (version, currentVersion))
        return {};

    // A link that is not plainly on the maker's site is replaced, not followed.
    auto url = checkedMakerUrl (feed.getProperty ("url", {}).toString().trim());
    if (url.isEmpty())
        url = productPageUrl();

    UpdateInfo info;
    info.available = true;
    info.latestVersion = version.substring (0, maxVersionLength);
    info.downloadUrl = url;
    return info;
}

void UpdateChecker::checkAsync (juce::String currentVersion, std::function<void (UpdateInfo)> onResult)
{
    {
        auto& checks = pendingChecks();
        const std::lock_guard<std::mutex> guard (checks.lock);
        ++checks.running;
    }

    // Shared with the thread: when it cannot be started, the answer still comes, once.
    auto deliver = std::make_shared<std::function<void (UpdateInfo)>> (std::move (onResult));
    const auto answer = [deliver] (UpdateInfo info)
    {
        if (*deliver)
            if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->hasStopMessageBeenSent())
                juce::MessageManager::callAsync ([info = std::move (info), deliver] { (*deliver) (info); });
    };
    const auto countOut = []
    {
        // Last: once counted out, a check's thread touches nothing that exit tears down.
        auto& checks = pendingChecks();
        const std::lock_guard<std::mutex> guard (checks.lock);
        --checks.running;
        checks.ended.notify_all();
    };

    const bool launched = juce::Thread::launch ([currentVersion = std::move (currentVersion), answer, countOut] {
        answer (fetch (currentVersion));
        countOut();
    });

    if (! launched)
    {
        juce::Logger::writeToLog ("[Update] no thread for the update check - skipped");
        answer ({});
        countOut();
    }
}

bool UpdateChecker::stopPendingChecks (int timeoutMs)
{
    auto& checks = pendingChecks();
    std::unique_lock<std::mutex> guard (checks.lock);
    checks.stopping = true;
    for (auto* stream : checks.streams)
        stream->cancel();

    const bool allEnded
        = checks.ended.wait_for (guard, std::chrono::milliseconds (timeoutMs), [&checks] { return checks.running == 0; });

    // The checks that were running have ended or been given up on; a later one may run.
    checks.stopping = false;
    return allEnded;
}
} // namespace ko
