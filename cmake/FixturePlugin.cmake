# Fixture VST3 plugins: shared objects in Linux VST3 bundles
# (<Name>.vst3/Contents/x86_64-linux/<Name>.so), each with its own name and plugin code.
#
# JUCE's VST3 wrapper is by far the costliest source to compile, so the bundles share it:
# the wrapper is compiled once per kind (effect, instrument) and the plugin code once for all,
# with the bundle's identity (name, plugin code) and behaviour read from symbols that
# Tests/Fixtures/Plugins/FixtureEntry.cpp defines. That one small file is compiled per bundle
# with the bundle's settings; adding a bundle costs that compile and a link.
#
#   ko_add_fixture_plugin(<Name> CODE <8 hex digits> MODE <mode> [BALLAST])
#       MODE: a KO_FIXTURE_MODE_* suffix of FixtureIdentity.h (GAIN, LATENCY, ...);
#             INSTRUMENT takes the instrument wrapper
#       BALLAST: a binary of more than 8 MiB
#   ko_add_raw_vst3_fixture(<Name> [CASE_PAIR])
#       a module on the bare VST3 SDK interfaces (RawShellFactory.cpp)
set(KO_FIXTURE_PLUGIN_DIR "${CMAKE_BINARY_DIR}/fixture-plugins")
set(KO_FIXTURE_SOURCE_DIR "${CMAKE_SOURCE_DIR}/Tests/Fixtures/Plugins")
set(KO_VST3_SDK_DIR "${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK")

# The JUCE plugin client's settings. Name and plugin code are the bundle's own symbols.
set(KO_FIXTURE_CLIENT_DEFINITIONS
    JucePlugin_Name=ko_fixture_name
    JucePlugin_Desc=ko_fixture_name
    JucePlugin_PluginCode=ko_fixture_code
    JucePlugin_Manufacturer="KO Fixtures"
    JucePlugin_ManufacturerWebsite=""
    JucePlugin_ManufacturerEmail=""
    JucePlugin_ManufacturerCode=0x4b4f4678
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
    JucePlugin_AUMainType=0
    JucePlugin_AUSubType=JucePlugin_PluginCode
    JucePlugin_AUExportPrefix=KOFixtureAU
    JucePlugin_AUExportPrefixQuoted="KOFixtureAU"
    JucePlugin_AUManufacturerCode=JucePlugin_ManufacturerCode
    JucePlugin_CFBundleIdentifier=org.kofixtures.plugin
    JucePlugin_AAXIdentifier=org.kofixtures.plugin
    JucePlugin_AAXManufacturerCode=JucePlugin_ManufacturerCode
    JucePlugin_AAXProductId=JucePlugin_PluginCode
    JucePlugin_AAXCategory=0
    JucePlugin_AAXDisableBypass=0
    JucePlugin_AAXDisableMultiMono=0
    JucePlugin_IAAType=0
    JucePlugin_IAASubType=JucePlugin_PluginCode
    JucePlugin_IAAName="KO Fixture"
    JucePlugin_VSTNumMidiInputs=16
    JucePlugin_VSTNumMidiOutputs=16
    JucePlugin_ARAFactoryID="org.kofixtures.factory"
    JucePlugin_ARADocumentArchiveID="org.kofixtures.archive"
    JucePlugin_ARACompatibleArchiveIDs=""
    JucePlugin_ARAContentTypes=0
    JucePlugin_ARATransformationFlags=0)

function(_ko_fixture_object_library target)
    target_link_libraries(${target} PRIVATE ko_juce)
    target_include_directories(${target} PRIVATE "${KO_VST3_SDK_DIR}" "${KO_FIXTURE_SOURCE_DIR}")
    target_compile_definitions(${target} PRIVATE ${KO_FIXTURE_CLIENT_DEFINITIONS})
    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# JUCE's VST3 wrapper, once per kind of plugin: whether it is a synth with a MIDI input is
# decided by the preprocessor inside the wrapper.
function(_ko_fixture_wrapper kind is_synth category)
    set(target "ko_fixture_wrapper_${kind}")
    add_library(${target} OBJECT
        "${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp")
    _ko_fixture_object_library(${target})
    target_compile_definitions(${target} PRIVATE
        JucePlugin_IsSynth=${is_synth}
        JucePlugin_WantsMidiInput=${is_synth}
        JucePlugin_Vst3Category="${category}")
    # The wrapper reads the bundle's name and code from symbols, declared here.
    target_compile_options(${target} PRIVATE -w -include "${KO_FIXTURE_SOURCE_DIR}/FixtureIdentity.h")
