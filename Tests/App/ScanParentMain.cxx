// A stand-in parent for scanner-child tests: holds a coordinator that launches the host
// (argv[1]) as a scanner child, prints the child's pid, then waits to be killed.
#include <juce_events/juce_events.h>

#include "Scanning/PluginScannerCoordinator.h"

#include <unistd.h>

#include <iostream>

int main (int argc, char** argv)
{
    if (argc < 2)
        return 64;

    juce::ScopedJuceInitialiser_GUI juce;
    ko::PluginScannerCoordinator coordinator { juce::File (juce::CharPointer_UTF8 (argv[1])) };
    if (! coordinator.isConnected())
        return 65;

    std::cout << "CHILD " << coordinator.getChildPid() << " PIPES " << coordinator.getPipeFolder().getFullPathName()
              << std::endl;
    for (;;)
        pause();
}
