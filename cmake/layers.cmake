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

# Only src/platform (and src/core, for its task starter and exit seam) may include system or
# third-party library headers; the layers above reach them through platform functions. The
# configure stops at the first file above platform that includes one, naming the file, the line
# and the header. A new file is seen at the next build (the globs are CONFIGURE_DEPENDS); a new
# include in an existing file at the next configure.
set(BP_SYSTEM_HEADER_RE
    "^[ \t]*#[ \t]*include[ \t]*[<\"](sys/|unistd\\.h|fcntl\\.h|dirent\\.h|pthread\\.h|signal\\.h|netdb\\.h|arpa/|netinet/|poll\\.h|spawn\\.h|malloc\\.h|curl/|mongoc/|bson/|openssl/|zlib\\.h|pugixml\\.hpp|gperftools/)")

function(bp_refuse_system_includes)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.h
         ${PROJECT_SOURCE_DIR}/${dir}/*.hpp)
    foreach(f ${files})
      file(STRINGS ${f} hits REGEX "${BP_SYSTEM_HEADER_RE}")
      if(hits)
        list(GET hits 0 first)
        string(STRIP "${first}" first)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
        message(FATAL_ERROR "${rel} includes a system or library header (${first}): only src/platform may; "
                            "call a platform function instead.")
      endif()
    endforeach()
  endforeach()
endfunction()

bp_refuse_system_includes(src/runtime src/service src/queries src/agent apps)
