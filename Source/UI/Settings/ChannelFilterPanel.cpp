/*
 * Lists the current device's channels in two columns and lets the user hide or show them in the
 * routing menus. A checkbox click and the Activate and Deactivate buttons all lead to
 * requestChange, which refuses in Live mode, asks first when a strip would lose its routing, and
 * otherwise goes straight to applyChange. The hidden state is not kept here: it lives in the masks
 * of ChannelRoutingVisibility, which the rows read again at each paint. A change of device comes
 * in through changeListenerCallback and rebuilds both lists.
 */
#include "UI/Settings/ChannelFilterPanel.h"

#include "Live/PerformanceMode.h"
#include "Rack/RackEngine.h"
#include "UI/Main/MainCommands.h"
#include "UI/Settings/ChannelRoutingVisibility.h"

namespace ko
{
namespace
{
// One bit per channel in a 64-bit mask; channels from 64 on have no bit and so always count as
// shown.
constexpr int maskedChannels = 64;
constexpr int rowHeight = 24;
constexpr int boxSize = 16;
constexpr int boxX = 6;
constexpr int markSize = 10;
// The 10 px mark is centred in the 16 px box, 3 px in from its edge: 6 + 3.
constexpr int markX = 9;
constexpr int textX = 30;

const juce::Colour listBackground (0xFF14141E);
const juce::Colour selectedRow (0xFF3A3A55);
const juce::Colour shownMark (0xFF4CAF50);
const juce::Colour hintGrey (0xFF808080);
const juce::Colour headerGrey (0xFFD3D3D3);

bool isMasked (int channel, bool inputs)
{
    // Shifting a 64-bit value by 64 or more, or by a negative count, is undefined, so the range is
    // checked first. Bit n stands for channel n counted from 0: a mask of 5 hides channels 0 and
    // 2.
    if (channel < 0 || channel >= maskedChannels)
        return false;
    const auto mask = (std::uint64_t) (inputs ? ChannelRoutingVisibility::hiddenInputsMask()
                                              : ChannelRoutingVisibility::hiddenOutputsMask())
                          .load();
    return ((mask >> channel) & 1u) != 0;
}

void styleHeader (juce::Label& label, const char* text)
{
    label.setText (juce::translate (text), juce::dontSendNotification);
    label.setFont (juce::Font (15.0f, juce::Font::bold));
    label.setColour (juce::Label::textColourId, headerGrey);
}
} // namespace

//==============================================================================
bool ChannelFilterPanel::ChannelModel::isRowHidden (int row) const
{
    return isMasked (row, isInputs);
}

void ChannelFilterPanel::ChannelModel::paintListBoxItem (int row, juce::Graphics& g, int width, int height,
                                                         bool selected)
{
    // A list box may ask for a row past the end, for instance to paint the empty space below the
    // last one.
    if (row < 0 || row >= channelNames.size())
        return;

    if (selected)
        g.fillAll (selectedRow);

    const bool hidden = isRowHidden (row);
    // A row 24 px high puts the box at y 4 and the mark at y 7.
    const int boxY = (height - boxSize) / 2;

    g.setColour (juce::Colours::grey);
    g.drawRect (boxX, boxY, boxSize, boxSize, 1);

    if (! hidden)
    {
        g.setColour (shownMark);
        g.fillRect (markX, boxY + 3, markSize, markSize);
    }

    g.setColour (hidden ? juce::Colours::grey : juce::Colours::white);
    g.setFont (juce::Font (14.0f, juce::Font::plain));
    // Rows count from 0 but the label counts from 1, so row 0 reads "1:" before its name. The
    // width leaves 4 px free on the right and does not go below 0.
    g.drawText (juce::String (row + 1) + ":  " + channelNames[row], textX, 0, juce::jmax (0, width - 4 - textX), height,
                juce::Justification::centredLeft, true);
}

void ChannelFilterPanel::ChannelModel::listBoxItemClicked (int row, const juce::MouseEvent& event)
{
    // A click on the name only selects the row (the list box does that itself).
    if (event.x >= checkBoxArea || row < 0 || owner.props == nullptr)
        return;

    // Passing the opposite of the current state makes the click a toggle. It affects the clicked
    // row alone, even when others are selected.
    owner.requestChange (isInputs, { row }, ! isRowHidden (row));
}

//==============================================================================
ChannelFilterPanel::ChannelFilterPanel (juce::AudioDeviceManager& deviceManagerToUse, juce::ApplicationProperties* p,
                                        std::function<void()> onChanged, RackEngine* rackToUse,
                                        PerformanceMode* modeToUse)
    : deviceManager (deviceManagerToUse),
      props (p),
      onVisibilityChanged (std::move (onChanged)),
      rack (rackToUse),
      performanceMode (modeToUse)
{
    JUCE_ASSERT_MESSAGE_THREAD

    titleLabel.setText (juce::translate ("Channels shown in routing"), juce::dontSendNotification);
    titleLabel.setFont (juce::Font (17.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, juce::Colours::white);

    // Says what hiding does to the strips: the interface and its audio are untouched, but a
    // strip routed through a hidden channel is unrouted.
    hintLabel.setText (juce::translate ("Click a channel's checkbox to show/hide it in each rack channel's routing "
                                        "menus. Select several rows (Shift / Ctrl) then Activate / Deactivate to flip "
                                        "them at once. The audio interface is never changed, but a rack channel routed "
                                        "to a channel you hide is unrouted until it is shown again (you are asked "
                                        "first)."),
                       juce::dontSendNotification);
    hintLabel.setFont (juce::Font (13.0f, juce::Font::italic));
    hintLabel.setColour (juce::Label::textColourId, hintGrey);
    hintLabel.setJustificationType (juce::Justification::topLeft);
    // Keeps the letters at full width, so that a long hint wraps instead of being squeezed.
    hintLabel.setMinimumHorizontalScale (1.0f);
    // No top and bottom border: the label then fits four lines of its 58 px, enough for the
    // whole hint at the narrowest window in either language.
    hintLabel.setBorderSize (juce::BorderSize<int> (0, 5, 0, 5));

    emptyLabel.setText (juce::translate ("Connect an audio interface to choose its channels."),
                        juce::dontSendNotification);
    emptyLabel.setColour (juce::Label::textColourId, hintGrey);

    styleHeader (inputsHeader, "Inputs");
    styleHeader (outputsHeader, "Outputs");

    for (auto [list, model] : { std::pair { &inputsList, &inputsModel }, std::pair { &outputsList, &outputsModel } })
    {
        list->setModel (model);
        list->setMultipleSelectionEnabled (true);
        list->setRowHeight (rowHeight);
        list->setColour (juce::ListBox::backgroundColourId, listBackground);
    }

    // Ties each button to its column and direction, so that one handler can serve all four.
    const struct
    {
        juce::TextButton* button;
        const char* text;
        bool inputs, activate;
    } buttons[] = { { &inputsActivate, "Activate", true, true },
                    { &inputsDeactivate, "Deactivate", true, false },
                    { &outputsActivate, "Activate", false, true },
                    { &outputsDeactivate, "Deactivate", false, false } };
    for (const auto& b : buttons)
    {
        b.button->setButtonText (juce::translate (b.text));
        // The flags are copied into the lambda because the table is gone once the constructor
        // returns.
        b.button->onClick = [this, inputs = b.inputs, activate = b.activate] { applyToSelection (inputs, activate); };
    }

    for (auto* c : std::initializer_list<juce::Component*> { &titleLabel, &hintLabel, &emptyLabel, &inputsHeader,
                                                             &outputsHeader, &inputsList, &outputsList, &inputsActivate,
                                                             &inputsDeactivate, &outputsActivate, &outputsDeactivate })
        addAndMakeVisible (c);

    // Must follow addAndMakeVisible, which shows everything: rebuild then hides either the columns
    // or the empty message. Later device changes arrive through the listener.
    rebuild();
    deviceManager.addChangeListener (this);
}

ChannelFilterPanel::~ChannelFilterPanel()
{
    JUCE_ASSERT_MESSAGE_THREAD
    deviceManager.removeChangeListener (this);
}

// Reads the channel names afresh, so it also serves when the device has gone: both lists are then
// empty and the message takes their place. One non-empty list is enough to keep both columns.
void ChannelFilterPanel::rebuild()
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto* device = deviceManager.getCurrentAudioDevice();
    inputsModel.channelNames = device != nullptr ? device->getInputChannelNames() : juce::StringArray();
    outputsModel.channelNames = device != nullptr ? device->getOutputChannelNames() : juce::StringArray();

    for (auto* list : { &inputsList, &outputsList })
    {
        // The names are replaced before this, as the list box asks its model for the row count
        // here. The selection is dropped because the same row numbers may now mean other channels.
        list->updateContent();
        list->deselectAllRows();
    }

    const bool empty = inputsModel.channelNames.isEmpty() && outputsModel.channelNames.isEmpty();
    emptyLabel.setVisible (empty);
    for (auto* c : std::initializer_list<juce::Component*> { &inputsHeader, &outputsHeader, &inputsList, &outputsList,
                                                             &inputsActivate, &inputsDeactivate, &outputsActivate,
                                                             &outputsDeactivate })
        c->setVisible (! empty);

    // Which layout applies depends on emptyLabel being visible, and changing that does not run
    // resized by itself.
    resized();
}

void ChannelFilterPanel::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rebuild();
}

