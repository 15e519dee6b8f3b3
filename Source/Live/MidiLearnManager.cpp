#include "Live/MidiLearnManager.h"

#include <optional>

namespace ko
{
namespace
{
constexpr const char* rootTag = "MidiLearnMappings";
constexpr const char* mappingTag = "Mapping";

// Status byte low nibble + 1 for channel messages, 0 for system messages; JUCE's
// getChannel() answers exactly that.
int channelOf (const juce::MidiMessage& message)
{
    return message.getChannel();
}

bool isNoteOnWithVelocity (const juce::MidiMessage& message)
{
    return message.isNoteOn (false);
}

bool matches (const MidiMapping& mapping, const juce::MidiMessage& message)
{
    if (mapping.channel != 0 && mapping.channel != channelOf (message))
        return false;

    if (mapping.type == MidiMapping::noteType)
        return isNoteOnWithVelocity (message) && message.getNoteNumber() == mapping.number;

    if (mapping.type == MidiMapping::controllerType)
        return message.isController() && message.getControllerNumber() == mapping.number
            && message.getControllerValue() >= mapping.threshold;

    return false;
}

std::unique_ptr<juce::XmlElement> toXml (const juce::Array<MidiMapping>& mappings)
{
    auto root = std::make_unique<juce::XmlElement> (rootTag);
    for (const auto& mapping : mappings)
    {
        auto* e = root->createNewChildElement (mappingTag);
        e->setAttribute ("action", mapping.action);
        e->setAttribute ("type", mapping.type == MidiMapping::noteType ? "note" : "cc");
        e->setAttribute ("channel", mapping.channel);
        e->setAttribute ("number", mapping.number);
        e->setAttribute ("threshold", mapping.threshold);
    }
    return root;
}

// An absent attribute gives the default; one that is present but not a whole number
// gives nothing, so that a damaged binding is dropped rather than bound to control 0.
std::optional<int> readNumber (const juce::XmlElement& e, const char* name, int fallback)
{
    if (! e.hasAttribute (name))
        return fallback;

    const auto text = e.getStringAttribute (name).trim();
    const auto digits = text.startsWithChar ('-') ? text.substring (1) : text;
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789") || digits.length() > 9)
        return std::nullopt;

    return text.getIntValue();
}

std::optional<MidiMapping> readMapping (const juce::XmlElement& e)
{
    MidiMapping mapping;
    mapping.action = e.getStringAttribute ("action");
    if (mapping.action.isEmpty())
        return std::nullopt;

    // Only the exact word marks a note binding; anything else is a controller change.
    mapping.type = e.getStringAttribute ("type") == "note" ? MidiMapping::noteType : MidiMapping::controllerType;

    const auto channel = readNumber (e, "channel", 0);
    const auto number = readNumber (e, "number", 0);
    const auto threshold = readNumber (e, "threshold", MidiMapping::defaultThreshold);
    if (! channel || ! number || ! threshold)
    {
        juce::Logger::writeToLog ("[MidiLearn] skipped a stored mapping with an unreadable number: "
                                  + e.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
        return std::nullopt;
    }

    mapping.channel = *channel;
    mapping.number = *number;
    mapping.threshold = *threshold;
    return mapping;
}
} // namespace

//==============================================================================
void MidiLearnManager::LearnTimeout::timerCallback()
{
    stopTimer();
    owner.cancelLearning();
}

//==============================================================================
MidiLearnManager::MidiLearnManager (juce::ApplicationProperties& settingsToUse)
    : settings (&settingsToUse)
{
    load();
}

MidiLearnManager::~MidiLearnManager()
{
    // Calls still queued from the input threads must find nothing to act on.
    masterReference.clear();
    learnTimeout.stopTimer();
}

void MidiLearnManager::load()
{
    auto* file = settings->getUserSettings();
    if (file == nullptr || ! file->containsKey (settingsKey))
        return;

    const auto xml = file->getXmlValue (settingsKey);
    if (xml == nullptr)
    {
        // The value stays as it is: the next change of the bindings replaces it.
        juce::Logger::writeToLog ("[MidiLearn] \"" + juce::String (settingsKey)
                                  + "\" is not readable XML - starting with no MIDI mappings");
        return;
    }

    juce::Array<MidiMapping> loaded;
    for (auto* child : xml->getChildIterator())
        if (child->getTagName().equalsIgnoreCase (mappingTag))
            if (auto mapping = readMapping (*child))
                loaded.add (*mapping);

    const juce::ScopedLock sl (lock);
    mappings.swapWith (loaded);
}

//==============================================================================
void MidiLearnManager::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    if (learning.load())
    {
        if (captureLearnedControl (message))
            learningCompleted();
        return; // nothing is dispatched while learning
    }

