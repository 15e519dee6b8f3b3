#include "UI/Plugins/PluginManagerComponent.h"

#include "Catalogue/PluginScanManager.h"

namespace ko
{
PluginManagerComponent::PluginManagerComponent (PluginScanManager& manager)
    : scanManager (manager)
{
    statusLabel.setText (juce::translate ("Manager"), juce::dontSendNotification);
    statusLabel.setFont (juce::Font (17.0f, juce::Font::bold));
    statusLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    addAndMakeVisible (statusLabel);

    searchBox.setFont (juce::Font (14.0f, juce::Font::plain));
    searchBox.setTextToShowWhenEmpty (juce::translate ("filter all three lists by name, manufacturer or category..."),
                                      juce::Colour (0xFF555555));
    searchBox.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xFF10101A));
    searchBox.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    searchBox.onTextChange = [this]
    {
        refreshLists();
        clearSearchButton.setVisible (searchBox.getText().isNotEmpty());
    };
    searchBox.onEscapeKey = [this] { clearSearch (false); };
    addAndMakeVisible (searchBox);

    clearSearchButton.setTooltip (juce::translate ("Clear the search"));
    clearSearchButton.onClick = [this] { clearSearch (true); };
    addChildComponent (clearSearchButton);

    addChildComponent (searchKeyboard);
    searchTapToggler.onTap = [this] { toggleSearchKeyboard(); };
    searchBox.addMouseListener (&searchTapToggler, true);

    orderByLabel.setText (juce::translate ("Order by:"), juce::dontSendNotification);
    orderByLabel.setFont (juce::Font (14.0f, juce::Font::plain));
    orderByLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey);
    orderByLabel.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (orderByLabel);

    orderByBox.addItem (juce::translate ("Name"), 1);
    orderByBox.addItem (juce::translate ("Manufacturer"), 2);
    orderByBox.addItem (juce::translate ("Latency"), 3);
    orderByBox.addItem (juce::translate ("Type (AU/VST3)"), 4);
    orderByBox.addItem ("Lookahead", 5);
    orderByBox.setSelectedId (1, juce::dontSendNotification);
    orderByBox.onChange = [this] { sortFieldChanged(); };
    addAndMakeVisible (orderByBox);

    directionButton.setButtonText (juce::translate ("Asc"));
    directionButton.setTooltip (juce::translate ("Toggle ascending / descending order."));
    directionButton.onClick = [this] { directionClicked(); };
    addAndMakeVisible (directionButton);

    for (auto* title : { &catalogueTitle, &myListTitle, &blacklistTitle })
    {
        title->setFont (juce::Font (15.0f, juce::Font::bold));
        title->setColour (juce::Label::textColourId, juce::Colours::white);
        title->setJustificationType (juce::Justification::centredLeft);
        addAndMakeVisible (*title);
    }

    catalogueList = std::make_unique<PluginBucketList> (*this, catalogueBucket);
    myListList = std::make_unique<PluginBucketList> (*this, myListBucket);
    blacklistList = std::make_unique<PluginBucketList> (*this, blacklistBucket);
    for (auto* list : { catalogueList.get(), myListList.get(), blacklistList.get() })
        addAndMakeVisible (*list);

    struct MoveButton
    {
        juce::TextButton& button;
        juce::String text;
        juce::String tooltip;
        PluginBucket from;
        TargetState target;
    };
    const MoveButton moves[] = {
        { addToMyListButton, juce::translate ("Add to My list >"),
          juce::translate ("Move the selected plugins from the catalogue into My list (the set you load from)."),
          catalogueBucket, toMyList },
        { blacklistFromCatalogueButton, juce::translate ("Blacklist >"),
          juce::translate ("Ban the selected plugins: excluded from My list, scans and latency probing."),
          catalogueBucket, toBlacklist },
        { blacklistFromMyListButton, juce::translate ("Blacklist >"),
          juce::translate ("Ban the selected plugins from everything."), myListBucket, toBlacklist },
        { removeButton, juce::translate ("< Remove"),
          juce::translate ("Take the selected plugins out of My list (they stay in the catalogue)."), myListBucket,
          toCatalogue },
        { restoreButton, juce::translate ("< Restore"),
          juce::translate ("Un-blacklist the selected plugins back into the catalogue (not into My list)."),
          blacklistBucket, toCatalogue },
    };
    for (const auto& move : moves)
    {
        move.button.setButtonText (move.text);
        move.button.setTooltip (move.tooltip);
        move.button.onClick = [this, from = move.from, target = move.target] { moveSelection (from, target); };
        addAndMakeVisible (move.button);
    }

    refreshLists();
    setSize (1100, 640);
}

