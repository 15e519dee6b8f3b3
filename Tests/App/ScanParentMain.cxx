// A stand-in parent for scanner-child tests: launches the host as a scanner child
// through JUCE's coordinator, prints the child's pid, then waits to be killed.
#include <juce_events/juce_events.h>

#include "Platform/ProcessTable.h"

#include <unistd.h>

#include <iostream>
#include <thread>

namespace
{
class Coordinator : public juce::ChildProcessCoordinator
{
public:
    void handleMessageFromWorker (const juce::MemoryBlock&) override {}
};
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        return 64;

    juce::ScopedJuceInitialiser_GUI juce;
    Coordinator coordinator;
    if (! coordinator.launchWorkerProcess (juce::File (argv[1]), "KOStagebayPluginScanner", 10000))
        return 65;

    int childPid = 0;
    for (int attempt = 0; attempt < 200 && childPid == 0; ++attempt)
    {
        for (int pid : ko::platform::listAllPids())
            if (const auto info = ko::platform::describe (pid); info && info->parentPid == (int) getpid())
                childPid = pid;
        if (childPid == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    std::cout << "CHILD " << childPid << std::endl;
    for (;;)
        pause();
}
