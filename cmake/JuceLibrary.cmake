# JUCE is compiled exactly once, into one static library that the executable,
# the tests, the benchmarks and the fixture plugins all link. Position-independent
# and with hidden visibility, so a fixture plugin's copy stays private to its .so.

set(KO_JUCE_DEFINITIONS
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_DARK_SPLASH_SCREEN=1
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_VST=0
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_LV2=0
    JUCE_PLUGINHOST_AU=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_LOAD_CURL_SYMBOLS_LAZILY=1
    JUCE_JACK=1
    JUCE_ALSA=1
    JUCE_USE_XRANDR=1
    JUCE_USE_XINERAMA=1
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
    JUCE_APPLICATION_NAME_STRING="Corradine Stagebay"
    JUCE_APPLICATION_VERSION_STRING="${PROJECT_VERSION}")

add_library(ko_juce STATIC)
target_link_libraries(ko_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_cryptography
    PUBLIC
        juce::juce_recommended_config_flags
        juce::juce_recommended_lto_flags)

target_compile_definitions(ko_juce PUBLIC ${KO_JUCE_DEFINITIONS}
    $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>)
# Consumers see the module headers and the module availability macros.
target_include_directories(ko_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:ko_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(ko_juce INTERFACE
    $<TARGET_PROPERTY:ko_juce,COMPILE_DEFINITIONS>)
set_target_properties(ko_juce PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
# JUCE's own sources are not held to our warning level.
target_compile_options(ko_juce PRIVATE -w)

# Debian strips JUCE's bundled codecs and links the system ones instead.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KO_CODECS REQUIRED IMPORTED_TARGET
    flac vorbis vorbisenc vorbisfile ogg libpng libjpeg zlib)
pkg_check_modules(KO_LINUX_DEPS REQUIRED IMPORTED_TARGET
    alsa freetype2 fontconfig x11 xext xrandr xinerama xcursor xcomposite xrender jack)
find_package(Threads REQUIRED)
target_link_libraries(ko_juce PUBLIC
    PkgConfig::KO_CODECS PkgConfig::KO_LINUX_DEPS Threads::Threads ${CMAKE_DL_LIBS} rt)