PluginManagerComponent::~PluginManagerComponent()
{
    searchBox.removeMouseListener (&searchTapToggler);
    stopTimer();
}

PluginBucketList* PluginManagerComponent::getList (PluginBucket bucket) const noexcept
{
    switch (bucket)
    {
        case catalogueBucket:
            return catalogueList.get();
        case myListBucket:
            return myListList.get();
        case blacklistBucket:
            return blacklistList.get();
        default:
            return nullptr;
    }
}

void PluginManagerComponent::moveSelection (PluginBucket from, TargetState target)
{
    auto* list = getList (from);
    if (list == nullptr)
        return;
    const auto selected = list->getSelectedDescriptions();
    if (! selected.isEmpty())
        moveToState (selected, target);
}

void PluginManagerComponent::sortFieldChanged()
{
    const int id = orderByBox.getSelectedId();
    sortField = (id >= 2 && id <= 5) ? static_cast<PluginSortField> (id - 1) : sortByName;
    refreshLists();
}

void PluginManagerComponent::directionClicked()
{
    ascending = ! ascending;
    const auto text = ascending ? juce::translate ("Asc") : juce::translate ("Desc");
    if (directionButton.getButtonText() != text)
        directionButton.setButtonText (text);
    refreshLists();
}

void PluginManagerComponent::clearSearch (bool focusBox)
{
    searchBox.clear();
    refreshLists();
    if (focusBox && searchBox.isShowing())
        searchBox.grabKeyboardFocus();
    clearSearchButton.setVisible (false);
}

void PluginManagerComponent::toggleSearchKeyboard()
{
    searchKeyboard.setVisible (! searchKeyboard.isVisible());
    resized();
}

//==============================================================================
void PluginManagerComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF14141F));
}

void PluginManagerComponent::resized()
{
    auto area = getLocalBounds().reduced (8);

    auto searchRow = area.removeFromTop (28);
    directionButton.setBounds (searchRow.removeFromRight (64));
    searchRow.removeFromRight (4);
    orderByBox.setBounds (searchRow.removeFromRight (150));
    searchRow.removeFromRight (4);
    orderByLabel.setBounds (searchRow.removeFromRight (80));
    searchRow.removeFromRight (8);
    clearSearchButton.setBounds (searchRow.removeFromRight (28));
    searchBox.setBounds (searchRow);
    area.removeFromTop (4);

    if (searchKeyboard.isVisible())
    {
        searchKeyboard.setBounds (area.removeFromTop (180));
        area.removeFromTop (4);
    }

    statusLabel.setBounds (area.removeFromBottom (26));
    area.removeFromBottom (4);

    const int gap = 8;
    const int columnWidth = (area.getWidth() - 2 * gap) / 3;
    juce::Label* titles[] = { &catalogueTitle, &myListTitle, &blacklistTitle };
    PluginBucketList* lists[] = { catalogueList.get(), myListList.get(), blacklistList.get() };
    for (int i = 0; i < 3; ++i)
    {
        auto column = area.removeFromLeft (columnWidth);
        if (i < 2)
            area.removeFromLeft (gap);

        titles[i]->setBounds (column.removeFromTop (24));
        auto buttons = column.removeFromBottom (28);
        column.removeFromBottom (4);
        lists[i]->setBounds (column);

        if (i == 0 || i == 1)
        {
            auto& left = i == 0 ? addToMyListButton : removeButton;
            auto& right = i == 0 ? blacklistFromCatalogueButton : blacklistFromMyListButton;
            left.setBounds (buttons.removeFromLeft (buttons.getWidth() / 2).reduced (2, 0));
            right.setBounds (buttons.reduced (2, 0));
        }
        else
        {
            restoreButton.setBounds (buttons.reduced (2, 0));
        }
    }
}

void PluginManagerComponent::timerCallback() {}
} // namespace ko
