# make install and make uninstall:
#   cmake -DACTION=install|uninstall -DBUILD=dir [-DPREFIX=dir] -P cmake/install-tree.cmake
# with DESTDIR in the environment, as for cmake --install. PREFIX defaults to
# the build's CMAKE_INSTALL_PREFIX.
#
# install installs the build's files with the program stripped and keeps a
# record of where they went, one for each place (DESTDIR and PREFIX) installed
# to, in BUILD/installed/: the files, and the directories that did not exist
# before. uninstall removes what the record of its own DESTDIR and PREFIX
# lists, the files and then the directories, once empty, and of those only
# what lies inside DESTDIR+PREFIX (or is a directory install made on the way
# there inside DESTDIR) with no link on its way: anything else on record is
# named and left, and uninstall then fails. Records of other places stay,
# each for its own uninstall.
#
# A DESTDIR or PREFIX with a ';', a '[' or a ']' (which CMake takes for a
# list's separator and brackets), a backslash (which it takes for an escape
# or a Windows separator) or a line end (which would split the record), and
# a PREFIX that is not an absolute path, are refused before anything is
# installed or removed. A relative DESTDIR is taken from the directory make
# runs in, and made absolute first, for install and uninstall alike.
cmake_minimum_required(VERSION 3.16)

if(NOT PREFIX)
  load_cache("${BUILD}" READ_WITH_PREFIX cache_ CMAKE_INSTALL_PREFIX)
  set(PREFIX "${cache_CMAKE_INSTALL_PREFIX}")
endif()
set(destdir "$ENV{DESTDIR}")
set(DESTDIR "${destdir}")
foreach(setting IN ITEMS DESTDIR PREFIX)
  # ']' first in the class is a ']'; a backslash there is a backslash.
  if("${${setting}}" MATCHES "[][;\\\n\r]")
    message(FATAL_ERROR "${setting} may not hold a ';', a '[', a ']', a backslash or a line end, "
      "which CMake cannot carry whole: '${${setting}}'. Nothing was installed or removed.")
  endif()
endforeach()
if(NOT IS_ABSOLUTE "${PREFIX}")
  message(FATAL_ERROR "PREFIX must be an absolute path, not '${PREFIX}'. "
    "Nothing was installed or removed.")
