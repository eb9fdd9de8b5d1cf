# Every test that needs a sound server runs once against each private server the tests start
# themselves: PulseAudio, and PipeWire with its session manager and PulseAudio service, as most
# desktops now run it. Each server is a CTest fixture of its name; its tests carry its name as
# label and as the first part of the test name ("pulse.audio.SoundServer.X",
# "pipewire.audio.SoundServer.X"), take turns on its sinks, and find it through
#   PULSE_SERVER             the server's address
#   IQTONE_TEST_SINK         the default null sink, whose monitor they record
#   IQTONE_TEST_SERVER_CTL   the script that starts and stops the server ("$CTL start|stop $DIR"),
#   IQTONE_TEST_SERVER_DIR   for tests that take the server away and bring it back.
# A server that cannot start fails its setup, and with it every test that needs it.

set(IQTONE_SOUND_SERVERS pulse pipewire)
set(IQTONE_pulse_SERVER_SUBPATH native)
set(IQTONE_pipewire_SERVER_SUBPATH run/pulse/native)

foreach(server IN LISTS IQTONE_SOUND_SERVERS)
  set(dir ${CMAKE_BINARY_DIR}/${server}-test)
  set(ctl ${CMAKE_SOURCE_DIR}/scripts/${server}-test-server.sh)
  add_test(NAME ${server}_server_start COMMAND ${ctl} start ${dir})
  add_test(NAME ${server}_server_stop COMMAND ${ctl} stop ${dir})
  set_tests_properties(${server}_server_start PROPERTIES FIXTURES_SETUP ${server}
                                                         LABELS "${server};sound")
  set_tests_properties(${server}_server_stop PROPERTIES FIXTURES_CLEANUP ${server}
                                                        LABELS "${server};sound")
  set(IQTONE_${server}_TEST_ENVIRONMENT
      "PULSE_SERVER=unix:${dir}/${IQTONE_${server}_SERVER_SUBPATH}"
      "IQTONE_TEST_SINK=iqtest"
      "IQTONE_TEST_SERVER_CTL=${ctl}"
      "IQTONE_TEST_SERVER_DIR=${dir}")
endforeach()
# The PulseAudio server alone, for a test that has to name one.
set(IQTONE_PULSE_DIR ${CMAKE_BINARY_DIR}/pulse-test)
set(IQTONE_PULSE_SERVER unix:${IQTONE_PULSE_DIR}/native)

# The CTest properties of one sound test on one server, as arguments of set_tests_properties.
function(_iqtone_sound_test_properties out server)
  cmake_parse_arguments(PARSE_ARGV 2 arg "RUN_SERIAL" "TIMEOUT" "LABELS;ENVIRONMENT")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set(labels ${arg_LABELS} sound ${server})
  set(environment ${IQTONE_${server}_TEST_ENVIRONMENT} ${arg_ENVIRONMENT})
  # Bracket arguments keep the lists whole when the text is read back as CMake code.
  set(props "LABELS [==[${labels}]==] FIXTURES_REQUIRED ${server} RESOURCE_LOCK ${server}_sinks")
  string(APPEND props " TIMEOUT ${arg_TIMEOUT} ENVIRONMENT [==[${environment}]==]")
  if(arg_RUN_SERIAL)
    string(APPEND props " RUN_SERIAL TRUE")
  endif()
  set(${out} "${props}" PARENT_SCOPE)
endfunction()

# The options common to both functions below, as parsed into arg_*, to hand on to
# _iqtone_sound_test_properties.
macro(_iqtone_sound_test_options out)
  set(${out} LABELS ${arg_LABELS} ENVIRONMENT ${arg_ENVIRONMENT})
  if(arg_TIMEOUT)
    list(APPEND ${out} TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_RUN_SERIAL)
    list(APPEND ${out} RUN_SERIAL)
  endif()
endmacro()

