# SCRAMBLE_SANITIZE builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and makes any report fatal so that a test cannot pass over one.
option(SCRAMBLE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(SCRAMBLE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