endif()
if(NOT destdir STREQUAL "" AND NOT IS_ABSOLUTE "${destdir}")
  get_filename_component(destdir "${destdir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(ENV{DESTDIR} "${destdir}")
endif()
set(place "DESTDIR=${destdir} PREFIX=${PREFIX}")
# The record of this place, named by the place's hash; its first line names
# the place.
set(records "${BUILD}/installed")
string(SHA256 place_hash "${place}")
set(record "${records}/${place_hash}.txt")
# The one record that make install kept before, BUILD/installed.txt, joins
# the others as the record of its place.
set(single_record "${BUILD}/installed.txt")
if(EXISTS "${single_record}")
  file(STRINGS "${single_record}" single_place LIMIT_COUNT 1)
  string(REGEX REPLACE "^place " "" single_place "${single_place}")
  string(SHA256 single_hash "${single_place}")
  if(NOT EXISTS "${records}/${single_hash}.txt")
    file(MAKE_DIRECTORY "${records}")
    file(RENAME "${single_record}" "${records}/${single_hash}.txt")
  endif()
endif()
# The root and DESTDIR as uninstall compares paths with them: no slash
# twice, none at the end.
set(root "${destdir}${PREFIX}")
string(REGEX REPLACE "//+" "/" root "${root}")
string(REGEX REPLACE "/$" "" root "${root}")
string(REGEX REPLACE "//+" "/" destdir_root "${destdir}")
string(REGEX REPLACE "/$" "" destdir_root "${destdir_root}")

# Sets ${result} to the reason why uninstall must leave path alone, or to
# the empty text when path is the root, lies inside it, or is a directory on
# the way from DESTDIR to the root (which install may have made), and no part
# of it below the root (or below DESTDIR) is a link.
function(why_left path result)
  string(REGEX REPLACE "//+" "/" path "${path}")
  if("${path}/" MATCHES "/\\.\\.?/")
    set(${result} "outside ${root}" PARENT_SCOPE)
    return()
  endif()
  string(FIND "${path}/" "${root}/" at_root)
  string(FIND "${root}/" "${path}/" above_root)
  string(FIND "${path}/" "${destdir_root}/" at_destdir)
  if(at_root EQUAL 0)
    set(base "${root}")
  elseif(above_root EQUAL 0 AND NOT destdir_root STREQUAL "" AND at_destdir EQUAL 0)
    set(base "${destdir_root}")
  else()
    set(${result} "outside ${root}" PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${base}" length)
  string(SUBSTRING "${path}" ${length} -1 rest)
  string(REPLACE "/" ";" parts "${rest}")
  set(at "${base}")
  foreach(part IN LISTS parts)
    if(part STREQUAL "")
      continue()
    endif()
    string(APPEND at "/${part}")
    if(IS_SYMLINK "${at}")
      set(${result} "behind the link ${at}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} "" PARENT_SCOPE)
endfunction()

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
    # Up to the first directory that exists; an absolute path ends at "/"
    # at the latest.
    while(NOT EXISTS "${directory}" AND IS_ABSOLUTE "${directory}")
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
  set(lines)
  if(EXISTS "${record}")
    file(STRINGS "${record}" lines)
    list(POP_FRONT lines recorded_place)
  endif()
  if(NOT recorded_place STREQUAL "place ${place}")
    # The places that are on record, for the user to choose from.
    file(GLOB others "${records}/*.txt")
    set(other_places)
    foreach(other IN LISTS others)
      file(STRINGS "${other}" other_place LIMIT_COUNT 1)
      string(REGEX REPLACE "^place " "" other_place "${other_place}")
      string(APPEND other_places "\n  make uninstall ${other_place}")
    endforeach()
    if(other_places)
      set(other_places "; the installs on record are removed by:${other_places}")
    endif()
    message(FATAL_ERROR "Nothing to uninstall: no make install from ${BUILD} to ${place} is on "
      "record${other_places}")
  endif()
  set(directories ${lines})
  list(FILTER lines INCLUDE REGEX "^file ")
  list(TRANSFORM lines REPLACE "^file " "")
  set(left_alone 0)
  foreach(file IN LISTS lines)
    why_left("${file}" why)
    if(why)
      message(STATUS "Leaving, ${why}: ${file}")
      math(EXPR left_alone "${left_alone} + 1")
    else()
      message(STATUS "Removing: ${file}")
      file(REMOVE "${file}")
    endif()
  endforeach()
  # The deepest first, and only when empty: something else may have been put
  # there since.
  list(FILTER directories INCLUDE REGEX "^directory ")
  list(TRANSFORM directories REPLACE "^directory " "")
  list(REVERSE directories)
  foreach(directory IN LISTS directories)
    why_left("${directory}" why)
    if(why)
      message(STATUS "Leaving, ${why}: ${directory}/")
      math(EXPR left_alone "${left_alone} + 1")
      continue()
    endif()
    file(GLOB left LIST_DIRECTORIES true "${directory}/*")
    if(left)
      message(STATUS "Keeping, not empty: ${directory}")
    else()
      message(STATUS "Removing: ${directory}/")
      file(REMOVE_RECURSE "${directory}")
    endif()
  endforeach()
  if(left_alone GREATER 0)
    message(FATAL_ERROR "${record} lists ${left_alone} paths outside ${root} or behind a link; "
      "they were left as they are, and so was the record")
  endif()
  file(REMOVE "${record}")
  file(GLOB others "${records}/*")
  if(NOT others)
    file(REMOVE_RECURSE "${records}")
  endif()
else()
  message(FATAL_ERROR "ACTION must be install or uninstall")
endif()
