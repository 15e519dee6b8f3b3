/*
 * Turns button taps or typed text into a tempo and hands it to the rack. Taps go through tap() and
 * typed text through parseTypedTempo(); both paths end in applyRackTempo(), which stores the tempo
 * in the play head and then updates the synced parameters. The TAP button and the entry dialog
 * read that stored value back, so the play head holds the one shared tempo.
 */
#include "UI/Main/TapTempo.h"

#include "Rack/RackEngine.h"
#include "UI/Main/AlertFit.h"
#include "UI/Main/AlertKeys.h"

#include <algorithm>
#include <cmath>

namespace ko
{
TapTempo::TapTempo (Clock clockToUse)
    : clock (std::move (clockToUse))
{
    // An empty clock falls back to the system counter, so tap() can call it unchecked.
    if (! clock)
        clock = [] { return juce::Time::getMillisecondCounter(); };

    // One spare slot, because tap() appends the new time before it drops the oldest.
    tapTimesMs.reserve (maxTaps + 1);
}

std::optional<float> TapTempo::tap()
{
    const auto now = clock();

    // Unsigned difference: still right when the counter wraps between two taps.
    if (! tapTimesMs.empty() && (juce::uint32) (now - tapTimesMs.back()) > restartGapMs)
        tapTimesMs.clear();

    tapTimesMs.push_back (now);

    while (tapTimesMs.size() > maxTaps)
        tapTimesMs.erase (tapTimesMs.begin());

    if (tapTimesMs.size() < 2)
        return std::nullopt;

    std::vector<juce::uint32> intervals;
    intervals.reserve (tapTimesMs.size() - 1);

    for (size_t i = 0; i + 1 < tapTimesMs.size(); ++i)
        intervals.push_back ((juce::uint32) (tapTimesMs[i + 1] - tapTimesMs[i]));

    // Taps at 0, 500, 1000, 1700 and 2200 ms give 500, 500, 700, 500; sorted, index 2 is 500,
    // hence 120 BPM. With just two intervals the longer one is taken.
    std::sort (intervals.begin(), intervals.end());
    const auto interval = intervals[intervals.size() / 2];

    // Guards the division below; the taps stay stored, so a later tap can still give a tempo.
    if (interval < 1)
        return std::nullopt;

    // The longest interval kept, 3000 ms, gives exactly 20 BPM, while 60 ms would give 1000 and is
    // held at 999.
    return juce::jlimit (minBpm, maxBpm, 60000.0f / (float) interval);
}

// Reading stops at the first character that is neither a digit nor the first point: "120.5 bpm"
// gives 120.5, while "-120" stops at once and gives nothing.
std::optional<float> TapTempo::parseTypedTempo (const juce::String& text)
{
    const auto trimmed = text.trim();
    juce::String number;
    bool sawPoint = false;

    for (const auto c : trimmed)
    {
        if (c == '.' && ! sawPoint)
            sawPoint = true;
        else if (! juce::CharacterFunctions::isDigit (c))
            break;

        number << c;

        // A tempo never needs more; a longer run of digits is no tempo anyway.
        if (number.length() > 32)
            return std::nullopt;
    }

    const auto value = number.containsAnyOf ("0123456789") ? (float) number.getDoubleValue() : 0.0f;

    // Out-of-range text is refused here, whereas tap() clamps.
    if (value < minBpm || value > maxBpm)
        return std::nullopt;

    return value;
}

int TapTempo::displayedBpm (float bpm) noexcept
{
    // nearbyint rounds with the current mode: to nearest, ties to even.
    return (int) std::nearbyint ((double) bpm);
}

void applyRackTempo (RackEngine& rack, float bpm)
{
    JUCE_ASSERT_MESSAGE_THREAD
    rack.tempoPlayHead.bpm.store (bpm, std::memory_order_release);
    rack.applyAllTempoSync ((double) bpm);
}

std::optional<float> tapAndApply (TapTempo& taps, RackEngine& rack)
{
    const auto bpm = taps.tap();

    if (bpm.has_value())
        applyRackTempo (rack, *bpm);

    return bpm;
}

juce::String tapButtonText (float bpm)
{
    return "TAP\n" + juce::String (TapTempo::displayedBpm (bpm)) + " BPM";
}

void refreshTapButton (juce::Button& button, const RackEngine& rack)
{
    const auto text = tapButtonText (rack.tempoPlayHead.bpm.load (std::memory_order_acquire));

    if (button.getButtonText() != text)
    {
        button.setButtonText (text);
        button.repaint();
    }
}

std::unique_ptr<juce::AlertWindow> makeTempoEntryDialog (float currentBpm)
{
    auto dialog = std::make_unique<juce::AlertWindow> (juce::translate ("Set tempo"),
                                                       juce::translate ("Enter tempo in BPM (20-999):"),
                                                       juce::MessageBoxIconType::NoIcon, nullptr);

    dialog->addTextEditor ("bpm", juce::String (TapTempo::displayedBpm (currentBpm)), {});

    if (auto* editor = dialog->getTextEditor ("bpm"))
    {
        // The editor takes ownership of the filter through the second argument.
        editor->setInputFilter (
            new juce::TextEditor::LengthAndCharacterRestriction (TapTempo::maxTypedLength, TapTempo::typedCharacters),
            true);
        editor->setSelectAllWhenFocused (true);
        editor->setJustification (juce::Justification::centred);
    }

    dialog->addButton (juce::translate ("OK"), 1, juce::KeyPress (juce::KeyPress::returnKey));
    dialog->addButton (juce::translate ("Cancel"), 0, juce::KeyPress (juce::KeyPress::escapeKey));
    AlertKeys::focusFieldsFirst (*dialog);
    AlertFit::keepWhole (*dialog);
    return dialog;
}

bool applyTempoEntryResult (int result, const juce::AlertWindow& dialog, RackEngine& rack)
{
    if (result != 1)
        return false;

    const auto bpm = TapTempo::parseTypedTempo (dialog.getTextEditorContents ("bpm"));

    if (! bpm.has_value())
        return false;

    applyRackTempo (rack, *bpm);
    return true;
}

void showTempoEntryDialog (RackEngine& rack, std::function<bool()> stillWanted, std::function<void()> afterApplied)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* dialog = makeTempoEntryDialog (rack.tempoPlayHead.bpm.load (std::memory_order_acquire)).release();

    // The final false keeps JUCE from deleting the dialog on dismissal, since the callback's
    // unique_ptr does that after the text is read.
    dialog->enterModalState (
        true,
        juce::ModalCallbackFunction::create (
            [dialog, &rack, stillWanted = std::move (stillWanted), afterApplied = std::move (afterApplied)] (int result)
            {
                // The rack belongs to the owner: it is touched only while the owner says it is alive.
                const std::unique_ptr<juce::AlertWindow> owned (dialog);

                // The order matters: stillWanted is asked before the rack is touched, and
                // afterApplied runs only once a tempo was taken. An empty stillWanted counts as
                // yes.
                if ((! stillWanted || stillWanted()) && applyTempoEntryResult (result, *owned, rack) && afterApplied)
                    afterApplied();
            }),
        false);
}
} // namespace ko