// Disabling the controls stops new input; the stored flag also stops a request already under way,
// since requestChange and applyChange both test it.
void ChannelFilterPanel::setLocked (bool shouldBeLocked)
{
    locked = shouldBeLocked;
    for (auto* c : std::initializer_list<juce::Component*> { &inputsList, &outputsList, &inputsActivate,
                                                             &inputsDeactivate, &outputsActivate, &outputsDeactivate })
        c->setEnabled (! locked);
}

void ChannelFilterPanel::applyToSelection (bool inputs, bool activate)
{
    if (props == nullptr)
        return;

    auto& list = inputs ? inputsList : outputsList;
    juce::Array<int> rows;
    const auto selected = list.getSelectedRows();
    for (int i = 0; i < selected.size(); ++i)
        rows.add (selected[i]);

    if (rows.isEmpty())
        return;

    // The buttons speak of activating while requestChange expects whether to hide, hence the
    // negation. Activating rows that are already shown leaves them shown; this sets a state and
    // does not toggle.
    requestChange (inputs, rows, ! activate);
}

// Names the strips whose channel range contains at least one of the given device channels, each
// strip once. A strip starting at channel 2 with 2 channels covers 2 and 3, so hiding 3 lists it
// and hiding 4 does not. Without a rack the result is empty and no question is asked.
juce::StringArray ChannelFilterPanel::stripsUsing (bool inputs, const juce::Array<int>& deviceChannels) const
{
    juce::StringArray names;
    if (rack == nullptr)
        return names;

    for (auto* channel : rack->channels)
    {
        // The range the strip unroutes itself over when any of it is hidden.
        const int first = inputs ? channel->getFirstInputCh() : channel->getFirstOutputCh();
        // A negative first channel means the strip is not routed on this side, so it has nothing
        // to lose.
        if (first < 0)
            continue;

        for (const int c : deviceChannels)
            if (c >= first && c < first + channel->numChannels)
            {
                names.add (channel->getDisplayName());
                break;
            }
    }
    return names;
}