endfunction()

if(NOT TARGET ko_fixture_shared)
    _ko_fixture_wrapper(effect 0 "Fx")
    _ko_fixture_wrapper(instrument 1 "Instrument|Synth")

    # The plugin code of every mode and JUCE's small client utilities, compiled once.
    add_library(ko_fixture_shared OBJECT
        "${KO_FIXTURE_SOURCE_DIR}/FixturePlugins.cpp"
        "${KO_FIXTURE_SOURCE_DIR}/FixtureFaults.cpp"
        "${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_utils.cpp")
    _ko_fixture_object_library(ko_fixture_shared)
    target_compile_definitions(ko_fixture_shared PRIVATE
        JucePlugin_IsSynth=0 JucePlugin_WantsMidiInput=0 JucePlugin_Vst3Category="Fx")
    target_compile_options(ko_fixture_shared PRIVATE -include "${KO_FIXTURE_SOURCE_DIR}/FixtureIdentity.h")
    set_source_files_properties(
        "${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_utils.cpp"
        TARGET_DIRECTORY ko_fixture_shared PROPERTIES COMPILE_OPTIONS -w)
    target_link_libraries(ko_fixture_shared PRIVATE ko_warnings)
endif()

# Bundle layout, symbol privacy and size shared by both kinds of fixture module.
function(_ko_fixture_module target name)
    set_target_properties(${target} PROPERTIES
        PREFIX ""
        OUTPUT_NAME "${name}"
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        LIBRARY_OUTPUT_DIRECTORY "${KO_FIXTURE_PLUGIN_DIR}/${name}.vst3/Contents/x86_64-linux")
    # Stripped: a scan treats a binary of 8 MiB or more as heavy, so a fixture must weigh what
    # its code weighs (about 5 MiB optimised; debug information alone would be 50 MiB). Debug
    # and sanitizer builds make even the stripped code heavier than 8 MiB.
    target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--strip-all)
    target_link_libraries(${target} PRIVATE ko_warnings)
    # ko_fixture_plugins (Tests/Fixtures) builds every bundle made here.
    set_property(GLOBAL APPEND PROPERTY KO_FIXTURE_TARGETS ${target})
endfunction()

function(ko_add_fixture_plugin name)
    cmake_parse_arguments(ARG "BALLAST" "CODE;MODE" "" ${ARGN})
    set(target "fixture_${name}")
    if(ARG_MODE STREQUAL "INSTRUMENT")
        set(wrapper ko_fixture_wrapper_instrument)
    else()
        set(wrapper ko_fixture_wrapper_effect)
    endif()
    if(ARG_BALLAST)
        set(ballast 1)
    else()
        set(ballast 0)
    endif()
    add_library(${target} MODULE "${KO_FIXTURE_SOURCE_DIR}/FixtureEntry.cpp")
    target_include_directories(${target} PRIVATE "${KO_FIXTURE_SOURCE_DIR}")
    target_compile_definitions(${target} PRIVATE
        KO_FIXTURE_NAME="${name}"
        KO_FIXTURE_CODE=0x${ARG_CODE}
        KO_FIXTURE_MODE=KO_FIXTURE_MODE_${ARG_MODE}
        KO_FIXTURE_BALLAST=${ballast})
    target_link_libraries(${target} PRIVATE ${wrapper} ko_fixture_shared ko_juce)
    _ko_fixture_module(${target} ${name})
    # Keep the statically linked JUCE private to the plugin: the host has its own.
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)
endfunction()

function(ko_add_raw_vst3_fixture name)
    cmake_parse_arguments(ARG "CASE_PAIR" "" "" ${ARGN})
    set(target "fixture_${name}")
    if(ARG_CASE_PAIR)
        set(case_pair 1)
    else()
        set(case_pair 0)
    endif()
    add_library(${target} MODULE "${KO_FIXTURE_SOURCE_DIR}/RawShellFactory.cpp")
    target_include_directories(${target} SYSTEM PRIVATE "${KO_VST3_SDK_DIR}")
    target_compile_definitions(${target} PRIVATE KO_RAW_SHELL_CASE_PAIR=${case_pair})
    _ko_fixture_module(${target} ${name})
endfunction()
