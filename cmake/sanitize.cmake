# VISTREL_SANITIZE: build everything with compiler sanitizers, e.g.
#   -DVISTREL_SANITIZE=address,undefined   or   -DVISTREL_SANITIZE=thread
# Every report is fatal (no recovery), so a sanitizer finding fails the test that triggered it.
set(VISTREL_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")
if(VISTREL_SANITIZE)
  set(_vistrel_san_flags -fsanitize=${VISTREL_SANITIZE} -fno-sanitize-recover=all
                         -fno-omit-frame-pointer)
  add_compile_options(${_vistrel_san_flags})
  add_link_options(${_vistrel_san_flags})
  message(STATUS "Sanitizers: ${VISTREL_SANITIZE}")
endif()
