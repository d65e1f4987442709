# Every third-party dependency comes from a Debian package (tools/install-deps).
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
if(ORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(PkgConfig REQUIRED)

# libsndfile
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
add_library(orvane::sndfile ALIAS PkgConfig::SNDFILE)

# SDL2: the game-controller API of the gamepad service.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
add_library(orvane::sdl2 ALIAS PkgConfig::SDL2)

# RtMidi and libjack: the MIDI port layer and its hot-plug watcher.
pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
add_library(orvane::rtmidi ALIAS PkgConfig::RTMIDI)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
add_library(orvane::jack ALIAS PkgConfig::JACK)

# oscpack: headers in /usr/include/oscpack, one shared library.
find_path(OSCPACK_INCLUDE_DIR osc/OscReceivedElements.h PATH_SUFFIXES oscpack REQUIRED)
find_library(OSCPACK_LIBRARY oscpack REQUIRED)
add_library(orvane_oscpack INTERFACE)
target_include_directories(orvane_oscpack SYSTEM INTERFACE ${OSCPACK_INCLUDE_DIR})
target_link_libraries(orvane_oscpack INTERFACE ${OSCPACK_LIBRARY})
add_library(orvane::oscpack ALIAS orvane_oscpack)

# Ableton Link (header-only) with standalone asio.
find_package(AbletonLink CONFIG REQUIRED PATHS /usr/share/cmake/AbletonLinkConfig)
add_library(orvane_link INTERFACE)
target_link_libraries(orvane_link INTERFACE Ableton::Link)
add_library(orvane::link ALIAS orvane_link)

# JUCE: its module targets compile their sources into every target that links
# them, so they are compiled once here into one static library.
if(ORVANE_BUILD_JUCE)
  find_package(JUCE CONFIG REQUIRED)
  pkg_check_modules(ALSA REQUIRED alsa)
  add_library(orvane_juce STATIC)
  target_link_libraries(orvane_juce PRIVATE
    juce::juce_core juce::juce_events juce::juce_audio_basics
    juce::juce_audio_devices juce::juce_recommended_config_flags)
  target_compile_definitions(orvane_juce PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_MODULE_AVAILABLE_juce_core=1
    JUCE_MODULE_AVAILABLE_juce_events=1
    JUCE_MODULE_AVAILABLE_juce_audio_basics=1
    JUCE_MODULE_AVAILABLE_juce_audio_devices=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_JACK=1
    JUCE_ALSA=1
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    # The main loop pumps the message thread with runDispatchLoopUntil.
    JUCE_MODAL_LOOPS_PERMITTED=1)
  target_include_directories(orvane_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:orvane_juce,INCLUDE_DIRECTORIES>)
  target_link_libraries(orvane_juce INTERFACE ${ALSA_LIBRARIES} dl Threads::Threads rt)
  # Under ThreadSanitizer JUCE's audio devices are not instrumented. libjack
  # ends a client's process thread with an asynchronous cancel when the
  # client is deactivated (a JACK device closed, as every reopen does), and
  # that thread spends its first cycles in the tool's report of the known
  # races of JUCE's JACK device (tools/tsan-suppressions.txt), under the
  # tool's lock of all threads: cancelled there, it leaves the lock held and
  # the close's join waits on it for ever (the boot on JACK hung so). The
  # races stay suppressed by name; the program's own code stays checked,
  # and the locks JUCE takes are still seen.
  if(ORVANE_TSAN)
    set_source_files_properties(${JUCE_MODULES_DIR}/juce_audio_devices/juce_audio_devices.cpp
      TARGET_DIRECTORY orvane_juce PROPERTIES COMPILE_OPTIONS -fno-sanitize=thread)
  endif()
  add_library(orvane::juce ALIAS orvane_juce)
endif()
