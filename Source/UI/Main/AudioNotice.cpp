/*
 * Keeps one notice per parent, found again through its component ID, so that show can create,
 * update or remove it without the caller holding a pointer. The notice listens to its parent: a
 * resize runs place again, and the parent's deletion deletes the notice. An empty text and the
 * hide timer both end in the removal branch of show.
 */
#include "UI/Main/AudioNotice.h"

#include "UI/Main/MainComponent.h"

namespace ko
{
namespace
{
    constexpr const char* componentId = "audioNotice";
}

AudioNotice::AudioNotice (juce::Component& parent)
    : parentComponent (parent)
{
    setComponentID (componentId);
    setInterceptsMouseClicks (false, false);
    parentComponent.addComponentListener (this);
}

AudioNotice::~AudioNotice()
{
    parentComponent.removeComponentListener (this);
}

AudioNotice* AudioNotice::find (juce::Component& parent)
{
    return dynamic_cast<AudioNotice*> (parent.findChildWithID (componentId));
}

void AudioNotice::show (juce::Component& parent, const juce::String& text, int hideAfterMs)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* notice = find (parent);
    if (text.isEmpty())
    {
        // Owned by its parent from here on: removed, it is deleted.
        if (notice != nullptr)
        {
            parent.removeChildComponent (notice);
            delete notice;
        }
        return;
    }

    if (notice == nullptr)
    {
        notice = new AudioNotice (parent);
        parent.addAndMakeVisible (notice);
    }

    notice->text = text;
    notice->setTitle (text);
    notice->place();
    notice->toFront (false);
    notice->repaint();
    // Starting a running timer restarts its count, so a new text gets its full time; a text
    // without a time limit must cancel the countdown an earlier one left running.
    if (hideAfterMs > 0)
        notice->startTimer (hideAfterMs);
    else
        notice->stopTimer();
}

void AudioNotice::place()
{
    setBounds (0, MainComponent::toolbarHeight, parentComponent.getWidth(), height);
}

void AudioNotice::componentMovedOrResized (juce::Component&, bool, bool)
{
    place();
}

void AudioNotice::componentBeingDeleted (juce::Component&)
{
    // Nobody else owns it.
    delete this;
}

void AudioNotice::timerCallback()
{
    stopTimer();
    // This call deletes the notice itself, so nothing after it may touch a member.
    show (parentComponent, {});
}

void AudioNotice::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xffb3261e));
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (15.0f, juce::Font::bold));
    g.drawFittedText (text, getLocalBounds().reduced (12, 2), juce::Justification::centred, 2);
}
} // namespace ko
