# How the program binary is linked. The program uses nothing of the C++ standard library, so
# g++ can compile it against musl's C headers and link it statically into a binary of a few
# tens of kilobytes that needs nothing at run time. The tests keep linking the same code as
# glibc libraries (GoogleTest and the sanitizers need them), and run this binary end to end.
#
#   PW_STATIC=AUTO   musl where it is installed and usable, else static glibc (said aloud)
#   PW_STATIC=MUSL   musl or a configure error
#   PW_STATIC=GLIBC  static glibc
#   PW_STATIC=OFF    dynamic, as the compiler links by default
#
# A sanitizer build always links dynamically: the sanitizer runtimes need glibc's loader.

set(PW_STATIC "AUTO" CACHE STRING "Link the program: AUTO, MUSL, GLIBC (static) or OFF (dynamic)")
set_property(CACHE PW_STATIC PROPERTY STRINGS AUTO MUSL GLIBC OFF)

include(CheckCXXSourceCompiles)

# musl-gcc is a wrapper that hands gcc this specs file; with it g++ compiles against musl's
# headers and links musl's start files and libc.
function(pw_find_musl_specs out)
  set(candidates)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    string(REGEX REPLACE "-linux-gnu.*$" "" arch "${CMAKE_LIBRARY_ARCHITECTURE}")
    list(APPEND candidates /usr/lib/${arch}-linux-musl)
  endif()
  list(APPEND candidates /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl /usr/lib/musl/lib
       /usr/local/musl/lib)
  find_file(PW_MUSL_SPECS musl-gcc.specs PATHS ${candidates} NO_DEFAULT_PATH)
  set(${out} "${PW_MUSL_SPECS}" PARENT_SCOPE)
endfunction()

# Decides the link once per configuration and leaves it in PW_PROGRAM_LINK (MUSL, GLIBC, OFF).
function(pw_choose_program_link)
  set(want "${PW_STATIC}")
  if(PW_SANITIZE)
    set(want OFF)
  endif()
  set(link OFF)
  if(want STREQUAL "AUTO" OR want STREQUAL "MUSL")
    set(why "")
    pw_find_musl_specs(specs)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set(why "the C++ compiler is ${CMAKE_CXX_COMPILER_ID}, not g++")
    elseif(NOT specs)
      set(why "musl-gcc.specs not found (Debian package musl-tools)")
    else()
      # A probe with the flags the program gets: headers, start files and static libc. The
      # flags reach the link line too, so the specs are given once (a second time is an error).
      set(CMAKE_REQUIRED_FLAGS "-specs=${specs} -nostdinc++ -fno-exceptions -fno-rtti")
      set(CMAKE_REQUIRED_LINK_OPTIONS "-static")
      set(CMAKE_REQUIRED_QUIET ON)
      # Probed at every configuration, so a musl installed since the last one is taken up.
      unset(PW_MUSL_WORKS CACHE)
      check_cxx_source_compiles([[
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>
int main() { return epoll_create1(0) < 0 && syscall(SYS_pidfd_open, getpid(), 0) < 0; }
]] PW_MUSL_WORKS)
      if(NOT PW_MUSL_WORKS)
        set(why "a static program against ${specs} does not build")
      endif()
    endif()
    if(why STREQUAL "")
      set(link MUSL)
    elseif(want STREQUAL "MUSL")
      message(FATAL_ERROR "PW_STATIC=MUSL, but ${why}")
    else()
      message(WARNING "pidwarden: ${why}; the program is linked statically against glibc "
                      "instead (larger and slower to start)")
      set(link GLIBC)
    endif()
  elseif(want STREQUAL "GLIBC")
    set(link GLIBC)
  elseif(NOT want STREQUAL "OFF")
    message(FATAL_ERROR "PW_STATIC must be AUTO, MUSL, GLIBC or OFF, not '${want}'")
  endif()
  set(PW_PROGRAM_LINK ${link} PARENT_SCOPE)
  # Kept in the cache for what reads the build tree afterwards (the benchmark names it).
  set(PW_PROGRAM_LINKED ${link} CACHE INTERNAL "How the program binary is linked")
  if(link STREQUAL "MUSL")
    set(PW_PROGRAM_MUSL_SPECS "${specs}" PARENT_SCOPE)
  endif()
endfunction()

# pw_add_program(NAME MAIN_SOURCE LIBS lib...): the program from its main and the program's
# libraries. Linked against glibc, the libraries are linked as they are; against musl, their
# sources are compiled again with musl's headers, since an object built for one C library does
# not belong in a program linked with the other.
function(pw_add_program name main_source)
  cmake_parse_arguments(P "" "" "LIBS" ${ARGN})
  pw_choose_program_link()
  set(PW_PROGRAM_LINK ${PW_PROGRAM_LINK} PARENT_SCOPE)
  message(STATUS "pidwarden: program link: ${PW_PROGRAM_LINK}")

  if(NOT PW_PROGRAM_LINK STREQUAL "MUSL")
    add_executable(${name} ${main_source})
    target_compile_options(${name} PRIVATE ${PW_WARNINGS} ${PW_PROGRAM_FLAGS})
    target_link_libraries(${name} PRIVATE ${P_LIBS})
    if(PW_PROGRAM_LINK STREQUAL "GLIBC")
      target_link_options(${name} PRIVATE -static)
    endif()
    return()
  endif()

  set(sources ${main_source})
  set(definitions)
  foreach(lib ${P_LIBS})
    get_target_property(type ${lib} TYPE)
    get_target_property(dir ${lib} SOURCE_DIR)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(lib_sources ${lib} SOURCES)
      foreach(source ${lib_sources})
        if(NOT IS_ABSOLUTE "${source}")
          set(source "${dir}/${source}")
        endif()
        list(APPEND sources "${source}")
      endforeach()
    endif()
    get_target_property(lib_definitions ${lib} INTERFACE_COMPILE_DEFINITIONS)
    if(lib_definitions)
      list(APPEND definitions ${lib_definitions})
    endif()
  endforeach()

  # The C library's one allocation comes from static memory: no heap is ever set up.
  list(APPEND sources ${PROJECT_SOURCE_DIR}/src/platform/linux/static_malloc.cpp)
  set(specs "-specs=${PW_PROGRAM_MUSL_SPECS}")
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE ${definitions})
  # -nostdinc++ keeps the C++ library's headers out: one included by mistake fails the build
  # here instead of dragging a glibc-built libstdc++ into a musl program.
  # Optimised for size: the program's time goes to the kernel, and a release binary is resident
  # whole (the kernel maps the pages around each one touched), so its size is its footprint.
  target_compile_options(${name} PRIVATE ${specs} -nostdinc++ ${PW_WARNINGS} ${PW_PROGRAM_FLAGS}
    -ffunction-sections -fdata-sections $<$<CONFIG:Release>:-Os>)
  # Linked by the C driver, so no C++ library is named on the link line at all: a reference
  # the compiler makes on its own (operator delete, say) fails the link instead of pulling in
  # a libstdc++ built for glibc. CMake would otherwise name the C++ compiler's implicit
  # libraries beside C++ objects; no other target of the project links C++ through the C driver.
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
  set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "" PARENT_SCOPE)
  # Text and read-only data in one segment: two mappings fewer to set up at every start and
  # to tear down at every exit, and two page faults fewer in between.
  target_link_options(${name} PRIVATE -static ${specs} -Wl,--gc-sections -Wl,-z,noseparate-code
    $<$<CONFIG:Release,MinSizeRel>:-s>)
endfunction()
