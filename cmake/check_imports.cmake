# Fails unless the Windows program at EXECUTABLE imports exactly the DLLs in ALLOWED, which every
# Windows system has, so that it runs on a bare one:
# cmake -DOBJDUMP=... -DEXECUTABLE=... "-DALLOWED=ADVAPI32.dll;KERNEL32.dll;msvcrt.dll" -P
execute_process(COMMAND ${OBJDUMP} -p ${EXECUTABLE} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${headers}")
list(TRANSFORM lines REPLACE "DLL Name: " "")
list(SORT lines)
set(expected ${ALLOWED})
list(SORT expected)
if(NOT lines STREQUAL expected)
  message(FATAL_ERROR "${EXECUTABLE} imports ${lines}, expected ${expected}")
endif()