// Decides whether a change is refused, confirmed or made at once. The mode is read at the time of
// the request, so Live mode blocks changes even if setLocked was not called.
void ChannelFilterPanel::requestChange (bool inputs, juce::Array<int> rows, bool hide)
{
    const bool live = locked || (performanceMode != nullptr && performanceMode->isLive());
    if (live)
    {
        showAlert (PerformanceMode::lockedAlertOptions (juce::translate (featureName)), nullptr);
        return;
    }

    // Only rows that really change from shown to hidden can cost a strip its routing. With rows 2,
    // 3 and 70 chosen and 2 already hidden, just 3 is left. When showing channels the list stays
    // empty, so no question comes up.
    juce::Array<int> newlyHidden;
    if (hide)
        for (const int row : rows)
            if (row < maskedChannels && ! isMasked (row, inputs))
                newlyHidden.add (row);

    const auto losing = stripsUsing (inputs, newlyHidden);
    if (losing.isEmpty())
    {
        applyChange (inputs, rows, hide);
        return;
    }

    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::WarningIcon)
                             .withTitle (juce::translate ("Hide a channel in use?"))
                             .withMessage (juce::translate ("These rack channels play through it. Hiding it unroutes "
                                                            "them and they go silent until it is shown again:")
                                           + "\n\n" + losing.joinIntoString ("\n"))
                             .withButton (juce::translate ("Hide"))
                             .withButton (juce::translate ("Cancel"));

    showAlert (options,
               [safeThis = juce::Component::SafePointer<ChannelFilterPanel> (this), inputs, rows, hide] (int result)
               {
                   // The answer arrives later, when the panel may have been deleted; the
                   // SafePointer is then null. Only a result of 1 goes ahead, and any other leaves
                   // the channels as they were. All the chosen rows are applied, not just the
                   // newly hidden ones.
                   if (safeThis != nullptr && result == 1)
                       safeThis->applyChange (inputs, rows, hide);
               });
}

