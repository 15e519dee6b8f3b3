#pragma once

#include "Tuning/ResourceRegistry.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace ko
{
class AudioEngine;

/** Every configuration fact that can make two bench measurements incomparable, written as
    flat "cfg." text keys: the resource registry (preference against live value of each
    parameter), the machine and its topology, the audio device, scheduling and core
    reservation, the worker pool's knobs, the rack's switches and the open session with
    hashes of its file and of its plugin set.

    A value that cannot be read is never left out: its key holds the empty text and
    "<key>.unavailable_reason" holds one reason code, so a reader can tell "unknown, and
    why" from "empty". A measurement takes one capture when its window opens and one when
    it closes; computeDrift says what changed in between. */
class ConfigSnapshot
{
public:
    /** One capture. A value type; a default capture holds nothing. */
    struct Capture
    {
        /** Every "cfg." key with its value text, in plain string order. */
        std::map<juce::String, juce::String> values;
        ResourceRegistry::Snapshot snapshot;
        /** The registry gave at least one reading. */
        bool registryAvailable = false;
        /** Why the registry is not available; empty when it is. Not written to run files. */
        juce::String registryError;
        /** The snapshot's text form when readings exist. Not written to run files. */
        juce::String registryText;
        std::uint32_t registryFingerprint = 0;
        std::int32_t registryParamCount = 0;
        std::int32_t registryDivergentCount = 0;
    };

    /** What changed between a window's start and end captures. */
    struct Drift
    {
        bool drifted = false;
        /** The "cfg." keys whose values differ, sorted ignoring case. */
        juce::StringArray changedKeys;
        /** The kinds of change ("rate_changed", "registry_changed", ...), each once, sorted
            ignoring case. */
        juce::StringArray changedClasses;
    };

    /** The facts read from the running engine, apart from the registry. Kept apart from the
        engine so the key table can be built, and checked, from any state. */
    struct EngineState
    {
        bool deviceOpen = false;
        std::int64_t xrunCount = 0;       // a negative driver count is read as 0
        std::uintptr_t deviceAddress = 0; // identity of the open device object
        bool deviceLost = false;
        juce::String driverName; // name of the device manager's current device type

        bool hybridTopology = false;
        int l3Groups = 0;

        std::uint64_t forcedHostMask = 0;
        juce::String forcedMaskEnv;    // raw value of KO_FORCE_HOST_CORE_MASK; empty when unset
        juce::String reserveUiCoreEnv; // raw value of KO_RESERVE_UI_CORE; empty when unset
        bool planApplicable = false;
        std::uint64_t planMask = 0;
        juce::String planReason;

        int audioCore = -1;
        int uiCore = -1;

        /** One entry per rack channel in rack order: the name each of its eight slots
            reports, empty for an empty slot. */
        std::vector<std::array<juce::String, 8>> slotNames;

        bool clickDetect = false;
        bool diagnosticsActive = false;
        bool lptEnabled = false;
        bool tamerActive = false;
        int tamerCount = 0;
        bool liveMode = false;
        int asyncLoadsPending = 0;

        bool poolPresent = false;
        int poolThreads = 0;
        int poolSpin = 0;
        int poolJoinSpin = 0;
        bool poolSticky = false;
        bool poolWakeSelective = false;
        int poolFirstWorkerCap = 0; // the first worker's cap; 0 when the pool has no worker
        bool poolTelemetry = false;

        bool sessionDirty = false;
        juce::String sessionName;
        juce::String sessionPath; // full path of the session file; empty when unsaved
    };

    /** Resets `capture` and fills it from the running engine and a fresh registry read.
        `atWindowStart` is true for the capture taken when a window opens; only
        "cfg.async_loads_pending_at_start" depends on it. Message thread; takes no lock. */
    static void capture (const AudioEngine& engine, Capture& capture, bool atWindowStart);

    /** The engine half of capture. Message thread. */
    static EngineState readEngine (const AudioEngine& engine);

    /** Resets `capture` and writes every key from a registry snapshot and an engine state.
        Reads the session file (stat and hash) when the state names one. */
    static void fill (const ResourceRegistry::Snapshot& snapshot, const EngineState& state, Capture& capture,
                      bool atWindowStart);

    /** Compares the two captures of one window: the keys both hold (a few that move on
        their own are left out) and, when both read the registry, its rows and fingerprint. */
    static Drift computeDrift (const Capture& start, const Capture& end);

    /** The text on one line: backslash, line feed, carriage return and tab escaped with a
        backslash ("\\\\", "\\n", "\\r", "\\t"). */
    static juce::String flatten (const juce::String& text);

    /** Whether a "cfg.priority.effective" value stands for a raised priority class: the
        high class (0x00000080) or the realtime class (0x00000100), in the written forms
        "0x...", short hexadecimal or decimal. The realtime class counts as high because the
        preference side ("cfg.priority.pref") already folds "realtime" into "high". */
    static bool priorityIsHigh (const juce::String& effective);

    /** Whether the priority preference and the running class disagree. False when either
        value is unknown (empty), since nothing can be compared then. */
    static bool priorityMismatch (const juce::String& pref, const juce::String& effective);

    /** The eight reason codes an unknown value may carry. */
    static const juce::StringArray& reasonCodes();

    static constexpr const char* noReadingsError = "ResourceRegistry::readSnapshot returned no readings";
};
} // namespace ko
