# The player's build (GLR_STATIC_RELEASE): a player's desktop has glibc and the X11 client
# libraries, nothing else we can count on. Those stay shared; libstdc++, libgcc and every other
# library come from their static archives.

set(GLR_SHARED_LIBRARIES
    # glibc
    c m dl pthread rt resolv
    # the X11 client libraries every desktop has
    X11 Xext Xft Xrender Xcursor Xfixes Xinerama fontconfig freetype)

# pkg-config's imported targets name the archives instead of the shared objects.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
add_link_options(-static-libstdc++ -static-libgcc)
# What our own code does not use stays out of the executable (a player downloads it).
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)

# glr_static_link_flags(OUT FLAG...): the link flags with each "-lNAME" of a library outside
# GLR_SHARED_LIBRARIES replaced by the path of its archive (found in the flags' -L directories).
function(glr_static_link_flags out)
  set(dirs)
  foreach(flag IN LISTS ARGN)
    if(flag MATCHES "^-L(.+)")
      list(APPEND dirs ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(result)
  foreach(flag IN LISTS ARGN)
    if(flag MATCHES "^-l(.+)" AND NOT CMAKE_MATCH_1 IN_LIST GLR_SHARED_LIBRARIES)
      set(name ${CMAKE_MATCH_1})
      find_library(GLR_ARCHIVE_${name} NAMES lib${name}.a HINTS ${dirs} REQUIRED)
      list(APPEND result ${GLR_ARCHIVE_${name}})
    elseif(NOT flag MATCHES "^-L")
      list(APPEND result ${flag})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# An archive's own dependencies (pkg-config --static: libcurl's TLS library and zlib, libcrypto's
# libdl) are not in its imported target. They end every link line, after all that needs them.
# libcurl's own file names libnghttp2 (its HTTP/2) without the directory; nghttp2's file has it.
set(glr_static_modules libcurl libcrypto)
pkg_check_modules(GLR_NGHTTP2 QUIET libnghttp2)
if(GLR_NGHTTP2_FOUND)
  list(APPEND glr_static_modules libnghttp2)
  # For the bare -lnghttp2 that libcurl's imported target carries; only its archive is there.
  link_directories(${GLR_NGHTTP2_LIBRARY_DIRS})
endif()
pkg_check_modules(GLR_STATIC_DEPENDENCIES REQUIRED ${glr_static_modules})
glr_static_link_flags(glr_dependencies ${GLR_STATIC_DEPENDENCIES_STATIC_LDFLAGS})
list(FILTER glr_dependencies EXCLUDE REGEX "/libcurl\\.a$")
string(JOIN " " CMAKE_C_STANDARD_LIBRARIES ${glr_dependencies})
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")
