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

# Called once every folder is added. SIFT's fast kernels are chosen by ifunc resolvers, which the
# dynamic loader runs before ThreadSanitizer's runtime is set up: instrumented, they crash at
# start-up. The thread build leaves that library uninstrumented (its threads still use pthreads,
# which the runtime intercepts).
function(vistrel_sanitize_exceptions)
  if(VISTREL_SANITIZE MATCHES "thread" AND TARGET ocel_sift)
    get_target_property(options ocel_sift COMPILE_OPTIONS)
    list(REMOVE_ITEM options ${_vistrel_san_flags})
    set_property(TARGET ocel_sift PROPERTY COMPILE_OPTIONS ${options})
  endif()
endfunction()
