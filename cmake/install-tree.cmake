# make install and make uninstall:
#   cmake -DACTION=install|uninstall -DBUILD=dir [-DPREFIX=dir] -P cmake/install-tree.cmake
# with DESTDIR in the environment, as for cmake --install. PREFIX defaults to
# the build's CMAKE_INSTALL_PREFIX.
#
# install installs the build's files with the program stripped and keeps, in
# BUILD/installed.txt, where they went: the files, and the directories that did
# not exist before. uninstall removes those files and then those directories,
# once empty, and only for the same DESTDIR and PREFIX.
cmake_minimum_required(VERSION 3.16)

if(NOT PREFIX)
  load_cache("${BUILD}" READ_WITH_PREFIX cache_ CMAKE_INSTALL_PREFIX)
  set(PREFIX "${cache_CMAKE_INSTALL_PREFIX}")
endif()
set(destdir "$ENV{DESTDIR}")
set(record "${BUILD}/installed.txt")
set(place "DESTDIR=${destdir} PREFIX=${PREFIX}")

if(ACTION STREQUAL "install")
  # A first install into an empty directory lists the files this one will
  # put in place, so that the directories it is about to make are known.
  set(trial "${BUILD}/install-trial")
  file(REMOVE_RECURSE "${trial}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${trial}" ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
    OUTPUT_QUIET RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${trial}")
  if(failed)
    message(FATAL_ERROR "cmake --install ${BUILD} failed")
  endif()
  file(STRINGS "${BUILD}/install_manifest.txt" files)
  set(new_directories)
  foreach(file IN LISTS files)
    get_filename_component(directory "${destdir}${file}" DIRECTORY)
    while(NOT EXISTS "${directory}")
      list(APPEND new_directories "${directory}")
      get_filename_component(directory "${directory}" DIRECTORY)
    endwhile()
  endforeach()
  list(TRANSFORM files PREPEND "${destdir}")
  # A second install to the same place adds to what the first put there.
  if(EXISTS "${record}")
    file(STRINGS "${record}" lines)
    list(POP_FRONT lines recorded_place)
    if(recorded_place STREQUAL "place ${place}")
      set(old_files ${lines})
      list(FILTER old_files INCLUDE REGEX "^file ")
      list(TRANSFORM old_files REPLACE "^file " "")
      list(FILTER lines INCLUDE REGEX "^directory ")
      list(TRANSFORM lines REPLACE "^directory " "")
      list(APPEND files ${old_files})
      list(APPEND new_directories ${lines})
    endif()
  endif()
  list(REMOVE_DUPLICATES files)
  list(REMOVE_DUPLICATES new_directories)

  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}" --strip
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cmake --install ${BUILD} failed")
  endif()
  # Deepest directories last, so that uninstall can take them from the end.
  list(SORT new_directories)
  set(text "place ${place}\n")
  foreach(file IN LISTS files)
    string(APPEND text "file ${file}\n")
  endforeach()
  foreach(directory IN LISTS new_directories)
    string(APPEND text "directory ${directory}\n")
  endforeach()
  file(WRITE "${record}" "${text}")
elseif(ACTION STREQUAL "uninstall")
  if(NOT EXISTS "${record}")
    message(FATAL_ERROR "Nothing to uninstall: no make install from ${BUILD} is on record")
  endif()
  file(STRINGS "${record}" lines)
  list(POP_FRONT lines recorded_place)
  if(NOT recorded_place STREQUAL "place ${place}")
    string(REPLACE "place " "" recorded_place "${recorded_place}")
    message(FATAL_ERROR "The last make install from ${BUILD} was for ${recorded_place}, not ${place}")
  endif()
  set(directories ${lines})
  list(FILTER lines INCLUDE REGEX "^file ")
  list(TRANSFORM lines REPLACE "^file " "")
  foreach(file IN LISTS lines)
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
  endforeach()
  # The deepest first, and only when empty: something else may have been put
  # there since.
  list(FILTER directories INCLUDE REGEX "^directory ")
  list(TRANSFORM directories REPLACE "^directory " "")
  list(REVERSE directories)
  foreach(directory IN LISTS directories)
    file(GLOB left LIST_DIRECTORIES true "${directory}/*")
    if(left)
      message(STATUS "Keeping, not empty: ${directory}")
    else()
      message(STATUS "Removing: ${directory}/")
      file(REMOVE_RECURSE "${directory}")
    endif()
  endforeach()
  file(REMOVE "${record}")
else()
  message(FATAL_ERROR "ACTION must be install or uninstall")
endif()
