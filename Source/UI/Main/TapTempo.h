#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>
#include <vector>

namespace ko
{
class RackEngine;

/** The tap-tempo logic behind the toolbar's TAP button and the "tapTempo" MIDI action.

    Keeps the last few tap times and turns them into a tempo: the interval taken is the
    upper middle of the sorted intervals, so one late or early tap among several does not
    move the tempo. A pause longer than the restart gap begins a new sequence, which also
    keeps every interval short enough for the tempo floor. The clock is injectable so the
    arithmetic can be checked without waiting. Message thread. */
class TapTempo
{
public:
    /** A 32-bit millisecond counter that wraps (juce::Time::getMillisecondCounter). */
    using Clock = std::function<juce::uint32()>;

    static constexpr size_t maxTaps = 5;
    static constexpr juce::uint32 restartGapMs = 3000;
    static constexpr float minBpm = 20.0f;
    static constexpr float maxBpm = 999.0f;
    /** The typed-tempo editor takes at most this many characters from typedCharacters. */
    static constexpr int maxTypedLength = 7;
    static constexpr const char* typedCharacters = "0123456789.";

    explicit TapTempo (Clock clockToUse = {});

    /** Records a tap now. Returns the clamped tempo when the taps so far give one, else
        nothing (first tap of a sequence, or two taps within the same millisecond). */
    std::optional<float> tap();

    /** The kept tap times, oldest first. */
    const std::vector<juce::uint32>& getTapTimes() const noexcept { return tapTimesMs; }

    /** The typed text's leading decimal number (after trimming) when it lies within the
        tempo range; anything else, including text with no number, gives nothing. */
    static std::optional<float> parseTypedTempo (const juce::String& text);

    /** The tempo as the button and the dialog show it: the nearest whole number, a half
        going to the even neighbour. */
    static int displayedBpm (float bpm) noexcept;

private:
    Clock clock;
    std::vector<juce::uint32> tapTimesMs;
};

/** Stores the tempo in the rack's play head (one release store, read by the audio thread)
    and sets every tempo-synced slot's parameter for it. Message thread. */
void applyRackTempo (RackEngine& rack, float bpm);

/** One tap on the TAP button: when it yields a tempo, the rack takes it. Returns it. */
std::optional<float> tapAndApply (TapTempo& taps, RackEngine& rack);

/** "TAP" over the tempo: "TAP\n120 BPM". */
juce::String tapButtonText (float bpm);

/** Sets the button's text from the rack tempo, touching (and repainting) the button only
    when the text changed: the main timer and every tap call this. */
void refreshTapButton (juce::Button& button, const RackEngine& rack);

/** The typed-tempo dialog, not yet shown: "Set tempo" with an editor named "bpm" holding
    the tempo as a whole number, filtered to what a tempo can be typed with, and the
    buttons OK (1, Return) and Cancel (0, Escape). */
std::unique_ptr<juce::AlertWindow> makeTempoEntryDialog (float currentBpm);

/** What the dialog's result does: on OK with a tempo in range, the rack takes it and
    true is returned; any other result or text changes nothing. */
bool applyTempoEntryResult (int result, const juce::AlertWindow& dialog, RackEngine& rack);

/** Shows the typed-tempo dialog modally (asynchronous). When it is answered, the result
    is applied only while `stillWanted` says so (the owner may be gone by then);
    `afterApplied` runs when a tempo was taken. The dialog deletes itself either way. */
void showTempoEntryDialog (RackEngine& rack, std::function<bool()> stillWanted, std::function<void()> afterApplied);
} // namespace ko
