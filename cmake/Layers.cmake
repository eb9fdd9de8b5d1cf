# The layers of the tree, from the bottom up, and what each may use: the folders whose headers
# its sources include, the libraries its libraries link, and the Qt modules of either. A layer
# uses only layers below it (the programs use any library layer, never another program), so a
# wrong include or link fails the configure step (links) or the layers test (includes).
#
# Read by the configure step (iqtone_layer, iqtone_check_layer_links) and by the include check,
# cmake/CheckLayerIncludes.cmake, which runs as a test.

# Every layer may include the generated version header ("iqtone/version.h") and link it.
set(IQTONE_LAYERS dsp measure audio engine loopcal remote panel app render analyze calibrate)

set(IQTONE_LAYER_dsp_USES "")
set(IQTONE_LAYER_dsp_QT "")
set(IQTONE_LAYER_measure_USES dsp)
set(IQTONE_LAYER_measure_QT "")
set(IQTONE_LAYER_audio_USES dsp)
set(IQTONE_LAYER_audio_QT Core)
set(IQTONE_LAYER_engine_USES dsp measure audio)
set(IQTONE_LAYER_engine_QT Core)
set(IQTONE_LAYER_loopcal_USES dsp measure audio)
set(IQTONE_LAYER_loopcal_QT Core Gui)
set(IQTONE_LAYER_remote_USES dsp measure audio engine)
set(IQTONE_LAYER_remote_QT Core Network)
set(IQTONE_LAYER_panel_USES dsp measure audio engine loopcal)
set(IQTONE_LAYER_panel_QT Core Gui Widgets)
# The programs.
set(IQTONE_LAYER_app_USES dsp measure audio engine loopcal remote panel)
set(IQTONE_LAYER_app_QT Core Gui Widgets Network)
set(IQTONE_LAYER_render_USES dsp measure)
set(IQTONE_LAYER_render_QT "")
set(IQTONE_LAYER_analyze_USES dsp measure audio)
set(IQTONE_LAYER_analyze_QT Core)
set(IQTONE_LAYER_calibrate_USES dsp measure audio loopcal)
set(IQTONE_LAYER_calibrate_QT Core Gui)

# Marks a library or program of the tree as a member of layer (one of IQTONE_LAYERS, which is also
# the folder its sources live in).
function(iqtone_layer target layer)
  if(NOT layer IN_LIST IQTONE_LAYERS)
    message(FATAL_ERROR "iqtone_layer(${target} ${layer}): no such layer; the layers are ${IQTONE_LAYERS}")
  endif()
  set_target_properties(${target} PROPERTIES IQTONE_LAYER ${layer})
  set_property(GLOBAL APPEND PROPERTY IQTONE_LAYERED_TARGETS ${target})
endfunction()

# The layer of a linked item: a target's own (through an alias), "version" for the generated
# header, "qt:<Module>" for a Qt library, empty for anything else (system libraries).
function(_iqtone_layer_of item out)
  set(layer "")
  if(item MATCHES "^Qt6::(.+)$")
    set(layer "qt:${CMAKE_MATCH_1}")
  elseif(TARGET ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    get_target_property(own ${item} IQTONE_LAYER)
    if(own)
      set(layer ${own})
    elseif(item STREQUAL "iqtone_version")
      set(layer version)
    elseif(item MATCHES "^iqtone")
      set(layer unstated)
    endif()
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# Fails the configure step when a layered target links a library of a layer it may not use, a
# library of the tree that states no layer, or a Qt module its layer does not allow.
function(iqtone_check_layer_links)
  get_property(targets GLOBAL PROPERTY IQTONE_LAYERED_TARGETS)
  set(faults "")
  foreach(target IN LISTS targets)
    get_target_property(layer ${target} IQTONE_LAYER)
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
