# The include check of the layers: every header a layer's sources include from the tree is of a
# layer it may use, and every Qt header of a module it may use (cmake/Layers.cmake). Run as
#   cmake -DSOURCE_DIR=<tree> -DQT_HEADERS=<Qt's include root> -P CheckLayerIncludes.cmake
# (the test layers.Includes); prints each forbidden include with its file and line and fails.
# With -DSELF_TEST=ON it checks itself first: a planted header of each forbidden kind must be
# found.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

if(NOT SOURCE_DIR OR NOT QT_HEADERS)
  message(FATAL_ERROR "CheckLayerIncludes: SOURCE_DIR and QT_HEADERS are needed")
endif()

# Which Qt module a header belongs to: <QtWidgets/QLabel>, <QtWidgets> or <QLabel>.
file(GLOB qt_module_dirs LIST_DIRECTORIES true RELATIVE ${QT_HEADERS} ${QT_HEADERS}/Qt*)
set(qt_modules "")
foreach(dir IN LISTS qt_module_dirs)
  if(IS_DIRECTORY ${QT_HEADERS}/${dir})
    string(REGEX REPLACE "^Qt" "" module ${dir})
    list(APPEND qt_modules ${module})
    file(GLOB headers RELATIVE ${QT_HEADERS}/${dir} ${QT_HEADERS}/${dir}/Q*)
    set(qt_headers_${module} ${headers})
  endif()
endforeach()
if(NOT qt_modules)
  message(FATAL_ERROR "CheckLayerIncludes: no Qt modules under ${QT_HEADERS}")
endif()

function(qt_module_of header out)
  set(found "")
  if(header MATCHES "^Qt([A-Za-z]+)(/|$)")
    set(found ${CMAKE_MATCH_1})
  else()
    foreach(module IN LISTS qt_modules)
      if(header IN_LIST qt_headers_${module})
        set(found ${module})
        break()
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The faults in one file of a layer, appended to the variable named by out.
function(check_file path shown layer out)
  set(allowed ${layer} ${IQTONE_LAYER_${layer}_USES} iqtone)
  set(faults ${${out}})
  file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/[^\"]+\"")
      set(folder ${CMAKE_MATCH_1})
      if(folder IN_LIST IQTONE_LAYERS AND NOT folder IN_LIST allowed)
        list(APPEND faults "${shown}: ${layer} includes ${folder}/: ${line}")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<(Q[A-Za-z0-9_/]*)>")
      qt_module_of(${CMAKE_MATCH_1} module)
      if(module AND NOT module IN_LIST IQTONE_LAYER_${layer}_QT)
        list(APPEND faults "${shown}: ${layer} includes a Qt ${module} header: ${line}")
      endif()
    endif()
  endforeach()
  set(${out} ${faults} PARENT_SCOPE)
endfunction()

if(SELF_TEST)
  # One planted file per kind of fault; each must be reported.
  set(planted ${CMAKE_CURRENT_BINARY_DIR}/layer-check-planted.h)
  set(cases "dsp|#include \"audio/directsource.h\""
            "engine|#include \"panel/Form1.h\""
            "remote|#include \"analyze/report.h\""
            "panel|#include \"calibrate/options.h\""
            "audio|#include <QWidget>"
            "engine|#include <QtWidgets/QLabel>"
            "measure|#include <QString>")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 layer)
    list(GET parts 1 line)
    file(WRITE ${planted} "#pragma once\n${line}\n")
    set(found "")
    check_file(${planted} planted ${layer} found)
    if(NOT found)
      message(FATAL_ERROR "CheckLayerIncludes: missed a forbidden include of ${layer}: ${line}")
    endif()
  endforeach()
  # And an allowed one is not.
  file(WRITE ${planted} "#include \"dsp/precise.h\"\n#include <QObject>\n#include \"iqtone/version.h\"\n")
  set(found "")
  check_file(${planted} planted engine found)
  file(REMOVE ${planted})
  if(found)
    message(FATAL_ERROR "CheckLayerIncludes: an allowed include reported: ${found}")
  endif()
endif()

set(faults "")
set(checked 0)
foreach(layer IN LISTS IQTONE_LAYERS)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${layer}/*.h
       ${SOURCE_DIR}/${layer}/*.cpp ${SOURCE_DIR}/${layer}/*.inc)
  if(NOT sources)
    list(APPEND faults "${layer}/: no sources found")
  endif()
  foreach(source IN LISTS sources)
    check_file(${SOURCE_DIR}/${source} ${source} ${layer} faults)
    math(EXPR checked "${checked} + 1")
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across the layers (cmake/Layers.cmake):\n  ${text}")
endif()
message(STATUS "${checked} files of ${IQTONE_LAYERS}: every include within its layer's reach")
