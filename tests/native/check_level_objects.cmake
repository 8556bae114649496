# Code for a wider vector level stays in the objects of that level:
# - the objects compiled for one (core/simd/avx2.cpp and avx512.cpp) define
#   nothing with external linkage but their own entry points,
#   utils_simd::<level>::..., as strong functions. Anything else there, an
#   inline function or a template instantiated from a shared header, would
#   be a weak definition compiled for that level, which the linker may keep
#   for the baseline callers too, and which a CPU without the level could
#   not run;
# - the other objects of the kernels hold no instruction beyond baseline
#   x86-64: no VEX or EVEX encoding (mnemonics v..., the mask registers'
#   k...), no BMI and no POPCNT.
# Called by CTest:
#   cmake -DNM=<nm> -DOBJDUMP=<objdump> -DOBJECTS=<the kernels' objects>
#         -P check_level_objects.cmake
set(checked 0)
set(baseline 0)
foreach(object IN LISTS OBJECTS)
  if(NOT object MATCHES "simd/(avx2|avx512)\\.cpp\\.o(bj)?$")
    execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${object}"
                    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT listing MATCHES "\n[ ]*[0-9a-f]+:[ \t]+[a-z]")
      message(FATAL_ERROR "${OBJDUMP} failed on ${object} (status ${status}) or listed no code")
    endif()
    set(wide "\t(v[a-z0-9]+|k(mov|and|or|xor|not|shift|test|add|unpck)[a-z]*|andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|popcnt)[ \t\n]")
    if(listing MATCHES "[^\n]*${wide}[^\n]*")
      message(FATAL_ERROR "${object}, baseline code, holds an instruction of a wider level:\n"
                          "${CMAKE_MATCH_0}")
    endif()
    math(EXPR baseline "${baseline} + 1")
    continue()
  endif()
  set(level ${CMAKE_MATCH_1})
  string(LENGTH "${level}" length)
  set(prefix "_ZN10utils_simd${length}${level}")
  execute_process(COMMAND "${NM}" --defined-only "${object}" OUTPUT_VARIABLE listing
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object} (status ${status})")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(entry_points 0)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Za-z]) (.+)$")
      continue()
    endif()
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    # Lower case is local, except u (unique global), v and w (weak) and
    # i (indirect function).
    if(kind MATCHES "^[a-hj-tx-z]$")
      continue()
    endif()
    # Type information (UBSan's function check emits it for the entry
    # points' types) is data, the same in every object.
    if(name MATCHES "^_ZT[IS]")
      continue()
    endif()
    if(NOT kind STREQUAL "T" OR NOT name MATCHES "^${prefix}")
      message(FATAL_ERROR "${object} defines ${name} (nm type ${kind}): only the entry points "
                          "of ${level}, strong functions named ${prefix}..., may leave it")
    endif()
    math(EXPR entry_points "${entry_points} + 1")
  endforeach()
  if(entry_points EQUAL 0)
    message(FATAL_ERROR "${object} defines no entry point of ${level}: nm listed\n${listing}")
  endif()
  message(STATUS "${object}: ${entry_points} entry points, nothing else external")
  math(EXPR checked "${checked} + 1")
endforeach()
if(NOT checked EQUAL 2 OR baseline EQUAL 0)
  message(FATAL_ERROR "expected the objects of avx2.cpp, avx512.cpp and the baseline among: ${OBJECTS}")
endif()
message(STATUS "${baseline} baseline objects: no instruction of a wider level")