void ChannelFilterPanel::applyChange (bool inputs, const juce::Array<int>& rows, bool hide)
{
    // The lock may have been taken while the question was open.
    if (props == nullptr || locked)
        return;

    // Each row is stored and saved in turn, provided there is a user settings file. The listener
    // below is told once, after the last row, so it sees the finished state.
    for (const int row : rows)
    {
        if (inputs)
            ChannelRoutingVisibility::setInputHidden (*props, row, hide);
        else
            ChannelRoutingVisibility::setOutputHidden (*props, row, hide);

        if (auto* file = props->getUserSettings())
            file->saveIfNeeded();
    }

    (inputs ? inputsList : outputsList).repaint();

    if (onVisibilityChanged)
        onVisibilityChanged();
}

// Both alerts of requestChange pass through here, so they share one presenter.
void ChannelFilterPanel::showAlert (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
{
    presentAlert (alertPresenter, options, std::move (callback));
}

// Title and hint take fixed heights from the top, then either the empty message or the two columns
// get the rest. In the first case the columns keep their old bounds, which does not show because
// rebuild has hidden them.
void ChannelFilterPanel::resized()
{
    auto area = getLocalBounds().reduced (4);

    titleLabel.setBounds (area.removeFromTop (22));
    area.removeFromTop (2);
    hintLabel.setBounds (area.removeFromTop (58));
    area.removeFromTop (6);

    if (emptyLabel.isVisible())
    {
        emptyLabel.setBounds (area.removeFromTop (24));
        return;
    }

    // Half the width less 6 on each side of a 12 px gap: an area 392 wide gives two columns of
    // 190.
    auto left = area.removeFromLeft (area.getWidth() / 2 - 6);
    area.removeFromLeft (12);
    auto right = area;

    const auto layoutColumn = [] (juce::Rectangle<int> column, juce::Label& header, juce::ListBox& list,
                                  juce::TextButton& activate, juce::TextButton& deactivate)
    {
        header.setBounds (column.removeFromTop (20));
        column.removeFromTop (2);
        // The buttons are cut from the bottom before the list is placed, so the list takes
        // whatever height remains. In a column of 190 px the two buttons get 92 each, with 6
        // between them.
        auto buttons = column.removeFromBottom (26);
        column.removeFromBottom (4);
        list.setBounds (column);
        activate.setBounds (buttons.removeFromLeft (buttons.getWidth() / 2 - 3));
        buttons.removeFromLeft (6);
        deactivate.setBounds (buttons);
    };

    layoutColumn (left, inputsHeader, inputsList, inputsActivate, inputsDeactivate);
    layoutColumn (right, outputsHeader, outputsList, outputsActivate, outputsDeactivate);
}
} // namespace ko