    dispatchMatches (message);
}

bool MidiLearnManager::captureLearnedControl (const juce::MidiMessage& message)
{
    const bool isNote = isNoteOnWithVelocity (message);
    if (! isNote && ! message.isController())
        return false;

    MidiMapping learned;
    learned.type = isNote ? MidiMapping::noteType : MidiMapping::controllerType;
    learned.channel = channelOf (message);
    learned.number = isNote ? message.getNoteNumber() : message.getControllerNumber();

    const juce::ScopedLock sl (lock);

    // Learning may have been cancelled, or taken by a message on another input, since the
    // caller looked: exactly one of capture and cancel wins.
    if (! learning.load())
        return false;

    if (juce::isPositiveAndBelow (relearnIndex, mappings.size()))
    {
        auto& existing = mappings.getReference (relearnIndex);
        existing.type = learned.type;
        existing.channel = learned.channel;
        existing.number = learned.number;
    }
    else
    {
        learned.action = pendingAction;
        mappings.add (learned);
    }

    pendingAction.clear();
    relearnIndex = -1;
    captures.fetch_add (1);

    // Cleared only once the binding is stored, so every message is either captured or
    // matched against bindings that already hold the new one.
    learning.store (false);
    return true;
}

void MidiLearnManager::learningCompleted()
{
    juce::MessageManager::callAsync (
        [weak = weakThis]
        {
            if (auto* manager = weak.get())
            {
                if (! manager->isLearning())
                    manager->learnTimeout.stopTimer();
                manager->persist();
                manager->sendChangeMessage();
            }
        });
}

void MidiLearnManager::dispatchMatches (const juce::MidiMessage& message)
{
    juce::StringArray actions;
    {
        const juce::ScopedLock sl (lock);
        for (const auto& mapping : mappings)
            if (matches (mapping, message))
                actions.add (mapping.action);
    }

    // Every matching message fires again: the handler toggles on each call.
    for (const auto& action : actions)
        dispatchAction (action);
}

void MidiLearnManager::dispatchAction (const juce::String& action)
{
    // The handler is read when the call runs, on the message thread: once the engine has
    // cleared it, or the manager is gone, a late call does nothing.
    juce::MessageManager::callAsync (
        [weak = weakThis, action]
        {
            if (auto* manager = weak.get())
                if (auto handler = manager->actionHandler)
                    handler (action);
        });
}

//==============================================================================
void MidiLearnManager::startLearning (const juce::String& action, int relearnIndexToUse)
{
    JUCE_ASSERT_MESSAGE_THREAD

    {
        const juce::ScopedLock sl (lock);
        pendingAction = action;
        relearnIndex = relearnIndexToUse;
    }

    learning.store (true);

    if (learnTimeoutMs > 0)
        learnTimeout.startTimer (learnTimeoutMs);
    else
        learnTimeout.stopTimer();

    sendChangeMessage();
}

void MidiLearnManager::cancelLearning()
{
    JUCE_ASSERT_MESSAGE_THREAD

    learnTimeout.stopTimer();

    if (! learning.exchange (false))
        return;

    {
        const juce::ScopedLock sl (lock);
        pendingAction.clear();
        relearnIndex = -1;
    }

    sendChangeMessage();
}

void MidiLearnManager::setLearnTimeout (int milliseconds)
{
    JUCE_ASSERT_MESSAGE_THREAD
    learnTimeoutMs = juce::jmax (0, milliseconds);
}

void MidiLearnManager::removeMapping (int index)
{
    JUCE_ASSERT_MESSAGE_THREAD

    {
        const juce::ScopedLock sl (lock);
        if (! juce::isPositiveAndBelow (index, mappings.size()))
            return;
        mappings.remove (index);
    }

    persist();
    sendChangeMessage();
}

void MidiLearnManager::clearMappings()
{
    JUCE_ASSERT_MESSAGE_THREAD

    {
        const juce::ScopedLock sl (lock);
        mappings.clear();
    }

    persist();
    sendChangeMessage();
}

int MidiLearnManager::getNumMappings() const
{
    const juce::ScopedLock sl (lock);
    return mappings.size();
}

MidiMapping MidiLearnManager::getMapping (int index) const
{
    const juce::ScopedLock sl (lock);
    if (juce::isPositiveAndBelow (index, mappings.size()))
        return mappings.getReference (index);
    return {};
}

void MidiLearnManager::persist()
{
    JUCE_ASSERT_MESSAGE_THREAD

    std::unique_ptr<juce::XmlElement> xml;
    {
        const juce::ScopedLock sl (lock);
        xml = toXml (mappings);
    }

    if (auto* file = settings->getUserSettings())
    {
        file->setValue (settingsKey, xml.get());
        file->saveIfNeeded();
    }
}
} // namespace ko
