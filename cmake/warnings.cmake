# Warnings that every target of the project builds clean with. CI makes them errors; a user's
# build does not, so that a newer compiler's new warnings do not stop it.
option(SCRAMBLE_WERROR "Treat warnings in the project's own code as errors" OFF)

function(scramble_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
  if(SCRAMBLE_WERROR)
    set_property(TARGET ${target} PROPERTY COMPILE_WARNING_AS_ERROR ON)
  endif()
endfunction()
