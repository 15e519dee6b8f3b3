#include "UI/Main/MainComponent.h"

#include "Engine/AudioEngine.h"
#include "UI/Main/SessionMenu.h"

namespace ko
{
void MainComponent::onSessionClicked()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // One instance for the life of the process: an open menu holds only a weak reference
    // to its look-and-feel, and a menu may outlive this component.
    static SessionMenuLookAndFeel bigMenuLnF;

    auto state = readSessionMenuState (engine.sessionManager);
    auto menu = makeSessionMenu (state, &bigMenuLnF);

    // The ids of the recent entries mean positions in this list, so the answer is read
    // against the list the menu was built from, not a list that changed while it was open.
    juce::Component::SafePointer<MainComponent> self (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withMinimumWidth (360),
                        [self, recents = std::move (state.recentPaths)] (int result)
                        {
                            if (auto* main = self.getComponent())
                                main->handleSessionMenuResult (result, recents);
                        });
}

void MainComponent::handleSessionMenuResult (int result, const juce::StringArray& recentPaths)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto& session = engine.sessionManager;

    switch (result)
    {
        case sessionMenuNew:
            newSessionFlow();
            return;
        case sessionMenuOpen:
            openSessionFlow();
            return;
        case sessionMenuSave:
            saveSessionFlow();
            return;
        case sessionMenuSaveAs:
            saveSessionAsFlow();
            return;
        case sessionMenuClose:
            closeSessionFlow();
            return;
        case sessionMenuLoadAutosave:
            // The autosave may have gone while the menu was open.
            if (session.hasAutosave())
                loadLatestAutosaveFlow();
            return;
        case sessionMenuWelcome:
        {
            // After the menu's own window has gone, and never on a deleted component.
            juce::WeakReference<MainComponent> self (this);
            juce::MessageManager::callAsync (
                [self]
                {
                    if (self != nullptr)
                        self->showWelcomeDialog();
                });
            return;
        }
        default:
            break;
    }

    const int n = recentPaths.size();

    // A recent file that vanished since the menu was built still goes to openSession,
    // which reports it; the menu asks nothing about unsaved changes here.
    if (result >= sessionMenuOpenRecentBase && result < sessionMenuOpenRecentBase + n)
        session.openSession (juce::File (recentPaths[result - sessionMenuOpenRecentBase]));
    else if (result >= sessionMenuRemoveRecentBase && result < sessionMenuRemoveRecentBase + n)
        session.removeFromRecents (juce::File (recentPaths[result - sessionMenuRemoveRecentBase]));
}
} // namespace ko
