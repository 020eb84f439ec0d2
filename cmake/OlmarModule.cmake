# olmar_add_module(<name> SOURCES <files...> [TEST_ONLY])
#
# Builds extension module <name> once per level in OLMAR_LEVELS, each into olmar/<level>/, linked
# with that level's build of the shared runtime. PyInit_<name> is generated into a file compiled
# for the baseline CPU, so that importing on a CPU without the level raises ImportError instead of
# dying on an illegal instruction.

set(OLMAR_BASE_FLAGS -O3 -fopenmp -ffp-contract=off -fvisibility=hidden)
set(OLMAR_INIT_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/module_init.cpp.in")

function(olmar_level_flags level out)
  string(REPLACE "_" "-" march "${level}")  # x86_64_v3 -> x86-64-v3
  set(${out} -march=${march} PARENT_SCOPE)
endfunction()

# The shared runtime, one static library per level.
function(olmar_add_runtime)
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cpp/runtime/olmar/*.cpp")
  foreach(level IN LISTS OLMAR_LEVELS)
    set(target olmar_runtime_${level})
    add_library(${target} STATIC ${sources})
    olmar_level_flags(${level} march)
    target_compile_options(${target} PUBLIC ${OLMAR_BASE_FLAGS} ${march})
    target_compile_definitions(${target} PUBLIC OLMAR_LEVEL="${level}")
    if(OLMAR_TESTING)
      target_compile_definitions(${target} PRIVATE OLMAR_TESTING)  # test seams of the layer itself
    endif()
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/cpp/runtime" "${OLMAR_NUMPY_INCLUDE}")
    target_link_libraries(${target} PUBLIC Python::Module OpenMP::OpenMP_CXX)
  endforeach()
endfunction()

function(olmar_add_module name)
  cmake_parse_arguments(ARG "TEST_ONLY" "" "SOURCES" ${ARGN})
  if(OLMAR_MODULES AND NOT name IN_LIST OLMAR_MODULES)
    return()
  endif()
  if(ARG_TEST_ONLY AND NOT OLMAR_TESTING)
    return()
  endif()
  foreach(level IN LISTS OLMAR_LEVELS)
    set(target ${name}_${level})
    string(REPLACE "_" "-" level_dash "${level}")
    set(NAME ${name})
    set(LEVEL ${level})
    set(LEVEL_DASH ${level_dash})
    set(init "${CMAKE_CURRENT_BINARY_DIR}/${target}_init.cpp")
    configure_file("${OLMAR_INIT_TEMPLATE}" "${init}" @ONLY)
    # Baseline CPU for the entry point: the last -march on the command line wins.
    set_source_files_properties("${init}" PROPERTIES COMPILE_OPTIONS "-march=x86-64;-mtune=generic")
    Python_add_library(${target} MODULE WITH_SOABI ${ARG_SOURCES} "${init}")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/olmar/${level}")
    target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${target} PRIVATE olmar_runtime_${level})
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    install(TARGETS ${target} LIBRARY DESTINATION olmar/${level})
  endforeach()
endfunction()
