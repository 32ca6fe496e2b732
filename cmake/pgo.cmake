# Profile-guided optimisation and link-time optimisation (GCC), off by default: the plain build is
# the one to edit and test with. -DZR_PGO=ON is for a release build: a first build of the agent,
# instrumented to count the branches and calls it takes, replays the bundled captures
# (scripts/pgo-train.sh, in <build>/pgo); this build then compiles every package with those counts,
# so the paths one command takes through capture, reassembly, decoding and metrics are laid out and
# inlined for speed. Functions the replay never ran are compiled as without a profile. On a replay
# of traffic it was not trained on, the agent took about a tenth less time than the plain build's;
# link-time optimisation alone gained nothing there, so ZR_LTO follows ZR_PGO unless set.
#
# The instrumented build is this same tree configured with ZR_PGO_TRAINING set to the directory
# that receives the counts. Both builds strip their own build directory from the names of the
# count files, so the counts of an object in one are found by the same object in the other.
set(ZR_PGO_TRAINING "" CACHE PATH "internal: build instrumented, writing profile counts here")
option(ZR_PGO "optimise the agent with a profile of its replay of the bundled captures" OFF)
if(ZR_PGO AND (ZR_SANITIZE OR ZR_FUZZ))
  message(FATAL_ERROR "ZR_PGO is for release builds, not with ZR_SANITIZE or ZR_FUZZ")
endif()

set(ZR_PGO_STAMP "")
if(ZR_PGO_TRAINING)
  target_compile_options(zr_flags INTERFACE -fprofile-generate=${ZR_PGO_TRAINING}
                         -fprofile-update=atomic -fprofile-prefix-path=${CMAKE_BINARY_DIR})
  target_link_options(zr_flags INTERFACE -fprofile-generate)
elseif(ZR_PGO)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "ZR_PGO needs GCC")
  endif()
  set(zr_pgo_dir ${CMAKE_BINARY_DIR}/pgo)
  # Changed only when the counts are made anew: the objects that use them depend on it.
  set(ZR_PGO_STAMP ${zr_pgo_dir}/profile.stamp)
  target_compile_options(zr_flags INTERFACE -fprofile-use=${zr_pgo_dir}/profile
                         -fprofile-prefix-path=${CMAKE_BINARY_DIR} -fprofile-partial-training
                         -Wno-missing-profile)
  add_custom_target(zr_pgo_profile
    COMMAND ${ZR_ROOT}/scripts/pgo-train.sh ${zr_pgo_dir}
            -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
            -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    BYPRODUCTS ${ZR_PGO_STAMP}
    COMMENT "Profiling the agent on the bundled captures"
    USES_TERMINAL
    VERBATIM)
endif()

# ZR_LTO: the agent program itself is linked with link-time optimisation, so calls between
# packages (capture, reassembly, decoding, digest, metrics) are inlined across their libraries.
# The objects keep their machine code too: the test and benchmark programs link them as usual.
option(ZR_LTO "link the agent with link-time optimisation" ${ZR_PGO})
if(ZR_LTO AND NOT ZR_PGO_TRAINING)
  target_compile_options(zr_flags INTERFACE -flto=auto -ffat-lto-objects)
  # The whole-program pass reports a copy in Boost.Asio's resolver that its own length check
  # bounds; that warning is left out of the agent's link. Every other program links the
  # objects' machine code.
  target_link_options(zr_flags INTERFACE
    "$<IF:$<STREQUAL:$<TARGET_PROPERTY:NAME>,zi-roraz-idaru>,-flto=auto;-Wno-stringop-overflow,-fno-lto>")
endif()

# Makes the objects of `target` built from `sources` wait for, and follow, the profile.
function(zr_pgo_sources target)
  if(ZR_PGO_STAMP)
    set_property(SOURCE ${ARGN} APPEND PROPERTY OBJECT_DEPENDS ${ZR_PGO_STAMP})
    add_dependencies(${target} zr_pgo_profile)
  endif()
endfunction()
