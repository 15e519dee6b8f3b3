#include "UI/Settings/HelpWindow.h"

#include <cmath>

namespace ko
{
namespace
{
const juce::Colour windowBackground { 0xff1e1e2e };
const juce::Colour indexBackground { 0xff1a1a26 };
const juce::Colour selectedRow { 0xff3a8ca8 };
const juce::Colour unselectedText { 0xffd3d3d3 };
const juce::Colour textBackground { 0xff14141c };

constexpr int outerMargin = 12;
constexpr int indexWidth = 220;
constexpr int gap = 8;
constexpr int rowHeight = 32;
// Room the label leaves for the viewport's vertical scroll bar.
constexpr int scrollBarAllowance = 24;
} // namespace

//==============================================================================
class HelpWindow::IndexModel : public juce::ListBoxModel
{
public:
    explicit IndexModel (HelpWindow& ownerToUse)
        : owner (ownerToUse)
    {
    }

    int getNumRows() override { return owner.sections.size(); }

    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override
    {
        if (! juce::isPositiveAndBelow (row, owner.sections.size()))
            return;

        g.fillAll (selected ? selectedRow : indexBackground);
        g.setColour (selected ? juce::Colours::white : unselectedText);
        g.setFont (juce::Font (14.0f, juce::Font::bold));
        // A long title takes a second, slightly smaller line rather than losing its end.
        g.drawFittedText (owner.sections.getReference (row).title, 10, 0, width - 16, height,
                          juce::Justification::centredLeft, 2, 0.85f);
    }

    // Only a click shows a topic: moving the selection with the keys just moves the highlight.
    void listBoxItemClicked (int row, const juce::MouseEvent&) override { owner.showSection (row); }

private:
    HelpWindow& owner;
};

//==============================================================================
HelpWindow::HelpWindow()
{
    sections = spanishInstalled() ? spanishSections() : englishSections();

    model = std::make_unique<IndexModel> (*this);
    index.setModel (model.get());
    index.setRowHeight (rowHeight);
    index.setMultipleSelectionEnabled (false);
    index.setColour (juce::ListBox::backgroundColourId, indexBackground);
    addAndMakeVisible (index);

    text.setFont (juce::Font (14.0f, juce::Font::plain));
    text.setJustificationType (juce::Justification::topLeft);
    text.setColour (juce::Label::textColourId, juce::Colours::white);
    text.setColour (juce::Label::backgroundColourId, textBackground);
    text.setBorderSize (juce::BorderSize<int> (14, 18, 14, 18));
    text.setMinimumHorizontalScale (1.0f);

    textView.setViewedComponent (&text, false);
    // A horizontal bar appears only when the window is too narrow for the label's
    // minimum width; otherwise the label fits beside the vertical bar.
    textView.setScrollBarsShown (true, true);
    addAndMakeVisible (textView);

    showSection (0);
    setSize (900, 600);
}

HelpWindow::~HelpWindow()
{
    textView.setViewedComponent (nullptr, false);
    index.setModel (nullptr);
}

bool HelpWindow::spanishInstalled()
{
    auto* mappings = juce::LocalisedStrings::getCurrentMappings();
    return mappings != nullptr && mappings->getLanguageName().containsIgnoreCase ("spanish");
}

//==============================================================================
void HelpWindow::showSection (int newIndex)
{
    if (! juce::isPositiveAndBelow (newIndex, sections.size()))
        return;

    currentSection = newIndex;
    text.setText (sections.getReference (newIndex).body, juce::dontSendNotification);
    index.selectRow (newIndex);
    textView.setViewPosition (0, 0);
    resized();
}

void HelpWindow::paint (juce::Graphics& g)
{
    g.fillAll (windowBackground);
}

void HelpWindow::resized()
{
    auto area = getLocalBounds().reduced (outerMargin);
    index.setBounds (area.removeFromLeft (juce::jmin (indexWidth, area.getWidth())));
    area.removeFromLeft (gap);
    textView.setBounds (area);
    layoutLabel();
}

void HelpWindow::layoutLabel()
{
    const auto width = juce::jmax (textView.getWidth() - scrollBarAllowance, minimumLabelWidth);
    const auto height = juce::jmax (textView.getHeight(), measureLabelHeight (text, width));
    text.setSize (width, height);
}

int HelpWindow::measureLabelHeight (juce::Label& label, int width)
{
    // The label draws text that holds line breaks by word-wrapping it at its text area's
    // width without ever dropping lines; whatever does not fit is simply clipped at the
    // label's edge. So the height it needs is that of the same arrangement.
    auto& lookAndFeel = label.getLookAndFeel();
    const auto font = lookAndFeel.getLabelFont (label);
    const auto border = lookAndFeel.getLabelBorderSize (label);
    const auto textWidth = (float) juce::jmax (1, width - border.getLeftAndRight());

    juce::GlyphArrangement arrangement;
    arrangement.addJustifiedText (font, label.getText(), 0.0f, 0.0f, textWidth, juce::Justification::topLeft);
    const auto box = arrangement.getBoundingBox (0, -1, true);

    // Rounding up, plus a line's descent of slack for glyphs that reach below their box.
    const auto textHeight = (int) std::ceil (box.getHeight() + font.getDescent());
    return textHeight + border.getTopAndBottom();
}
} // namespace ko
