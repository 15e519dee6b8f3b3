/*
 * Stops a fixed set of the user's background applications with SIGSTOP and later continues them
 * with SIGCONT. The two halves share no memory of what was stopped: applying writes a pid list and
 * a matching identity list to the user settings, and restoring works from those two values alone,
 * so it also works in a later run. Restoring erases both values, which makes a repeated call do
 * nothing.
 */
#include "Tuning/LiveHardening.h"

#include "Platform/ProcessTable.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <unistd.h>

namespace ko
{

namespace
{
const char* const suspendedPidsKey = "harden.procs.suspendedPids";

// The pid list alone cannot tell whether a pid still names the process that
// was stopped: pids are reused. Each stopped process is therefore also
// recorded as "pid TAB start time TAB executable path", one per line, and
// only a process that still matches its record is continued.
const char* const suspendedIdentitiesKey = "harden.procs.suspendedIdentities";

// Compared for equality with a lower-cased file name, so an entry containing a capital letter
// would never match.
const char* const exactNames[] = {
    "dropbox",
    "onedrive",
    "google drive",
    "backup and sync",
    "slack",
    "discord",
    "telegram",
    "whatsapp",
    "skype",
    "microsoft teams",
    "spotify",
    "steam_osx",
    "steamwebhelper",
    "epicgameslauncher",
    "battle.net",
    "google chrome",
    "firefox",
    "plugin-container",
    "microsoft edge",
    "opera",
    "brave browser",
    "vivaldi",
    "adobeacrobat",
    "ccleaner",
    "googlesoftwareupdateagent",
};

// Matched at the start of the name, so "slack helper (gpu)" is caught by "slack helper", while
// plain "slack" needs its entry in exactNames.
const char* const namePrefixes[] = {
    "google chrome helper", "microsoft edge helper", "brave browser helper",   "slack helper",
    "discord helper",       "spotify helper",        "microsoft teams helper",
};

struct Identity
{
    std::uint64_t startTime = 0;
    juce::String executablePath;
};

// Turns the stored lines back into a map by pid. Malformed lines are dropped singly, and for a
// repeated pid the last line wins.
std::map<int, Identity> parseIdentities (const juce::String& text)
{
    std::map<int, Identity> identities;

    for (const auto& line : juce::StringArray::fromLines (text))
    {
        const auto firstTab = line.indexOfChar ('\t');
        const auto secondTab = line.indexOfChar (firstTab + 1, '\t');

        // A missing tab gives -1, and a tab at position 0 means an empty pid; both fail here.
        if (firstTab <= 0 || secondTab <= firstTab)
            continue;

        const int pid = line.substring (0, firstTab).getIntValue();
        const auto startText = line.substring (firstTab + 1, secondTab);

        if (pid < 2 || startText.isEmpty() || ! startText.containsOnly ("0123456789"))
            continue;

        // For "4242 TAB 987654 TAB /opt/a/b" this stores key 4242, start time 987654 and the rest
        // of the line as the path, further tabs included. The start time is 64-bit, hence strtoull
        // instead of getIntValue.
        identities[pid] = { std::strtoull (startText.toRawUTF8(), nullptr, 10), line.substring (secondTab + 1) };
    }

    return identities;
}

bool stillTheSameProcess (const platform::ProcessInfo& info, const Identity& identity)
{
    // The start time tells apart two processes that had the same pid. An unreadable current path
    // counts as a mismatch, so two empty paths never pass as equal.
    return info.uid == ::getuid() && info.startTime == identity.startTime && info.executablePath.isNotEmpty()
        && platform::withoutDeletedMarker (info.executablePath)
        == platform::withoutDeletedMarker (identity.executablePath);
}
} // namespace

LiveHardening& LiveHardening::get()
{
    static LiveHardening instance;
    return instance;
}

bool LiveHardening::isPausableName (const juce::String& lowerCaseName)
{
    for (const auto* name : exactNames)
        if (lowerCaseName == name)
            return true;

    for (const auto* prefix : namePrefixes)
        if (lowerCaseName.startsWith (prefix))
            return true;

    return false;
}

void LiveHardening::applyPauseProcesses()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* userSettings = settings != nullptr ? settings->getUserSettings() : nullptr;

    // Without a settings file nothing could be recorded for the restore, so nothing is stopped
    // either.
    if (userSettings == nullptr)
        return;

    const int ownPid = static_cast<int> (::getpid());
    const uid_t ownUid = ::getuid();

    juce::StringArray stoppedPids;
    juce::StringArray identities;

    for (const int pid : platform::listAllPids())
    {
        // To kill, pid 0 and negative values address process groups, and pid 1 is init. Stopping
        // the own pid would freeze the host.
        if (pid < 2 || pid == ownPid)
            continue;

        const auto info = platform::describe (pid);

        if (! info || info->uid != ownUid || info->executablePath.isEmpty())
            continue;

        // The name comes from the executable path: "/opt/Slack/slack" becomes "slack".
        const auto name = platform::withoutDeletedMarker (info->executablePath)
                              .fromLastOccurrenceOf ("/", false, false)
                              .toLowerCase();

        if (! isPausableName (name))
            continue;

        // Only a process that accepted the signal is recorded.
        if (::kill (pid, SIGSTOP) != 0)
            continue;

        stoppedPids.add (juce::String (pid));
        identities.add (juce::String (pid) + "\t" + juce::String (info->startTime) + "\t" + info->executablePath);
    }

    // Written even when nothing was stopped; the empty pid list then makes the restore return
    // early.
    userSettings->setValue (suspendedPidsKey, stoppedPids.joinIntoString (","));
    userSettings->setValue (suspendedIdentitiesKey, identities.joinIntoString ("\n"));
    userSettings->saveIfNeeded();

    juce::Logger::writeToLog ("[Harden] Suspended " + juce::String (stoppedPids.size()) + " background app(s)");
}

void LiveHardening::restorePauseProcesses()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* userSettings = settings != nullptr ? settings->getUserSettings() : nullptr;

    if (userSettings == nullptr)
        return;

    const auto pidList = userSettings->getValue (suspendedPidsKey, {});

    if (pidList.isEmpty())
        return;

    const auto identities = parseIdentities (userSettings->getValue (suspendedIdentitiesKey, {}));
    const int ownPid = static_cast<int> (::getpid());

    for (const auto& piece : juce::StringArray::fromTokens (pidList, ",", {}))
    {
        // Text that is not a number gives 0, which the next check rejects.
        const int pid = std::atoi (piece.toRawUTF8());

        if (pid < 2 || pid == ownPid)
            continue;

        const auto info = platform::describe (pid);

        if (! info || info->state == 'Z' || info->state == 'X')
            continue; // ended meanwhile

        const auto identity = identities.find (pid);

        // A pid without a usable identity line is treated like a mismatch and gets no signal.
        if (identity == identities.end() || ! stillTheSameProcess (*info, identity->second))
        {
            juce::Logger::writeToLog ("[Harden] Not resuming pid " + juce::String (pid)
                                      + ": could not verify it is the process that was suspended");
            continue;
        }

        ::kill (pid, SIGCONT);
    }

    userSettings->removeValue (suspendedPidsKey);
    userSettings->removeValue (suspendedIdentitiesKey);
    userSettings->saveIfNeeded();

    juce::Logger::writeToLog ("[Harden] Background apps resumed");
}

} // namespace ko
