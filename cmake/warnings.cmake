# One list of warnings for all of our own targets; errors only when PYPELVANE_STRICT is set, so
# that users building with another compiler are not broken by a new warning.
set(PV_WARNINGS
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wformat=2
  -Wimplicit-fallthrough -Wvla -Wnon-virtual-dtor -Wmissing-declarations -Wundef
  # GCC 12 reports false overlaps in inlined std::string concatenation (GCC bug 105329).
  -Wno-restrict)

function(pv_strict_warnings target)
  target_compile_options(${target} PRIVATE ${PV_WARNINGS})
  if(PYPELVANE_STRICT)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
