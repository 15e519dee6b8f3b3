/*
 * Builds a page on which toggles and a combo box edit the device manager's MIDI settings, while
 * the manager's change messages flow back into the same widgets. Widgets find their device through
 * identifier arrays that run parallel to them, so a rebuild clears and refills both together.
 * Selections set from code use dontSendNotification, which keeps them from firing the handlers
 * that write to the manager. Freshly built toggles have no bounds until resized() sizes the
 * viewport and then lays out its content.
 */
#include "UI/Settings/MidiDevicesTab.h"

namespace ko
{
namespace
{
void styleTitle (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (juce::Font (19.0f, juce::Font::bold));
    label.setColour (juce::Label::textColourId, juce::Colours::white);
}

void styleHint (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (juce::Font (14.0f, juce::Font::italic));
    label.setColour (juce::Label::textColourId, juce::Colour (0xFF808080));
    label.setJustificationType (juce::Justification::topLeft);
    // A minimum scale of 1 keeps the glyphs at their natural width instead of squeezing them to
    // fit.
    label.setMinimumHorizontalScale (1.0f);
}

// Cuts the strip off `area` itself, so successive calls walk down the page. With 20 pixels left, a
// request for 28 yields 20 and the next one yields 0.
juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int amount)
{
    return area.removeFromTop (juce::jmin (amount, area.getHeight()));
}
} // namespace

using MidiDevicesTab = AudioSettingsComponent::MidiDevicesTab;

MidiDevicesTab::MidiDevicesTab (juce::AudioDeviceManager& deviceManagerToUse)
    : deviceManager (deviceManagerToUse)
{
    styleTitle (inputsTitle, juce::translate ("Active MIDI inputs"));
    styleTitle (outputTitle, juce::translate ("MIDI output"));
    styleHint (inputsHint,
               juce::translate ("Tick every controller that should reach the host. Untick to silence a "
                                "device without unplugging it."));
    styleHint (outputHint,
               juce::translate ("Picks the destination for any MIDI the host emits (controller feedback, "
                                "future MTC). Set to (none) if nothing downstream needs to listen."));

    refreshButton.setButtonText (juce::translate ("Refresh devices"));
    refreshButton.setTooltip (juce::translate ("JUCE does not auto-detect USB MIDI hotplug; click after plugging or "
                                               "unplugging a controller."));
    // The rebuilt toggles start without bounds, so resized() has to follow to place them.
    refreshButton.onClick = [this]
    {
        rebuildInputToggles();
        rebuildOutputCombo();
        resized();
    };

    const auto outputTip = juce::translate ("Destination MIDI port for messages the host emits.");
    outputCombo.setTooltip (outputTip); // the combo box passes it on to its text label
    outputCombo.onChange = [this]
    {
        // Item ids are one above their index in outputIdentifiers; id 0 means no selection and is
        // ignored.
        const int id = outputCombo.getSelectedId();
        if (id >= 1 && id <= outputIdentifiers.size())
            deviceManager.setDefaultMidiOutputDevice (outputIdentifiers[id - 1]);
    };

    for (auto* c : std::initializer_list<juce::Component*> { &inputsTitle, &inputsHint, &outputTitle, &outputHint,
                                                             &outputCombo, &refreshButton })
        addAndMakeVisible (c);

    // The false leaves ownership of toggleHolder with this class, where it is a member; the
    // viewport must not delete it.
    toggleViewport.setViewedComponent (&toggleHolder, false);
    toggleViewport.setScrollBarsShown (true, false);
    addAndMakeVisible (toggleViewport);

    rebuildInputToggles();
    rebuildOutputCombo();
    deviceManager.addChangeListener (this);
}

MidiDevicesTab::~MidiDevicesTab()
{
    deviceManager.removeChangeListener (this);
    // Only detaches the toggles; inputToggles owns and deletes them.
    toggleHolder.removeAllChildren();
}

void MidiDevicesTab::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF1E1E2E));
}

void MidiDevicesTab::rebuildInputToggles()
{
    // Detach first, then delete: clearing inputToggles destroys the buttons the holder was
    // showing.
    toggleHolder.removeAllChildren();
    inputToggles.clear();
    inputIdentifiers.clear();

    for (const auto& device : listInputs())
    {
        auto* toggle = inputToggles.add (std::make_unique<juce::ToggleButton> (device.name));
        toggle->setColour (juce::ToggleButton::textColourId, juce::Colours::white);
        toggle->setToggleState (deviceManager.isMidiInputDeviceEnabled (device.identifier), juce::dontSendNotification);
        const auto identifier = device.identifier;
        // The identifier is captured by value because the device list is a temporary. The raw
        // toggle pointer stays valid since the lambda lives inside that toggle, whose state has
        // already flipped when onClick runs.
        toggle->onClick = [this, toggle, identifier]
        { deviceManager.setMidiInputDeviceEnabled (identifier, toggle->getToggleState()); };
        toggleHolder.addAndMakeVisible (toggle);
        inputIdentifiers.add (identifier);
    }
}

