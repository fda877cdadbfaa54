# bp_add_layer(<name> <deps...>): the library bp_<name> from every .cpp under src/<name>.
# A folder with no sources yet becomes an interface library, so the chain of layers links
# from the first commit on.
function(bp_add_layer name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(bp_${name} STATIC ${srcs})
    target_include_directories(bp_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(bp_${name} PUBLIC ${ARGN})
    target_compile_definitions(bp_${name} PUBLIC BP_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  else()
    add_library(bp_${name} INTERFACE)
    target_include_directories(bp_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(bp_${name} INTERFACE ${ARGN})
    target_compile_definitions(bp_${name} INTERFACE BP_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
