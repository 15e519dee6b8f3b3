#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace ko
{
/** The built-in user guide: an index of numbered topics on the left and the chosen
    topic's text on the right. The texts are compiled in, in English and Spanish; a
    window picks its language once, when it is built, from the translation installed
    at that moment. Message thread only. */
class HelpWindow : public juce::Component
{
public:
    struct Section
    {
        juce::String title; ///< shown in the index
        juce::String body;  ///< plain text, "\n" line breaks
    };

    HelpWindow();
    ~HelpWindow() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Shows one topic from the top; an index outside the topics is ignored. */
    void showSection (int index);

    int getCurrentSection() const noexcept { return currentSection; }
    const juce::Array<Section>& getSections() const noexcept { return sections; }

    /** True when the installed translation is the Spanish one. */
    static bool spanishInstalled();

    /** The compiled-in topics, in index order. */
    static juce::Array<Section> englishSections();
    static juce::Array<Section> spanishSections();

    /** The height the text label needs at the given width to show all of its text: the
        wrapped text as the label's look-and-feel draws it, plus the label's borders. */
    static int measureLabelHeight (juce::Label& label, int width);

    // The parts, for the settings window's screenshots and the tests.
    juce::ListBox& getIndexList() noexcept { return index; }
    juce::Viewport& getTextView() noexcept { return textView; }
    juce::Label& getTextLabel() noexcept { return text; }

    static constexpr int minimumLabelWidth = 220;

private:
    class IndexModel;

    juce::ListBox index;
    juce::Viewport textView;
    juce::Label text; // viewed by textView, not owned by it
    juce::Array<Section> sections;
    int currentSection = 0;
    std::unique_ptr<IndexModel> model;

    void layoutLabel();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HelpWindow)
};
} // namespace ko