void MidiDevicesTab::rebuildOutputCombo()
{
    outputCombo.clear (juce::dontSendNotification);
    outputIdentifiers.clear();

    outputCombo.addItem (juce::translate ("(none)"), 1);
    outputIdentifiers.add ({});

    const auto devices = listOutputs();
    for (int i = 0; i < devices.size(); ++i)
    {
        // Id 1 is taken by "(none)", so device i gets id i + 2 and identifier slot i + 1: two
        // devices have ids 2 and 3, with identifiers in slots 1 and 2.
        outputCombo.addItem (devices[i].name, i + 2);
        outputIdentifiers.add (devices[i].identifier);
    }

    // A default that is no longer listed shows as "(none)"; the device manager keeps it
    // until the user picks an entry.
    const int id = findOutputItemId (deviceManager.getDefaultMidiOutputIdentifier());
    outputCombo.setSelectedId (id > 0 ? id : 1, juce::dontSendNotification);
}

// Returns the combo item id, not the array index, so 0 is free to mean "not listed".
int MidiDevicesTab::findOutputItemId (const juce::String& identifier) const
{
    for (int i = 0; i < outputIdentifiers.size(); ++i)
        if (outputIdentifiers[i] == identifier)
            return i + 1;
    return 0;
}

// Updates the state of existing widgets only; the device lists are not read again here. A default
// output that is not listed leaves the combo selection as it was.
void MidiDevicesTab::changeListenerCallback (juce::ChangeBroadcaster*)
{
    const int count = juce::jmin (inputToggles.size(), inputIdentifiers.size());
    for (int i = 0; i < count; ++i)
        inputToggles[i]->setToggleState (deviceManager.isMidiInputDeviceEnabled (inputIdentifiers[i]),
                                         juce::dontSendNotification);

    if (const int id = findOutputItemId (deviceManager.getDefaultMidiOutputIdentifier()); id > 0)
        outputCombo.setSelectedId (id, juce::dontSendNotification);
}

void MidiDevicesTab::resized()
{
    // Capping each margin at half the size keeps the area from going negative on a tiny page.
    auto area = getLocalBounds().reduced (juce::jmin (16, getWidth() / 2), juce::jmin (14, getHeight() / 2));

    inputsTitle.setBounds (takeTop (area, 28));
    takeTop (area, 2);
    inputsHint.setBounds (takeTop (area, 32));
    takeTop (area, 8);

    const int remaining = area.getHeight();
    // The rows and gaps below the toggles need 154 pixels, and 158 are set aside. With 300
    // remaining, the toggles get 142. At 198 or less they get 40, or whatever is left, and the
    // lower rows shrink instead.
    const int toggleAreaHeight = remaining >= 199 ? remaining - 158 : juce::jmin (40, remaining);
    toggleViewport.setBounds (takeTop (area, toggleAreaHeight));
    // Must come after the viewport has its bounds, because the layout reads its width and height.
    layOutToggles();

    takeTop (area, 12);
    outputTitle.setBounds (takeTop (area, 28));
    takeTop (area, 2);
    outputHint.setBounds (takeTop (area, 32));
    takeTop (area, 6);
    outputCombo.setBounds (takeTop (area, 32).withWidth (juce::jmin (320, area.getWidth())));
    takeTop (area, 10);
    refreshButton.setBounds (area.getX(), area.getY(), juce::jmin (140, area.getWidth()),
                             juce::jmin (32, area.getHeight()));
}

void MidiDevicesTab::layOutToggles()
{
    // Every toggle gets its place in the scrolled area, so none is left unreachable when the
    // page is too short to show them all at once.
    const int count = inputToggles.size();
    // Gaps lie only between toggles: three need 3 * 26 + 2 * 2 = 82 pixels, the third starting at
    // 56.
    const int contentHeight = count > 0 ? count * toggleHeight + (count - 1) * toggleGap : 0;
    const bool scrolls = contentHeight > toggleViewport.getHeight();
    // Leaves room for the vertical bar when it will show, so it does not cover the toggles.
    const int width
        = juce::jmax (0, toggleViewport.getWidth() - (scrolls ? toggleViewport.getScrollBarThickness() : 0));

    toggleHolder.setSize (width, contentHeight);
    for (int i = 0; i < count; ++i)
        inputToggles[i]->setBounds (0, i * (toggleHeight + toggleGap), width, toggleHeight);
}
} // namespace ko
