# Fixture VST3 plugins: a shared object in a Linux VST3 bundle, built from one
# processor source plus JUCE's VST3 wrapper, linked against the one JUCE library.
#   ko_add_fixture_plugin(<Name> CODE <4 chars> SOURCES <files> [SYNTH])
set(KO_FIXTURE_PLUGIN_DIR "${CMAKE_BINARY_DIR}/fixture-plugins")

function(ko_add_fixture_plugin name)
    cmake_parse_arguments(ARG "SYNTH" "CODE" "SOURCES" ${ARGN})
    set(target "fixture_${name}")
    add_library(${target} MODULE ${ARG_SOURCES}
        "${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp"
        "${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_utils.cpp")
    if(ARG_SYNTH)
        set(is_synth 1)
        set(midi_in 1)
    else()
        set(is_synth 0)
        set(midi_in 0)
    endif()
    target_include_directories(${target} PRIVATE
        "${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK"
        "${CMAKE_SOURCE_DIR}/Tests/Fixtures")
    target_compile_definitions(${target} PRIVATE
        JucePlugin_Name="${name}"
        JucePlugin_Desc="${name}"
        JucePlugin_Manufacturer="KO Fixtures"
        JucePlugin_ManufacturerWebsite=""
        JucePlugin_ManufacturerEmail=""
        JucePlugin_ManufacturerCode=0x4b4f4678
        JucePlugin_PluginCode=0x${ARG_CODE}
        JucePlugin_IsSynth=${is_synth}
        JucePlugin_WantsMidiInput=${midi_in}
        JucePlugin_ProducesMidiOutput=0
        JucePlugin_IsMidiEffect=0
        JucePlugin_EditorRequiresKeyboardFocus=0
        JucePlugin_Version=1.0.0
        JucePlugin_VersionCode=0x10000
        JucePlugin_VersionString="1.0.0"
        JucePlugin_Build_VST=0
        JucePlugin_Build_VST3=1
        JucePlugin_Build_AU=0
        JucePlugin_Build_AUv3=0
        JucePlugin_Build_AAX=0
        JucePlugin_Build_Standalone=0
        JucePlugin_Build_Unity=0
        JucePlugin_Build_LV2=0
        JucePlugin_Enable_IAA=0
        JucePlugin_Enable_ARA=0
        JucePlugin_VSTUniqueID=JucePlugin_PluginCode
        JucePlugin_VSTCategory=kPlugCategEffect
        JucePlugin_Vst3Category="Fx"
        JucePlugin_AUMainType=0
        JucePlugin_AUSubType=JucePlugin_PluginCode
        JucePlugin_AUExportPrefix=${name}AU
        JucePlugin_AUExportPrefixQuoted="${name}AU"
        JucePlugin_AUManufacturerCode=JucePlugin_ManufacturerCode
        JucePlugin_CFBundleIdentifier=org.kofixtures.${name}
        JucePlugin_AAXIdentifier=org.kofixtures.${name}
        JucePlugin_AAXManufacturerCode=JucePlugin_ManufacturerCode
        JucePlugin_AAXProductId=JucePlugin_PluginCode
        JucePlugin_AAXCategory=0
        JucePlugin_AAXDisableBypass=0
        JucePlugin_AAXDisableMultiMono=0
        JucePlugin_IAAType=0
        JucePlugin_IAASubType=JucePlugin_PluginCode
        JucePlugin_IAAName="${name}"
        JucePlugin_VSTNumMidiInputs=16
        JucePlugin_VSTNumMidiOutputs=16
        JucePlugin_ARAFactoryID="org.kofixtures.${name}.factory"
        JucePlugin_ARADocumentArchiveID="org.kofixtures.${name}.archive"
        JucePlugin_ARACompatibleArchiveIDs=""
        JucePlugin_ARAContentTypes=0
        JucePlugin_ARATransformationFlags=0
        )
    target_link_libraries(${target} PRIVATE ko_juce)
    set_target_properties(${target} PROPERTIES
        PREFIX ""
        OUTPUT_NAME "${name}"
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        LIBRARY_OUTPUT_DIRECTORY "${KO_FIXTURE_PLUGIN_DIR}/${name}.vst3/Contents/x86_64-linux")
    # Keep the statically linked JUCE private to the plugin: the host has its own.
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic -Wl,--no-undefined)
    target_compile_options(${target} PRIVATE -w)
endfunction()
