/*
 * Builds the JUCE options that place the settings file and time its saves, keeping the scan
 * bench's name and folder apart.
 */
#include "Foundation/SettingsOptions.h"

namespace ko
{
juce::PropertiesFile::Options settingsOptions (bool scanBench)
{
    juce::PropertiesFile::Options options;
    options.applicationName = scanBench ? "KOStagebay-ScanBench" : "KOStagebay";
    // JUCE puts the folder straight under the home folder on Linux.
    options.folderName = scanBench ? ".config/Corradine/KOStagebay-ScanBench" : ".config/Corradine/KOStagebay";
    options.osxLibrarySubFolder = "Application Support";
    options.filenameSuffix = ".settings";
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // Each change restarts this delay, so a burst of edits ends in one write; saveIfNeeded() does
    // not wait for it.
    options.millisecondsBeforeSaving = 3000;
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    return options;
}
} // namespace ko
