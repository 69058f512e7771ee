# Per-instruction-set compilation of kernel files.
#   lumen_isa_sources(<target> <isa> <files...>)
# compiles the files into <target> with exactly the flags of one level. The
# portable and SSE2 levels need none (x86-64 baseline). With
# LUMEN_H264_PORTABLE_ONLY the H.264 targets (lumen_h264*) build only their
# portable files.
option(LUMEN_H264_PORTABLE_ONLY "Build the H.264 encoder without any vector kernel" OFF)

set(LUMEN_ISA_FLAGS_portable "")
set(LUMEN_ISA_FLAGS_mmxext "")
set(LUMEN_ISA_FLAGS_sse2 "")
set(LUMEN_ISA_FLAGS_sse3 -msse3)
set(LUMEN_ISA_FLAGS_ssse3 -mssse3)
set(LUMEN_ISA_FLAGS_sse41 -msse4.1)
set(LUMEN_ISA_FLAGS_sse42 -msse4.2)
set(LUMEN_ISA_FLAGS_sse42_lzcnt -msse4.2 -mlzcnt)
set(LUMEN_ISA_FLAGS_avx -mavx)
set(LUMEN_ISA_FLAGS_avx2 -mavx2)
set(LUMEN_ISA_FLAGS_avx2_bmi2 -mavx2 -mbmi2 -mlzcnt)
set(LUMEN_ISA_FLAGS_avx2_fma -mavx2 -mfma)
set(LUMEN_ISA_FLAGS_avx512 -mavx512f -mavx512bw -mavx512dq -mavx512vl)
set(LUMEN_ISA_FLAGS_avx512_bmi2 -mavx512f -mavx512bw -mavx512dq -mavx512vl -mbmi2)
set(LUMEN_ISA_FLAGS_avx512cd -mavx512f -mavx512bw -mavx512dq -mavx512vl -mavx512cd)
set(LUMEN_ISA_FLAGS_fma4 -mavx -mfma4)
set(LUMEN_ISA_FLAGS_xop -mavx -mxop)

function(lumen_isa_sources target isa)
  if(NOT DEFINED LUMEN_ISA_FLAGS_${isa})
    message(FATAL_ERROR "lumen_isa_sources: unknown instruction set '${isa}'")
  endif()
  if(LUMEN_H264_PORTABLE_ONLY AND NOT isa STREQUAL "portable" AND target MATCHES "^lumen_h264")
    return()
  endif()
  target_sources(${target} PRIVATE ${ARGN})
  # Kernel files share inline helpers by name: each is a unit of its own.
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(LUMEN_ISA_FLAGS_${isa})
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_OPTIONS "${LUMEN_ISA_FLAGS_${isa}}")
  endif()
endfunction()
