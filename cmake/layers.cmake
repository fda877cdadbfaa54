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

# Stops the configure when `file` has a line matching `regex`, naming the file, the first such
# line and `rule`.
function(bp_refuse_include_in file regex what rule)
  file(STRINGS ${file} hits REGEX "${regex}")
  if(hits)
    list(GET hits 0 first)
    string(STRIP "${first}" first)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
    message(FATAL_ERROR "${rel} includes ${what} (${first}): ${rule}")
  endif()
endfunction()

function(bp_refuse_system_includes)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.h
         ${PROJECT_SOURCE_DIR}/${dir}/*.hpp)
    foreach(f ${files})
      bp_refuse_include_in(${f} "${BP_SYSTEM_HEADER_RE}" "a system or library header"
                           "only src/platform may; call a platform function instead.")
    endforeach()
  endforeach()
endfunction()

bp_refuse_system_includes(src/runtime src/service src/queries src/agent apps)

# Within src/agent the entry is on top: it wires the other folders together, and they reach
# what they need of it (options, settings) through values it hands them. A file in another
# folder of src/agent that includes "agent/entry/..." stops the configure, as above.
function(bp_refuse_entry_includes)
  set(agent ${PROJECT_SOURCE_DIR}/src/agent)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${agent}/*.cpp ${agent}/*.h)
  foreach(f ${files})
    string(FIND "${f}" "${agent}/entry/" in_entry)
    if(NOT in_entry EQUAL 0)
      bp_refuse_include_in(${f} "^[ \t]*#[ \t]*include[ \t]*[<\"]agent/entry/" "the entry"
                           "only src/agent/entry may; let the entry hand the folder what it needs instead.")
    endif()
  endforeach()
endfunction()

bp_refuse_entry_includes()
