# Loaded after CMake's own rules for the compiler (CMAKE_USER_MAKE_RULES_OVERRIDE).
# For a Windows target clang simulates MSVC, so CMake gives it none of the GNU
# driver's rules; on the Generic system no platform file supplies
# dependency files either, and then no header change would rebuild anything.
# The driver is clang's GNU one: it writes the usual make-style depfiles.
foreach(Lang C CXX)
  set(CMAKE_DEPFILE_FLAGS_${Lang} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  set(CMAKE_${Lang}_DEPFILE_FORMAT gcc)
  set(CMAKE_${Lang}_DEPENDS_USE_COMPILER TRUE)
endforeach()
