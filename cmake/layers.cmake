# bp_add_layer(<name> <deps...>): the library bp_<name> from every .cpp under src/<name>.
# A folder with no sources yet becomes an interface library, so the chain of layers links
# from the first commit on.
#
# Each layer publishes its headers through a directory of its own that holds only a link to
# src/<name>, and a layer sees the headers of the layers it links. An include of a higher layer
# (runtime code including "service/...") is therefore not found: the build refuses it.
function(bp_add_layer name)
  set(inc ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${inc})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${inc}/${name} SYMBOLIC)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(bp_${name} STATIC ${srcs})
    target_include_directories(bp_${name} PUBLIC ${inc})
    target_link_libraries(bp_${name} PUBLIC ${ARGN})
    target_compile_definitions(bp_${name} PUBLIC BP_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  else()
    add_library(bp_${name} INTERFACE)
    target_include_directories(bp_${name} INTERFACE ${inc})
    target_link_libraries(bp_${name} INTERFACE ${ARGN})
    target_compile_definitions(bp_${name} INTERFACE BP_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
