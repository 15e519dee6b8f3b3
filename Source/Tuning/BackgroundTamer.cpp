/*
 * Lowers the priority of busy processes of the same user while running, and gives their old nice
 * values back afterwards. Each scan records what it changed in the tamed map and mirrors that map
 * into the user settings, so a later run can undo it if this one ends without restoring. A process
 * is identified by its id together with its start time, since ids are reused. Without settings the
 * taming still works, but leaves no record for a later run.
 */
#include "Tuning/BackgroundTamer.h"

#include "Platform/ProcessTable.h"
#include "Platform/ThreadPriority.h"

#include <algorithm>
#include <limits>
#include <unistd.h>

namespace ko
{

namespace
{
bool isSameProcess (int pid, std::uint64_t startTime, std::optional<platform::ProcessInfo>& info)
{
    // The start time exposes a reused id: if pid 4242 was recorded with start time 1000 and now
    // shows 9000, it is another process. A zombie counts as gone. The info is filled in even when
    // the answer is false.
    info = platform::describe (pid);
    return info.has_value() && info->uid == ::getuid() && info->startTime == startTime && info->state != 'Z';
}
} // namespace

BackgroundTamer::BackgroundTamer (juce::ApplicationProperties* settingsToUse) : settings (settingsToUse)
{
    // This must come before the first scan: a leftover process already sits at the background nice
    // value, so scanOnce would pass over it and its original value would be lost once the setting
    // is rewritten.
    restoreEarlierRunLeftovers();
}

BackgroundTamer::~BackgroundTamer()
{
    stopTimer();
    running = false;
    restoreAllNow();
}

void BackgroundTamer::setSettings (juce::ApplicationProperties* newSettings)
{
    if (newSettings == settings)
        return;

    settings = newSettings;
    // Runs before writeSetting because it ends by removing the key, which would erase this run's
    // own entries.
    restoreEarlierRunLeftovers();

    if (! tamed.empty())
        writeSetting();
}

void BackgroundTamer::setCandidateFilter (std::function<bool (int)> accepts)
{
    candidateFilter = std::move (accepts);
}

void BackgroundTamer::start (float cpuThresholdPercent, int rescanSeconds)
{
    threshold = cpuThresholdPercent;
    // Set before scanOnce, which returns at once when not running. The direct call is there
    // because the timer first fires only after a full interval.
    running = true;
    scanOnce();
    startTimer (juce::jmax (1, rescanSeconds * 1000));

    juce::Logger::writeToLog ("[D1] BackgroundTamer STARTED (threshold " + juce::String (threshold, 1) + "%, rescan "
                              + juce::String (rescanSeconds) + "s)");
}

void BackgroundTamer::stop()
{
    stopTimer();
    running = false;
    restoreAllNow();
    juce::Logger::writeToLog ("[D1] BackgroundTamer STOPPED (all restored)");
}

void BackgroundTamer::timerCallback()
{
    if (running)
        scanOnce();
}

void BackgroundTamer::scanOnce()
{
    if (! running)
        return;

    // The 12 busiest other processes (the 12 busiest the filter accepts, when
    // one is set).
    auto entries = monitor.sample (candidateFilter ? std::numeric_limits<int>::max() : maxCandidates, (unsigned) ::getpid());

    if (candidateFilter)
    {
        entries.erase (std::remove_if (entries.begin(), entries.end(), [this] (const ForeignProcessMonitor::Entry& e)
        {
            return ! candidateFilter (e.pid);
        }), entries.end());

        // Cut only after filtering, so that rejected processes do not use up places: if the filter
        // rejects the 12 busiest, the 13th still gets its chance.
        if (entries.size() > (size_t) maxCandidates)
            entries.resize ((size_t) maxCandidates);
    }

    int newlyTamed = 0;

    for (const auto& entry : entries)
    {
        // A process exactly at the threshold is tamed. One already in the map is skipped, which
        // keeps its first recorded nice value.
        if (entry.cpuPercent < threshold || entry.isProtected || tamed.count (entry.pid) != 0)
            continue;

        const auto info = platform::describe (entry.pid);
        if (! info || info->uid != ::getuid() || info->state == 'Z')
            continue;

        // A process already at the weakest nice value is not ours to restore.
        const auto originalNice = platform::getProcessNice (entry.pid);
        if (! originalNice || *originalNice >= platform::backgroundNiceValue)
            continue;

        // Only a change that took effect is recorded, so restoring never touches a process that
        // was left as it was.
        if (platform::setProcessNice (entry.pid, platform::backgroundNiceValue) != platform::NiceChange::changed)
            continue;

        tamed[entry.pid] = { *originalNice, info->startTime };
        juce::Logger::writeToLog ("[D1] tamed pid " + juce::String (entry.pid) + " (nice "
                                  + juce::String (platform::backgroundNiceValue) + ", was " + juce::String (*originalNice) + ")");
        ++newlyTamed;
    }

    // One write covers the whole scan, and a scan that tamed nothing leaves the settings file
    // alone.
    if (newlyTamed > 0)
        writeSetting();
}

void BackgroundTamer::restoreAllNow()
{
    for (const auto& [pid, process] : tamed)
        restoreOne (pid, process);

    tamed.clear();
    removeSetting();
}

//==============================================================================
bool BackgroundTamer::restoreOne (int pid, const TamedProcess& process)
{
    // Only the very process that was tamed: its id may belong to another one by now.
    std::optional<platform::ProcessInfo> info;
    if (! isSameProcess (pid, process.startTime, info))
        return false;

    // Threads the program itself re-niced since are left as they are.
    const auto result = platform::setProcessNice (pid, process.originalNice, platform::backgroundNiceValue);

    if (result == platform::NiceChange::notPermitted)
    {
        juce::Logger::writeToLog ("[Tamer] could not give pid " + juce::String (pid) + " its nice value "
                                  + juce::String (process.originalNice) + " back: raising a priority needs CAP_SYS_NICE or a "
                                  "matching RLIMIT_NICE; it stays at nice " + juce::String (platform::backgroundNiceValue));
        return false;
    }

    return result == platform::NiceChange::changed;
}

void BackgroundTamer::restoreEarlierRunLeftovers()
{
    auto* file = userSettings();
    if (file == nullptr)
        return;

    const auto text = file->getValue (settingsKey);
    if (text.isEmpty())
        return;

    // A pid in the map was tamed by this run and must stay tamed, so its stored entry is not acted
    // on.
    for (const auto& [pid, process] : parseEntries (text))
        if (tamed.count (pid) == 0)
            restoreOne (pid, process);

    // Removed only after the restores, so a run that ends halfway leaves the entries for the next
    // start to try again.
    file->removeValue (settingsKey);
    file->saveIfNeeded();
    juce::Logger::writeToLog ("[D1] restored tamed-process leftovers from previous run");
}

juce::PropertiesFile* BackgroundTamer::userSettings() const
{
    return settings != nullptr ? settings->getUserSettings() : nullptr;
}

void BackgroundTamer::writeSetting()
{
    if (auto* file = userSettings())
    {
        file->setValue (settingsKey, formatEntries (tamed));
        file->saveIfNeeded();
    }
}

void BackgroundTamer::removeSetting()
{
    if (auto* file = userSettings())
    {
        file->removeValue (settingsKey);
        file->saveIfNeeded();
    }
}

//==============================================================================
juce::String BackgroundTamer::formatEntries (const std::unordered_map<int, TamedProcess>& processes)
{
    juce::StringArray entries;

    // One entry reads pid:nice:start, so pid 4242 with original nice -5 and start time 987654
    // becomes "4242:-5:987654". parseEntries relies on this order.
    for (const auto& [pid, process] : processes)
        entries.add (juce::String (pid) + ":" + juce::String (process.originalNice) + ":"
                     + juce::String ((juce::uint64) process.startTime));

    return entries.joinIntoString (",");
}

std::unordered_map<int, BackgroundTamer::TamedProcess> BackgroundTamer::parseEntries (const juce::String& text)
{
    std::unordered_map<int, TamedProcess> processes;

    const auto isInteger = [] (const juce::String& s, bool allowMinus)
    {
        // A lone "-" leaves no digits and is rejected. Numbers longer than 19 digits are refused
        // because they may not fit the signed 64-bit value read below.
        const auto digits = allowMinus && s.startsWithChar ('-') ? s.substring (1) : s;
        return digits.isNotEmpty() && digits.length() <= 19 && digits.containsOnly ("0123456789");
    };

    for (const auto& entry : juce::StringArray::fromTokens (text, ",", ""))
    {
        const auto parts = juce::StringArray::fromTokens (entry.trim(), ":", "");

        // An entry without a start time (the older "pid:value" form) cannot be
        // checked against id reuse and is left alone.
        if (parts.size() != 3 || ! isInteger (parts[0], false) || ! isInteger (parts[1], true) || ! isInteger (parts[2], false))
            continue;

        const auto pid = parts[0].getLargeIntValue();
        const auto nice = parts[1].getLargeIntValue();
        const auto startTime = (std::uint64_t) parts[2].getLargeIntValue();

        // Settings text can be edited by hand, so ranges are checked before the narrowing casts:
        // "4242:25:987654" is dropped because nice values run from -20 to 19.
        if (pid <= 0 || pid > std::numeric_limits<int>::max() || nice < -20 || nice > 19 || startTime == 0)
            continue;

        // If a pid appears twice, the later entry wins.
        processes[(int) pid] = { (int) nice, startTime };
    }

    return processes;
}

} // namespace ko
