# The layers of the tree, from the bottom up, and what each may use: the folders whose headers
# its sources include, the libraries its libraries link, and the Qt modules of either. A layer
# uses only layers below it (the programs use any library layer, never another program), so a
# wrong include or link fails the configure step (links) or the layers test (includes).
#
# A layer is a top folder of the tree, and a library or program belongs to the layer of the
# folder it is defined in. Read by the configure step (iqtone_check_layer_links) and by the
# include check, cmake/CheckLayerIncludes.cmake, which runs as a test.

# Every layer may include the generated version header ("iqtone/version.h") and link it.
set(IQTONE_LAYERS cli fileio dsp measure audio engine loopcal remote panel app render analyze calibrate linearity
    correct)

# The command-line words every program shares (CLI11 refusals in the program's own voice).
set(IQTONE_LAYER_cli_USES "")
set(IQTONE_LAYER_cli_QT "")
# The one writer of every program's files and the text they hold (valid UTF-8).
set(IQTONE_LAYER_fileio_USES "")
set(IQTONE_LAYER_fileio_QT "")
set(IQTONE_LAYER_dsp_USES "")
set(IQTONE_LAYER_dsp_QT "")
set(IQTONE_LAYER_measure_USES fileio dsp)
set(IQTONE_LAYER_measure_QT "")
set(IQTONE_LAYER_audio_USES dsp)
set(IQTONE_LAYER_audio_QT Core)
set(IQTONE_LAYER_engine_USES dsp measure audio)
set(IQTONE_LAYER_engine_QT Core)
# The loop measurements both a program and the bench run live: the calibration and the
# linearity sweep, with their reports and plots (the bench may not link a program's library).
set(IQTONE_LAYER_loopcal_USES cli dsp measure audio)
set(IQTONE_LAYER_loopcal_QT Core Gui)
set(IQTONE_LAYER_remote_USES cli dsp measure audio engine)
set(IQTONE_LAYER_remote_QT Core Network)
set(IQTONE_LAYER_panel_USES fileio dsp measure audio engine loopcal)
set(IQTONE_LAYER_panel_QT Core Gui Widgets)
# The programs.
set(IQTONE_LAYER_app_USES cli fileio dsp measure audio engine loopcal remote panel)
set(IQTONE_LAYER_app_QT Core Gui Widgets Network)
set(IQTONE_LAYER_render_USES cli fileio dsp measure)
set(IQTONE_LAYER_render_QT "")
set(IQTONE_LAYER_analyze_USES cli fileio dsp measure audio)
set(IQTONE_LAYER_analyze_QT Core)
set(IQTONE_LAYER_calibrate_USES cli fileio dsp measure audio loopcal)
set(IQTONE_LAYER_calibrate_QT Core Gui)
set(IQTONE_LAYER_linearity_USES cli fileio dsp measure audio loopcal)
set(IQTONE_LAYER_linearity_QT "")
set(IQTONE_LAYER_correct_USES cli fileio dsp measure audio)
set(IQTONE_LAYER_correct_QT Core)

# The layer of a target of the tree: the top folder it is defined in, when that is a layer;
# empty for the tests, the benchmarks and the packaging.
function(_iqtone_target_layer target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  set(layer "")
  if(top IN_LIST IQTONE_LAYERS)
    set(layer ${top})
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# The layer of a linked item: its target's layer (through an alias), "version" for the
# generated header, "qt:<Module>" for a Qt library, "unlayered" for a library of the tree
# outside the layers, empty for anything else (the system's libraries).
function(_iqtone_layer_of item out)
  set(layer "")
  if(item MATCHES "^Qt6::(.+)$")
    set(layer "qt:${CMAKE_MATCH_1}")
  elseif(TARGET ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(item STREQUAL "iqtone_version")
      set(layer version)
    elseif(NOT imported)
      _iqtone_target_layer(${item} layer)
      if("${layer}" STREQUAL "")
        set(layer unlayered)
      endif()
    endif()
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# The targets defined in dir and below.
function(_iqtone_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _iqtone_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Fails the configure step when a library or program of a layer links a library of a layer it
# may not use, one of the tree outside the layers, or a Qt module its layer does not allow.
function(iqtone_check_layer_links)
  _iqtone_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(faults "")
  foreach(target IN LISTS targets)
    _iqtone_target_layer(${target} layer)
    get_target_property(type ${target} TYPE)
    if("${layer}" STREQUAL "" OR type STREQUAL "UTILITY")
      continue()
    endif()
    set(allowed ${layer} ${IQTONE_LAYER_${layer}_USES} version)
    foreach(module IN LISTS IQTONE_LAYER_${layer}_QT)
      list(APPEND allowed "qt:${module}")
    endforeach()
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(list links interface)
      if(NOT ${list})
        set(${list} "")
      endif()
    endforeach()
    foreach(item IN LISTS links interface)
      # $<LINK_ONLY:x> is how a static library records a private link.
      if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(item ${CMAKE_MATCH_1})
      endif()
      _iqtone_layer_of("${item}" used)
      if("${used}" STREQUAL "" OR used IN_LIST allowed)
        continue()
      endif()
      list(APPEND faults "${target} (layer ${layer}) links ${item} (${used})")
    endforeach()
  endforeach()
  if(faults)
    list(REMOVE_DUPLICATES faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "A library links what is not below its layer (cmake/Layers.cmake):\n  ${text}")
  endif()
endfunction()
