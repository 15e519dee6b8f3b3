#include "App/KOStagebayApplication.h"
#include "Platform/JackServerProbe.h"

#include <cstring>

JUCE_CREATE_APPLICATION_DEFINE (ko::KOStagebayApplication)

int main (int argc, char* argv[])
{
    // A probe child answers before anything of the application starts: no settings, no
    // log, no single-instance lock.
    if (argc == 2 && std::strcmp (argv[1], ko::platform::JackServerProbe::childSwitch) == 0)
        return ko::platform::JackServerProbe::runChild();

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
