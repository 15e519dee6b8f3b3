#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <vector>

/** The parameters that decide how much of the machine the host gets (user preferences,
    mechanisms of the running host, values the audio driver picks, facts of the hardware),
    and snapshots that put what each preference says next to what the running system shows.

    A measurement keeps one snapshot at its start and one at its end, so a reader can tell
    both what was configured and what was really in force, and whether it changed. */
namespace ko::ResourceRegistry
{
/** When a change of the preference takes effect. */
enum class ApplyLevel : std::int32_t
{
    hot = 0,
    restartHost = 1,
    restartWindows = 2,
};

/** Whether there is a user preference to compare with the live value. */
enum class Access : std::int32_t
{
    readWrite = 0,
    readOnly = 1,
};

/** Whether anything acts on the preference. */
enum class Vitality : std::int32_t
{
    active = 0,
    inert = 1,
};

/** "hot", "restart-host" or "restart-windows". */
juce::String applyLevelText (ApplyLevel level);

/** One parameter. Fixed for the life of the process. */
struct Descriptor
{
    juce::String id;           // snake_case; the table is sorted by it
    juce::String label;        // English name
    juce::String settingsKey;  // key in the user settings; empty when there is no preference
    juce::String source;       // "settings", "settings+HKLM", "runtime", "driver" or "hardware"
    juce::String defaultValue; // value when nothing is stored; "true"/"false" mark a boolean
    ApplyLevel applyLevel = ApplyLevel::hot;
    Access access = Access::readOnly;
    Vitality vitality = Vitality::active;
    bool windowsSpecific = false;
    /** The mechanism exists in this host as built for Linux. A Windows-specific row that
        is not implemented here is reported "not on this platform". */
    bool linuxImplemented = false;
    juce::String howApplied; // Spanish note for the reader: where and when it is applied
    juce::String remarks;    // Spanish note for the reader: caveats; may be empty
};

/** The 34 rows, sorted by id (code point order). Built on the first call from any thread. */
const std::vector<Descriptor>& descriptors();

/** The row whose id equals `id` exactly, or null. */
const Descriptor* findDescriptor (const juce::String& id);

//==============================================================================
enum class LiveStatus : std::int32_t
{
    observed = 0,
    unavailable = 1,
    notApplicable = 2,
    requiresHostAlive = 3,
};

enum class Availability : std::int32_t
{
    available = 0,
    notOnThisPlatform = 1,
    notApplicableHere = 2,
};

/** One parameter of one snapshot. */
struct Reading
{
    juce::String id;
    bool prefPresent = false;
    juce::String pref; // normalised preference text; empty when not present
    LiveStatus liveStatus = LiveStatus::notApplicable;
    juce::String live;
    juce::String liveDetail;
    Availability availability = Availability::available;
    bool divergent = false;
    juce::String divergence; // empty when not divergent
};

struct Snapshot
{
    std::int32_t schemaVersion = 1;
    juce::String host;     // the application version
    juce::String platform; // "linux"
    juce::String machine;  // computer name
    juce::String cpu;      // processor model; empty when unknown
    std::int32_t logicalCores = 0;
    juce::String capturedAtUtc;
    bool hostProcessAlive = false;
    std::vector<Reading> readings; // sorted by id
};

/** The preference in force for a reading: its own when present, else its descriptor's
    default, else empty. */
juce::String effectivePref (const Reading& reading);

/** The differences between two snapshots. */
struct Diff
{
    struct Change
    {
        juce::String readingId;
        juce::String field; // "pref", "live" or "divergence"
        juce::String before;
        juce::String after;
    };

    std::vector<Change> changes;
    juce::StringArray onlyInBefore;
    juce::StringArray onlyInAfter;
    juce::StringArray headerChanges;

    /** Adds "<field>: '<before>' -> '<after>'" when the two differ. */
    void recordHeader (const juce::String& field, const juce::String& before, const juce::String& after);

    /** Adds a change when the two differ (exact comparison). */
    void recordRow (const juce::String& readingId, const juce::String& field, const juce::String& before,
                    const juce::String& after);

    bool isEmpty() const noexcept
    {
        return changes.empty() && onlyInBefore.isEmpty() && onlyInAfter.isEmpty() && headerChanges.isEmpty();
    }
};

/** Reads every parameter: the preference from the user settings, the live value from this
    process and the machine (procfs, sysfs, the audio device manager). Never fails; a value
    it cannot know is reported as such. Message thread. */
Snapshot readSnapshot (juce::ApplicationProperties& settings, juce::AudioDeviceManager* deviceManager);

/** Compares host, platform, machine and cpu, then each reading of `before` with the first
    reading of `after` of the same id (effective preference, live value, divergent flag). */
Diff diff (const Snapshot& before, const Snapshot& after);
} // namespace ko::ResourceRegistry
