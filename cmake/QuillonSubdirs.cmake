# Adds every immediate sub-folder that has a CMakeLists.txt, so modules are added by creating their
# folder, without editing a shared list. FIRST names folders that must come before the rest (targets
# the others refer to while they are being added).
function(quillon_add_subdirectories)
  cmake_parse_arguments(Q "" "" "FIRST" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  list(REMOVE_ITEM children ${Q_FIRST})
  foreach(child IN LISTS Q_FIRST children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
