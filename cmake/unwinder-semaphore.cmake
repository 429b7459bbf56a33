# cmake -DAR=... -DNM=... -DOBJCOPY=... -DARCHIVE=libgcc_eh.a -DOUTPUT=unwind-dw2-fde.o -P unwinder-semaphore.cmake
#
# GCC 12's win32 thread model gives the unwinder's frame-registration lock (unwind-dw2-fde.o in
# libgcc_eh.a, linked statically) a semaphore at each load of the module, and nothing closes it: one
# kernel handle left behind per unload. The lock is a file-local static that the archive keeps no
# symbol for, so its address cannot be named; its creation can. This copies that member with its
# CreateSemaphoreW import pointer renamed to zubUnwinderCreateSemaphoreW (platform/RuntimeCompat_win32.cpp),
# which records the handle for the module's entry point to close once the runtime has shut down.
# A build whose unwinder creates any other kernel object fails here rather than leaking it.
set(member unwind-dw2-fde.o)
set(import __imp__CreateSemaphoreW@16)
set(replacement _zubUnwinderCreateSemaphoreW)
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
set(work "${output_dir}/unwinder-extract")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
run("${AR}" x "${ARCHIVE}" ${member})
run("${NM}" ${member})
if(NOT out MATCHES "T ___register_frame_info\n")
  message(FATAL_ERROR "${ARCHIVE}: ${member} does not hold the frame registration")
endif()
run("${OBJCOPY}" --redefine-sym ${import}=${replacement} ${member} ${member}.renamed)
run("${NM}" ${member}.renamed)
string(REGEX MATCHALL "U __imp__(Create|Open|Duplicate)[A-Za-z]*@[0-9]+" others "${out}")
if(others)
  message(FATAL_ERROR "${ARCHIVE}: the unwinder still creates kernel objects no one closes: ${others}")
endif()
file(RENAME "${work}/${member}.renamed" "${OUTPUT}")
file(REMOVE_RECURSE "${work}")
