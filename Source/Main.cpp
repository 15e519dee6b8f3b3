#include "App/KOStagebayApplication.h"

START_JUCE_APPLICATION (ko::KOStagebayApplication)