# iqtone_discover_sound_tests(<gtest target> PREFIX <name prefix> [LABELS ...] [ENVIRONMENT ...]
#                             [TIMEOUT <s>] [RUN_SERIAL])
# Registers every test the target holds once per sound server, also those added later.
function(iqtone_discover_sound_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RUN_SERIAL" "PREFIX;TIMEOUT" "LABELS;ENVIRONMENT")
  _iqtone_sound_test_options(pass_on)
  # gtest_discover_tests hands a list-valued property on as separate words, so the properties
  # are set by a file CTest reads after the discovered tests, on their lists.
  set(script "")
  foreach(server IN LISTS IQTONE_SOUND_SERVERS)
    set(list_var ${target}_${server}_TESTS)
    gtest_discover_tests(${target} TEST_PREFIX "${server}.${arg_PREFIX}" TEST_LIST ${list_var}
                         DISCOVERY_TIMEOUT 30)
    _iqtone_sound_test_properties(props ${server} ${pass_on})
    string(APPEND script "if(${list_var})\n"
                         "  set_tests_properties(\${${list_var}} PROPERTIES ${props})\n"
                         "endif()\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sound_test_properties.cmake)
  file(WRITE ${file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# iqtone_add_sound_test(<name> COMMAND <command...> [LABELS ...] [ENVIRONMENT ...]
#                       [TIMEOUT <s>] [RUN_SERIAL])
# Adds one test per sound server, named <server>.<name>.
function(iqtone_add_sound_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RUN_SERIAL" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT")
  _iqtone_sound_test_options(pass_on)
  foreach(server IN LISTS IQTONE_SOUND_SERVERS)
    add_test(NAME ${server}.${name} COMMAND ${arg_COMMAND})
    _iqtone_sound_test_properties(props ${server} ${pass_on})
    cmake_language(EVAL CODE "set_tests_properties([==[${server}.${name}]==] PROPERTIES ${props})")
  endforeach()
endfunction()

# The private JACK server (jackd with its dummy driver, no real-time), for the tests of the JACK
# backend: a fixture "jack" of its own, label "jack", beside the two above. They find it through
#   JACK_DEFAULT_SERVER      its server name (made from its folder, as the script makes it)
#   IQTONE_TEST_SERVER_CTL   scripts/jack-test-server.sh, and
#   IQTONE_TEST_SERVER_DIR   its folder, for tests that take it away and bring it back.
set(IQTONE_JACK_DIR ${CMAKE_BINARY_DIR}/jack-test)
set(IQTONE_JACK_CTL ${CMAKE_SOURCE_DIR}/scripts/jack-test-server.sh)
string(MD5 _iqtone_jack_hash "${IQTONE_JACK_DIR}")
string(SUBSTRING "${_iqtone_jack_hash}" 0 12 _iqtone_jack_hash)
set(IQTONE_JACK_SERVER_NAME iqtest-${_iqtone_jack_hash})
add_test(NAME jack_server_start COMMAND ${IQTONE_JACK_CTL} start ${IQTONE_JACK_DIR})
add_test(NAME jack_server_stop COMMAND ${IQTONE_JACK_CTL} stop ${IQTONE_JACK_DIR})
set_tests_properties(jack_server_start PROPERTIES FIXTURES_SETUP jack LABELS "jack;sound")
set_tests_properties(jack_server_stop PROPERTIES FIXTURES_CLEANUP jack LABELS "jack;sound")
set(IQTONE_jack_TEST_ENVIRONMENT
    "JACK_DEFAULT_SERVER=${IQTONE_JACK_SERVER_NAME}"
    "JACK_NO_START_SERVER=1"
    "IQTONE_TEST_SERVER_CTL=${IQTONE_JACK_CTL}"
    "IQTONE_TEST_SERVER_DIR=${IQTONE_JACK_DIR}")

# PipeWire's JACK service, on the private PipeWire above: libjack's stand-in from PipeWire
# (Debian's pipewire-jack; what pw-jack puts first on the library path).
find_library(IQTONE_PIPEWIRE_LIBJACK NAMES libjack.so.0
             PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pipewire-0.3/jack NO_DEFAULT_PATH)
if(IQTONE_PIPEWIRE_LIBJACK)
  get_filename_component(_iqtone_pipewire_jack_dir ${IQTONE_PIPEWIRE_LIBJACK} DIRECTORY)
  set(IQTONE_PIPEWIRE_JACK_ENVIRONMENT
      "LD_LIBRARY_PATH=${_iqtone_pipewire_jack_dir}"
      "PIPEWIRE_RUNTIME_DIR=${CMAKE_BINARY_DIR}/pipewire-test/run")
else()
  message(WARNING "PipeWire's libjack (pipewire-jack) is missing: the JACK tests run on jackd "
                  "only (scripts/deps.sh test installs it)")
endif()

# iqtone_discover_jack_tests(<gtest target> PREFIX <name prefix> [LABELS ...] [ENVIRONMENT ...]
#                            [TIMEOUT <s>] [RUN_SERIAL])
# Registers every test the target holds against the private JACK server, named
# "jack.<prefix><test>", and against PipeWire's JACK service, "pipewire.jack.<prefix><test>"; one
# at a time on each.
function(iqtone_discover_jack_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RUN_SERIAL" "PREFIX;TIMEOUT" "LABELS;ENVIRONMENT")
  _iqtone_sound_test_options(pass_on)
  set(script "")
  set(servers jack)
  if(IQTONE_PIPEWIRE_LIBJACK)
    list(APPEND servers pipewire)
  endif()
  foreach(server IN LISTS servers)
    set(list_var ${target}_${server}_jack_TESTS)
    if(server STREQUAL jack)
      set(prefix "jack.${arg_PREFIX}")
      _iqtone_sound_test_properties(props jack ${pass_on})
    else()
      set(prefix "pipewire.jack.${arg_PREFIX}")
      set(arg_LABELS ${arg_LABELS} jack)
      set(arg_ENVIRONMENT ${arg_ENVIRONMENT} ${IQTONE_PIPEWIRE_JACK_ENVIRONMENT})
      _iqtone_sound_test_options(pipewire_pass_on)
      _iqtone_sound_test_properties(props pipewire ${pipewire_pass_on})
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "${prefix}" TEST_LIST ${list_var}
                         DISCOVERY_TIMEOUT 30)
    string(APPEND script "if(${list_var})\n"
                         "  set_tests_properties(\${${list_var}} PROPERTIES ${props})\n"
                         "endif()\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_jack_test_properties.cmake)
  file(WRITE ${file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
