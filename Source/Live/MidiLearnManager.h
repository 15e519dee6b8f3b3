#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include "Live/MidiMapping.h"

#include <atomic>
#include <functional>

namespace ko
{
/** Binds MIDI controls to rack actions and fires those actions.

    The audio engine registers it as MIDI input callback for every enabled input. Incoming
    messages arrive on the MIDI input threads: while learning, the next controller change or
    note-on becomes a binding; otherwise each message is matched against the bindings and
    the names of the matching actions are posted to the message thread, where
    `actionHandler` carries them out. The input threads never run the handler, never save
    and never notify listeners themselves.

    Threads: `lock` guards the bindings, the pending action and the relearn index; `learning`
    is atomic. `actionHandler` and the learn time-out belong to the message thread. Every
    call posted from an input thread holds only a weak reference, so a manager destroyed
    before the call runs is left alone (and its handler is not called any more).

    Listeners (the MIDI Control tab, the learn dialog) register with addChangeListener and
    re-read the bindings and isLearning() in their callback.

    The bindings are stored under "midiLearnMappings" in the user settings. */
class MidiLearnManager : public juce::MidiInputCallback, public juce::ChangeBroadcaster
{
public:
    /** How long learning waits for a control before it gives up. */
    static constexpr int defaultLearnTimeoutMs = 10000;

    /** Loads the stored bindings. Message thread. */
    explicit MidiLearnManager (juce::ApplicationProperties& settings);
    ~MidiLearnManager() override;

    /** MIDI input thread (any thread): captures while learning, else matches and dispatches. */
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    /** Starts waiting for a control to bind to `action`; with a valid `relearnIndex` the
        control replaces that binding's control instead (its action and threshold stay).
        Gives up after the learn time-out. Message thread. */
    void startLearning (const juce::String& action, int relearnIndex = -1);

    /** Stops learning without creating a binding; nothing when not learning. Message thread. */
    void cancelLearning();

    /** Message thread. */
    void removeMapping (int index);
    void clearMappings();

    /** Any thread. */
    int getNumMappings() const;
    /** A copy; a default binding when the index is out of range. Any thread. */
    MidiMapping getMapping (int index) const;
    /** Any thread. */
    bool isLearning() const noexcept { return learning.load(); }
    /** How many controls learning has captured so far. A listener that saw learning end
        tells a capture from a cancellation (the time-out's included) by a change of this
        count. Any thread. */
    unsigned int getCaptureCount() const noexcept { return captures.load(); }

    /** Writes every binding to the settings and saves the file if needed. Message thread. */
    void persist();

    /** How long learning waits before it cancels itself; 0 waits for ever. Message thread. */
    void setLearnTimeout (int milliseconds);

    /** Called on the message thread with each matched action name. Set and cleared on the
        message thread only. */
    std::function<void (const juce::String&)> actionHandler;

    static constexpr const char* settingsKey = "midiLearnMappings";

private:
    class LearnTimeout : public juce::Timer
    {
    public:
        explicit LearnTimeout (MidiLearnManager& ownerToUse)
            : owner (ownerToUse)
        {
        }
        void timerCallback() override;

    private:
        MidiLearnManager& owner;
    };

    void load();
    bool captureLearnedControl (const juce::MidiMessage&);
    void dispatchMatches (const juce::MidiMessage&);
    void learningCompleted();
    void dispatchAction (const juce::String& action);

    juce::ApplicationProperties* settings = nullptr;
    juce::CriticalSection lock;
    juce::Array<MidiMapping> mappings; // guarded by lock
    std::atomic<bool> learning { false };
    std::atomic<unsigned int> captures { 0 };
    juce::String pendingAction; // guarded by lock
    int relearnIndex = -1;      // guarded by lock

    LearnTimeout learnTimeout { *this };
    int learnTimeoutMs = defaultLearnTimeoutMs;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MidiLearnManager)

    // Made on the message thread at construction, so the input threads only ever copy it:
    // JUCE creates a weak reference's shared pointer lazily, and that is not thread-safe.
    const juce::WeakReference<MidiLearnManager> weakThis { this };

    JUCE_DECLARE_NON_COPYABLE (MidiLearnManager)
};
} // namespace ko
