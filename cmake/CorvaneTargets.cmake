# A fuzzing build instruments every target for libFuzzer's coverage and runs
# it under AddressSanitizer and UndefinedBehaviorSanitizer.
if(CORVANE_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_BUILD_FUZZ needs clang: pass -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  if(NOT CORVANE_SANITIZE STREQUAL "" AND NOT CORVANE_SANITIZE STREQUAL "fuzzer")
    message(FATAL_ERROR "CORVANE_BUILD_FUZZ brings its own sanitizers; leave CORVANE_SANITIZE empty")
  endif()
  set(CORVANE_SANITIZE fuzzer)
endif()

# corvane_target_settings(target): warnings and the chosen sanitizer, per target.
function(corvane_target_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                         -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
                         -Wformat=2 -Wimplicit-fallthrough)
  if(CORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  corvane_sanitize(${target})
endfunction()

function(corvane_sanitize target)
  if(CORVANE_SANITIZE STREQUAL "address")
    set(flags -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer)
  elseif(CORVANE_SANITIZE STREQUAL "thread")
    set(flags -fsanitize=thread -fno-omit-frame-pointer)
  elseif(CORVANE_SANITIZE STREQUAL "fuzzer")
    set(flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
              -fno-omit-frame-pointer)
  elseif(NOT CORVANE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "CORVANE_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
  else()
    return()
  endif()
  target_compile_options(${target} PRIVATE ${flags})
  # What links a sanitized library needs the sanitizer's runtime, but only in
  # this build: the installed package never carries these flags.
  target_link_options(${target} PUBLIC "$<BUILD_INTERFACE:${flags}>")
endfunction()
